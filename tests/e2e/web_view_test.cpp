// The receiver program's web view in a real browser: vestro-receiver with
// --db and --http over the database a debug run of the agent on the fixture
// host (with the fake container engine) has filled, its page loaded by headless
// Chromium; the dumped DOM must list the agent, nest file systems,
// interfaces and containers under the host, draw charts with points and show
// property values. A screenshot is kept under the build directory
// (tests/artifacts/web_view.png). Also: the program's start errors of --http.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "e2e/agent_run.h"
#include "fakes/fake_docker_engine.h"
#include "support/test_support.h"

namespace vestro::testing {
namespace {

// What the page must show of a prepared database.
struct PreparedDatabase {
  std::string agent_id;
  std::string host_item;
  std::vector<std::string> filesystems;  // children of the host
  std::vector<std::string> interfaces;   // children of the host
  std::vector<std::string> containers;   // below the host (under its engine)
  std::string property_key;              // a property of the host ...
  std::string property_value;            // ... and its value
  std::string host_metric;               // "table.column" charted for the host
  std::string kind;                      // a sample message with several items ...
  std::string kind_metric;               // ... and one of its "table.column"
};

// The database the page is shown over. One place to swap it for the
// database of a real debug run.
PreparedDatabase PrepareDatabase(const std::string& path) {
  // The fixture host with the fake container engine: its file systems,
  // interfaces and containers, as a debug run sends them, stored by a
  // receiver with the database.
  FakeDockerEngine engine;
  nlohmann::json list = nlohmann::json::parse(Fixture("docker/containers_mixed.json"));
  engine.Set("/containers/json?all=true&size=true", list.dump());
  for (const auto& c : list) {
    if (c["State"] != "running") continue;
    const std::string id = c["Id"];
    nlohmann::json stats = nlohmann::json::parse(Fixture("docker/stats_cgroup_v1.json"));
    stats["id"] = id;
    engine.Set("/containers/" + id + "/stats?stream=false", stats.dump());
    engine.Set("/containers/" + id + "/json", Fixture("docker/inspect_running.json"));
  }
  engine.Set("/volumes", Fixture("docker/volumes.json"));
  engine.Set("/system/df", Fixture("docker/system_df.json"));

  receiver::Options options;
  options.address = "127.0.0.1:0";
  options.db_file = path;
  auto server = receiver::Receiver::Start(options);
  EXPECT_TRUE(server) << server.error().message;
  if (!server) return {};
  TempDir run_dir;
  RunOptions run_options;
  run_options.env = {{"HOST_VAR", engine.var_root()}};
  auto run = DebugRun(run_dir, {(*server)->address()}, run_options);
  EXPECT_EQ(run.status, 0) << run.out << run.err;

  PreparedDatabase out;
  out.agent_id = kFixtureHostUuid;
  out.host_item = kFixtureHostUuid;
  for (const auto& call : (*server)->CallsOf("SendArchitecture")) {
    for (const auto& item : call.message["items"]) {
      const std::string subsystem = item.value("subsystem", "");
      const std::string id = item["item_id"];
      if (subsystem == "fs") out.filesystems.push_back(id);
      if (subsystem == "lan") out.interfaces.push_back(id);
      if (subsystem == "container") out.containers.push_back(id);
    }
  }
  EXPECT_FALSE(out.filesystems.empty());
  EXPECT_FALSE(out.interfaces.empty());
  EXPECT_FALSE(out.containers.empty());
  auto props = (*server)->CallsOf("SendItemProperties");
  EXPECT_FALSE(props.empty());
  if (!props.empty()) {
    out.property_key = "hostname";
    out.property_value =
        props[0].message["items"][kFixtureHostUuid]["properties"].value("hostname", "");
  }
  out.host_metric = "metrics_linux_server.cpu_util";
  out.kind = "FileSystemMetrics";
  out.kind_metric = "metrics_linux_fs.fs_usage";
  // The receiver program opens the database next: this one lets it go.
  (*server)->Shutdown();
  server->reset();
  return out;
}

// vestro-receiver running in the background until destroyed.
class ReceiverProgram {
 public:
  ReceiverProgram(const TempDir& dir, const std::vector<std::string>& args) : err_(dir.Join("receiver.err")) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The port file is the pipe: its line tells that both servers are up.
      dup2(fds[1], 3);
      if (!freopen(err_.c_str(), "w", stderr) || !freopen("/dev/null", "w", stdout)) _exit(127);
      std::vector<std::string> all = {VESTRO_RECEIVER_BINARY, "--listen", "127.0.0.1:0",
                                      "--port-file", "/dev/fd/3"};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(VESTRO_RECEIVER_BINARY, argv.data());
      _exit(127);
    }
    close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    std::string line;
    char c = 0;
    while (poll(&p, 1, 60000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    ready_ = !line.empty();
  }
  ~ReceiverProgram() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  bool ready() const { return ready_; }
  std::string Err() const { return ReadWholeFile(err_); }
  // The page's address, from the start message.
  std::string Url() const {
    std::smatch m;
    std::string err = Err();
    return std::regex_search(err, m, std::regex(R"(web view on (http://\S+))")) ? m[1].str() : "";
  }

 private:
  std::string err_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

std::string Chromium() {
  for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "";
}

// Chromium's dump of the page after its scripts ran (and, when
// `screenshot` is given, a picture of it).
std::string Browse(const TempDir& dir, const std::string& url, const std::string& screenshot = "") {
  std::string command = Chromium() +
                        " --headless=new --no-sandbox --disable-gpu --no-first-run"
                        " --disable-extensions --user-data-dir=" + dir.Join("chromium") +
                        " --virtual-time-budget=15000 ";
  command += screenshot.empty() ? "--dump-dom"
                                : "--screenshot=" + screenshot + " --window-size=1400,1000";
  command += " '" + url + "'";
  std::string out, err;
  int status = RunProgram("HOME=" + dir.path().string() + " " + command, out, err);
  EXPECT_EQ(status, 0) << command << "\n" << err;
  return out;
}

// The depth of each tree item (<li data-item-id>) in the dumped page: 1 for
// the roots, 2 for their children, ...
std::multimap<std::string, int> ItemDepths(const std::string& dom) {
  std::multimap<std::string, int> depths;
  std::regex tag(R"re(<li\s[^>]*?data-item-id="([^"]*)"[^>]*>|<li[\s>]|</li>)re");
  int depth = 0;
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), tag); it != std::sregex_iterator(); ++it) {
    if (it->str().starts_with("</")) {
      --depth;
      continue;
    }
    ++depth;
    if ((*it)[1].matched) depths.emplace((*it)[1].str(), depth);
  }
  return depths;
}

// data-points of the canvas of `metric` ("table.column"), or -1.
int PointsOf(const std::string& dom, const std::string& metric) {
  std::smatch m;
  std::regex canvas("<canvas[^>]*data-metric=\"" + std::regex_replace(metric, std::regex(R"(\.)"), R"(\.)") +
                    "\"[^>]*data-points=\"([0-9]+)\"");
  return std::regex_search(dom, m, canvas) ? std::stoi(m[1].str()) : -1;
}

TEST(WebViewRunTest, ThePageShowsAgentTreeChartsAndProperties) {
  if (Chromium().empty()) GTEST_SKIP() << "chromium is not installed";
  TempDir dir;
  const std::string db = dir.Join("receiver.db");
  PreparedDatabase expected = PrepareDatabase(db);
  ReceiverProgram receiver(dir, {"--db", db, "--http", "127.0.0.1:0"});
  ASSERT_TRUE(receiver.ready()) << receiver.Err();
  const std::string url = receiver.Url();
  ASSERT_FALSE(url.empty()) << receiver.Err();

  const std::string item_url = url + "?agent=" + expected.agent_id + "&item=" + expected.host_item;
  std::string dom = Browse(dir, item_url);
  EXPECT_NE(dom.find("data-agent-id=\"" + expected.agent_id + "\""), std::string::npos) << dom;

  auto depths = ItemDepths(dom);
  auto depth_of = [&](const std::string& id) {
    auto it = depths.find(id);
    return it == depths.end() ? 0 : it->second;
  };
  ASSERT_EQ(depth_of(expected.host_item), 1) << dom;
  for (const auto& id : expected.filesystems) EXPECT_EQ(depth_of(id), 2) << "file system " << id;
  for (const auto& id : expected.interfaces) EXPECT_EQ(depth_of(id), 2) << "interface " << id;
  for (const auto& id : expected.containers) EXPECT_GE(depth_of(id), 2) << "container " << id;

  EXPECT_GT(PointsOf(dom, expected.host_metric), 0) << dom;
  std::smatch value;
  ASSERT_TRUE(std::regex_search(dom, value, std::regex("data-key=\"" + expected.property_key + "\"[^>]*>([^<]*)<")))
      << dom;
  EXPECT_EQ(value[1].str(), expected.property_value);

  // Every item of one kind: their series share the chart of a column.
  std::string kind_dom = Browse(dir, url + "?agent=" + expected.agent_id + "&kind=" + expected.kind);
  EXPECT_GT(PointsOf(kind_dom, expected.kind_metric), 0) << kind_dom;

  const std::filesystem::path artifacts = VESTRO_ARTIFACTS_DIR;
  std::filesystem::create_directories(artifacts);
  const std::string png = (artifacts / "web_view.png").string();
  std::filesystem::remove(png);
  Browse(dir, item_url, png);
  ASSERT_TRUE(std::filesystem::exists(png));
  EXPECT_GT(std::filesystem::file_size(png), 10000u);
  std::cout << "screenshot of the web view: " << png << "\n";
}

TEST(WebViewRunTest, StartErrorsOfTheWebView) {
  TempDir dir;
  // A port that is taken.
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(sock, 1), 0);
  socklen_t len = sizeof(addr);
  getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  struct Case {
    std::string args;
    int status;
    std::string message;
  };
  const std::string db = dir.Join("receiver.db");
  const Case cases[] = {
      {"--db " + db + " --http " + taken, 1,
       "vestro-receiver: cannot listen on " + taken + " for the web view: Address already in use\n"},
      {"--http 127.0.0.1:0", 2, "vestro-receiver: --http needs --db FILE"},
  };
  for (const auto& c : cases) {
    std::string out, err;
    int status = RunProgram(std::string(VESTRO_RECEIVER_BINARY) + " --listen 127.0.0.1:0 " + c.args, out, err);
    EXPECT_EQ(status, c.status) << c.args << "\n" << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.args << "\n" << err;
  }
  close(sock);
}

}  // namespace
}  // namespace vestro::testing
