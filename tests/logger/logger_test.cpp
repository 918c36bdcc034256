#include "agent/logger/logger.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "support/test_support.h"

namespace vestro {
namespace {

using testing::ReadWholeFile;
using testing::TempDir;

// A sink whose two writers are files, so lines can be read back.
struct Sink {
  // Must stay the first member: the initializers of both descriptors build their paths from it,
  // and it is destroyed only after the destructor body has closed them.
  TempDir dir;
  int out = open(dir.Join("out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  int err = open(dir.Join("err").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Tests declare the sink before the manager, so the manager is gone by the time its descriptors
  // are closed here.
  ~Sink() {
    close(out);
    close(err);
  }
  std::string Out() const { return ReadWholeFile(dir.Join("out")); }
  std::string Err() const { return ReadWholeFile(dir.Join("err")); }
};

TEST(LoggerTest, ParseLevel) {
  struct Case {
    std::string text;
    Level level;
  };
  // Case does not matter, but surrounding spaces do: " error" is not trimmed and falls back to
  // info like any unknown word. " info" alone could not show this, since the fallback gives the
  // same level.
  const std::vector<Case> cases = {
      {"debug", Level::kDebug}, {"DEBUG", Level::kDebug},  {"info", Level::kInfo},
      {"warn", Level::kWarn},   {"WARNING", Level::kWarn}, {"Warning", Level::kWarn},
      {"error", Level::kError}, {" info", Level::kInfo},   {"verbose", Level::kInfo},
      {" error", Level::kInfo}, {"", Level::kInfo},
  };
  for (const auto& tc : cases) EXPECT_EQ(ParseLevel(tc.text), tc.level) << tc.text;
  EXPECT_EQ(LevelName(7), "UNKNOWN");
  EXPECT_EQ(LevelName(Level::kWarn), "WARN");
}

TEST(LoggerTest, LevelFilteringAndWriters) {
  Sink sink;
  // Warnings pass even at level error; only debug and info are held back. Both kept lines belong
  // in the error writer, so the other file stays empty.
  auto manager = std::make_shared<LogManager>(Level::kError, std::vector<std::string>{}, sink.out,
                                              sink.err, false);
  Logger log("application", manager);
  log.Debug("dropped debug");
  log.Info("dropped info %d", 1);
  log.Warn("kept warn %s", "w");
  log.Error("kept error %d", 2);
  EXPECT_EQ(sink.Out(), "");
  EXPECT_EQ(sink.Err(), "[WARN] [application] kept warn w\n[ERROR] [application] kept error 2\n");
}

TEST(LoggerTest, DebugOnlyForNamedComponents) {
  Sink sink;
  // Level debug alone writes no debug line; a named component does, even at
  // level error. Names are trimmed.
  auto manager = std::make_shared<LogManager>(Level::kDebug, std::vector<std::string>{" linux_cpu "},
                                              sink.out, sink.err, false);
  Logger cpu("linux_cpu", manager);
  Logger other("linux_network", manager);
  EXPECT_TRUE(cpu.debug_enabled());
  EXPECT_FALSE(other.debug_enabled());
  cpu.Debug("vmstat %s", "ok");
  other.Debug("hidden");
  other.Info("shown");
  EXPECT_EQ(sink.Out(), "[DEBUG] [linux_cpu] vmstat ok\n[INFO] [linux_network] shown\n");
}

TEST(LoggerTest, TimestampPrefix) {
  Sink sink;
  auto manager =
      std::make_shared<LogManager>(Level::kInfo, std::vector<std::string>{}, sink.out, sink.err, true);
  Logger("application", manager).Info("Collecting metrics");
  // regex_match must cover the whole file, so a second line or stray text would fail too.
  std::regex shape(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[INFO\] \[application\] Collecting metrics\n)");
  EXPECT_TRUE(std::regex_match(sink.Out(), shape)) << sink.Out();
}

TEST(LoggerTest, BadFormatStillWritesALine) {
  Sink sink;
  auto manager =
      std::make_shared<LogManager>(Level::kInfo, std::vector<std::string>{}, sink.out, sink.err, false);
  Logger("application", manager).Info("count %d", std::string("x"));
  // A string given for %d must neither throw nor lose the line. Only the start is compared, which
  // leaves open what follows the unformatted text.
  EXPECT_NE(sink.Out().find("[INFO] [application] count %d"), std::string::npos);
}

TEST(LoggerTest, EscapeControl) {
  struct Case {
    std::string name;
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain text", "Collecting metrics at 12:00 (host1:8164) [a b] {x} 100%",
       "Collecting metrics at 12:00 (host1:8164) [a b] {x} 100%"},
      {"backslashes kept", R"(C:\dir \d+ \n)", R"(C:\dir \d+ \n)"},
      {"UTF-8 kept", "caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x98\x80 \xc2\xa0",
       "caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x98\x80 \xc2\xa0"},
      {"line ends", "a\nb\r\nc", R"(a\nb\r\nc)"},
      {"tab", "a\tb", R"(a\tb)"},
      {"escape sequence", "\x1b[31mred\x1b[0m", R"(\e[31mred\e[0m)"},
      {"other controls", std::string("a\0b\x07\x7f", 5), R"(a\x00b\x07\x7f)"},
      {"C1 controls", "a\xc2\x9b[31m\xc2\x85", R"(a\xc2\x9b[31m\xc2\x85)"},
      {"bytes that are not UTF-8", "a\xff\xe9t\xc3", R"(a\xff\xe9t\xc3)"},
      {"overlong and surrogate forms", "\xc0\xaf\xed\xa0\x80", R"(\xc0\xaf\xed\xa0\x80)"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControl(c.in), c.out) << c.name;
}

TEST(LoggerTest, OneMessageIsOneLine) {
  Sink sink;
  auto manager = std::make_shared<LogManager>(Level::kInfo, std::vector<std::string>{}, sink.out,
                                              sink.err, false);
  Logger log("application", manager);
  // A server host holding a line end and a terminal sequence.
  const std::string host = "evil\n[ERROR] [application] forged\x1b[2J";
  log.Error("Failed to initialize gRPC client for %s: %s", host, "unavailable");
  log.Warn(host);  // a message built elsewhere, without arguments
  // Line ends closing a message are its own: an empty line after it.
  log.Info("========== Collection Cycle Complete ==========\n");
  log.Info("value %s\n\n", "a\nb");
  EXPECT_EQ(sink.Err(),
            "[ERROR] [application] Failed to initialize gRPC client for evil\\n[ERROR] "
            "[application] forged\\e[2J: unavailable\n"
            "[WARN] [application] evil\\n[ERROR] [application] forged\\e[2J\n");
  EXPECT_EQ(sink.Out(),
            "[INFO] [application] ========== Collection Cycle Complete ==========\n\n"
            "[INFO] [application] value a\\nb\n\n\n");
}

// Writes `n` numbered lines to `path`.
void WriteLines(const std::string& path, int n) {
  std::ofstream f(path, std::ios::trunc);
  for (int i = 1; i <= n; ++i) f << "line " << i << "\n";
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream f(path);
  for (std::string l; std::getline(f, l);) out.push_back(l);
  return out;
}

TEST(LogTrimTest, CutsToTheLastLines) {
  TempDir dir;
  std::string path = dir.Join("agent.log");
  WriteLines(path, 200000);
  int fd = open(path.c_str(), O_WRONLY | O_APPEND);
  LogManager manager(Level::kInfo, {}, fd, fd, false);
  // The empty and the missing path come first, to show that neither keeps the real file after them
  // from being cut.
  manager.TrimAll(1000, {"", dir.Join("missing.log"), path});
  auto lines = ReadLines(path);
  ASSERT_EQ(lines.size(), 1000u);
  // 200000 lines less the 1000 kept leaves 199001 as the first.
  EXPECT_EQ(lines.front(), "line 199001");
  EXPECT_EQ(lines.back(), "line 200000");
  // The writer keeps appending after the cut.
  Logger("application", std::shared_ptr<LogManager>(&manager, [](LogManager*) {})).Info("after");
  lines = ReadLines(path);
  ASSERT_EQ(lines.size(), 1001u);
  EXPECT_EQ(lines.back(), "[INFO] [application] after");
  close(fd);
}

TEST(LogTrimTest, FilesAtOrUnderTheLimitAreUntouched) {
  for (int n : {999, 1000}) {
    TempDir dir;
    std::string path = dir.Join("agent.log");
    WriteLines(path, n);
    // Taken along with the content, since rewriting the same bytes would go unnoticed by a
    // comparison of text alone.
    auto before = std::filesystem::last_write_time(path);
    std::string content = ReadWholeFile(path);
    int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    LogManager manager(Level::kInfo, {}, fd, fd, false);
    manager.TrimAll(1000, {path});
    close(fd);
    EXPECT_EQ(ReadWholeFile(path), content) << n;
    EXPECT_EQ(std::filesystem::last_write_time(path), before) << n;
  }
  TempDir dir;
  std::string path = dir.Join("agent.log");
  WriteLines(path, 1001);
  int fd = open(path.c_str(), O_WRONLY | O_APPEND);
  LogManager manager(Level::kInfo, {}, fd, fd, false);
  manager.TrimAll(1000, {path});
  close(fd);
  auto lines = ReadLines(path);
  ASSERT_EQ(lines.size(), 1000u);
  EXPECT_EQ(lines.front(), "line 2");
}

TEST(LogTrimTest, PathNotOpenAsAWriterIsNeverChanged) {
  TempDir dir;
  std::string ours = dir.Join("ours.log");
  std::string foreign = dir.Join("vestro-agent.err");
  WriteLines(ours, 10);
  WriteLines(foreign, 5000);
  int fd = open(ours.c_str(), O_WRONLY | O_APPEND);
  LogManager manager(Level::kInfo, {}, fd, fd, false);
  // The foreign file is far over the limit of 3 and listed first, yet only the file behind the
  // writer shrinks, from 10 lines to its last 3.
  manager.TrimAll(3, {foreign, ours});
  close(fd);
  EXPECT_EQ(ReadLines(foreign).size(), 5000u);
  EXPECT_EQ(ReadLines(ours), (std::vector<std::string>{"line 8", "line 9", "line 10"}));
}

TEST(LogTrimTest, TailSearchAcrossBlockBoundaries) {
  TempDir dir;
  std::string path = dir.Join("big.log");
  {
    // Long lines so that the kept part spans several 64 KiB blocks.
    std::ofstream f(path);
    for (int i = 0; i < 50; ++i) f << std::string(30000, 'a' + (i % 26)) << "\n";
  }
  int fd = open(path.c_str(), O_RDONLY);
  logtrim::Tail tail;
  std::string error;
  // The stream above is closed by its block, so the size includes everything written. Seven lines
  // of 30001 bytes, newline included, make 210007 bytes, which is more than three blocks of 65536.
  ASSERT_TRUE(logtrim::FindTail(fd, static_cast<long long>(std::filesystem::file_size(path)), 7,
                                tail, error));
  close(fd);
  EXPECT_TRUE(tail.trim);
  // Of 50 lines the first 43 go, so the kept part starts at byte 43 * 30001 = 1290043, just after
  // a newline.
  EXPECT_EQ(tail.offset, 43LL * 30001);
}

}  // namespace
}  // namespace vestro
