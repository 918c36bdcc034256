// libcurl is mapped into the process by the first request to the engine, not
// before: agents on hosts without a container engine never load it.
#include "agent/system/linux/docker/curl_library.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "agent/system/linux/docker/docker.h"
#include "fakes/fake_docker_engine.h"

namespace vestro {
namespace {

bool CurlMapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("/libcurl") != std::string::npos) return true;
  }
  return false;
}

TEST(CurlLibraryTest, LoadedByTheFirstRequestOnly) {
  testing::FakeDockerEngine engine;
  engine.Set("/volumes", R"({"Volumes":[]})");
  DockerClient client(engine.socket_path(), DockerClientOptions{});
  EXPECT_FALSE(CurlMapped()) << "libcurl mapped before any request";

  auto body = client.GetBody("/volumes");
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(*body, R"({"Volumes":[]})");
  EXPECT_TRUE(CurlMapped());

  auto first = LoadCurl();
  auto again = LoadCurl();
  ASSERT_TRUE(first && again);
  EXPECT_EQ(*first, *again);  // loaded and initialised once
}

}  // namespace
}  // namespace vestro
