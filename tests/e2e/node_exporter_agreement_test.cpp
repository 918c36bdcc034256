// The agent's host figures against Debian's prometheus-node-exporter on the
// machine the tests run on, as it is: one debug run through the in-process
// readers (real /proc, /sys and statvfs) against the recording receiver,
// with node_exporter scraped right before the run starts and right after it
// ends, so that its CPU counters cover the agent's sampling minute.
//
// Compared, in the agent's units (each with its tolerance and why, below):
// the CPU shares, the memory figures and, for every file system both report
// (matched by mount point), its size, used and available space. A table of
// the figures goes to standard output.
//
// Skipped when prometheus-node-exporter is not installed. Takes a little
// over a minute (the CPU collector samples for that long).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/agent_run.h"

namespace vestro {
namespace {

using testing::DebugRun;
using testing::RunOptions;
using testing::StartReceiver;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

constexpr double kMiB = 1024.0 * 1024.0;

// The installed exporter, empty when there is none.
std::string NodeExporterPath() {
  for (const char* path : {"/usr/bin/prometheus-node-exporter",
                           "/usr/sbin/prometheus-node-exporter", "/usr/local/bin/node_exporter"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return {};
}

// A port nobody listens on right now (the exporter may still lose it to
// another process: its start is retried on another port then).
int FreeLocalPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

// The body of `GET <path>` on 127.0.0.1:<port> (HTTP/1.0: the server closes
// after the reply), or nullopt with the reason in `error`.
std::optional<std::string> HttpGet(int port, const std::string& path, std::string& error) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = "socket failed";
    return std::nullopt;
  }
  timeval timeout{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    error = "connect failed";
  } else {
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      error = "send failed";
    } else {
      char buf[65536];
      ssize_t n;
      while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) reply.append(buf, static_cast<size_t>(n));
      if (n < 0) error = "recv failed";
    }
  }
  close(fd);
  if (!error.empty()) return std::nullopt;
  const size_t body = reply.find("\r\n\r\n");
  const std::string status = reply.substr(0, reply.find("\r\n"));
  if (body == std::string::npos || status.find(" 200 ") == std::string::npos) {
    error = "reply: " + status;
    return std::nullopt;
  }
  return reply.substr(body + 4);
}

// node_exporter started in the background; killed at destruction. Its
// standard error is read by a thread of its own (the exporter must never
// block on a full pipe), which also tells when it listens or has ended.
class NodeExporter {
 public:
  NodeExporter(const std::string& binary, int port) : port_(port) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = {
        binary,
        "--web.listen-address=127.0.0.1:" + std::to_string(port),
        "--collector.disable-defaults",
        "--collector.cpu",
        "--collector.meminfo",
        "--collector.filesystem",
        // What the agent leaves out by its own rules; the rest is listed,
        // so that more file systems are compared than Debian's defaults
        // (which leave out /dev, /run and /mnt) would give.
        "--collector.filesystem.mount-points-exclude=^/(proc|sys)($|/)|^/(dev|run)/",
        "--collector.filesystem.fs-types-exclude=^(autofs|binfmt_misc|bpf|cgroup2?|configfs|"
        "debugfs|devpts|fusectl|hugetlbfs|iso9660|mqueue|nsfs|overlay|proc|procfs|pstore|"
        "rpc_pipefs|securityfs|selinuxfs|squashfs|sysfs|tracefs)$",
    };
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDERR_FILENO);
      int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, STDOUT_FILENO);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    if (pid_ < 0) {
      close(fds[0]);
      return;
    }
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof(buf))) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        std::lock_guard lock(mu_);
        log_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
      close(fd);
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~NodeExporter() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  NodeExporter(const NodeExporter&) = delete;
  NodeExporter& operator=(const NodeExporter&) = delete;

  // True once it says it listens; false when it ended first or `limit`
  // passed.
  bool WaitListening(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
             return ended_ || log_.find("Listening on") != std::string::npos;
           }) &&
           !ended_;
  }
  std::string Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  int port() const { return port_; }

 private:
  int port_;
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string log_;
  bool ended_ = false;
};

// One sample of the text exposition format.
struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

struct Scrape {
  // node_exporter read the kernel's figures between these two times.
  Clock::time_point sent, answered;
  std::vector<Sample> samples;

  // The value of the one sample of `name` (with `labels` among its labels).
  std::optional<double> Value(const std::string& name,
                              const std::map<std::string, std::string>& labels = {}) const {
    for (const auto& s : samples) {
      if (s.name != name) continue;
      if (std::all_of(labels.begin(), labels.end(), [&](const auto& l) {
            auto it = s.labels.find(l.first);
            return it != s.labels.end() && it->second == l.second;
          })) {
        return s.value;
      }
    }
    return std::nullopt;
  }
  // The sum of the samples of `name` by the value of `label` (over every
  // other label: the CPUs).
  std::map<std::string, double> SumBy(const std::string& name, const std::string& label) const {
    std::map<std::string, double> out;
    for (const auto& s : samples) {
      auto it = s.labels.find(label);
      if (s.name == name && it != s.labels.end()) out[it->second] += s.value;
    }
    return out;
  }
};

std::vector<Sample> ParseExposition(const std::string& text) {
  std::vector<Sample> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    Sample s;
    size_t i = line.find_first_of("{ ");
    if (i == std::string::npos) continue;
    s.name = line.substr(0, i);
    if (line[i] == '{') {
      ++i;
      while (i < line.size() && line[i] != '}') {
        const size_t eq = line.find('=', i);
        if (eq == std::string::npos || eq + 1 >= line.size() || line[eq + 1] != '"') break;
        std::string key = line.substr(i, eq - i);
        std::string value;
        size_t j = eq + 2;
        for (; j < line.size() && line[j] != '"'; ++j) {
          if (line[j] == '\\' && j + 1 < line.size()) {
            ++j;
            value += line[j] == 'n' ? '\n' : line[j];
          } else {
            value += line[j];
          }
        }
        s.labels[key] = value;
        i = j + 1;
        if (i < line.size() && line[i] == ',') ++i;
      }
      i = line.find(' ', i);
      if (i == std::string::npos) continue;
    }
    try {
      s.value = std::stod(line.substr(i + 1));
    } catch (...) {
      continue;
    }
    out.push_back(std::move(s));
  }
  return out;
}

// One compared figure: the agent's value against node_exporter's, which
// may be a range (its readings before and after the run, when the figure
// moves and the agent read it somewhere in between).
struct Row {
  std::string figure;
  double agent;
  double node_low, node_high;
  double tolerance;
  std::string unit;
  std::string why;  // of the tolerance, for the table

  bool Agrees() const {
    if (!std::isfinite(agent) || !std::isfinite(node_low) || !std::isfinite(node_high)) {
      return false;
    }
    const double nearest = std::clamp(agent, node_low, node_high);
    return std::fabs(agent - nearest) <= tolerance;
  }
};

// What goes over the wire as a 32-bit float, as the agent's figure arrives.
double AsFloat(double v) { return static_cast<double>(static_cast<float>(v)); }

std::string Fmt(double v, const std::string& unit) {
  char buf[64];
  if (unit == "%") {
    std::snprintf(buf, sizeof(buf), "%.1f", v);
  } else if (unit == "B" && v >= 1024 * kMiB) {
    std::snprintf(buf, sizeof(buf), "%.0f (%.2f GiB)", v, v / (1024 * kMiB));
  } else {
    std::snprintf(buf, sizeof(buf), "%.0f", v);
  }
  return buf;
}

void PrintTable(const std::vector<Row>& rows) {
  int width = 6;
  for (const auto& r : rows) width = std::max(width, static_cast<int>(r.figure.size()));
  std::printf("\n%-*s  %-28s  %-54s  %-26s %s\n", width, "figure", "agent", "node_exporter",
              "tolerance", "");
  for (const auto& r : rows) {
    std::string node = Fmt(r.node_low, r.unit);
    if (r.node_high != r.node_low) node += " .. " + Fmt(r.node_high, r.unit);
    std::printf("%-*s  %-28s  %-54s  %-26s %-7s %s\n", width, r.figure.c_str(),
                Fmt(r.agent, r.unit).c_str(), node.c_str(),
                (Fmt(r.tolerance, r.unit) + " " + r.unit).c_str(), r.Agrees() ? "ok" : "DIFFERS",
                r.why.c_str());
  }
  std::printf("\n");
  std::fflush(stdout);
}

// Scrapes /metrics, retried a few times (the exporter is up already; a
// loaded machine may still be slow to answer).
std::optional<Scrape> ScrapeMetrics(int port, std::string& error) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    Scrape scrape;
    scrape.sent = Clock::now();
    error.clear();
    auto body = HttpGet(port, "/metrics", error);
    if (!body) continue;
    scrape.answered = Clock::now();
    scrape.samples = ParseExposition(*body);
    if (!scrape.samples.empty()) return scrape;
    error = "no samples in the reply";
  }
  return std::nullopt;
}

// The node_exporter CPU shares over the interval between two scrapes, in
// the agent's (vmstat's) terms: us = user+nice less guest (the kernel's
// user time holds guest time), sy = system+irq+softirq, wa = iowait,
// st = steal, over the total of user+nice+system+irq+softirq+idle+iowait+
// steal.
struct CpuShares {
  double us = 0, sy = 0, id = 0, wa = 0, st = 0;
};

CpuShares SharesBetween(const Scrape& a, const Scrape& b) {
  auto ma = a.SumBy("node_cpu_seconds_total", "mode");
  auto mb = b.SumBy("node_cpu_seconds_total", "mode");
  auto ga = a.SumBy("node_cpu_guest_seconds_total", "mode");
  auto gb = b.SumBy("node_cpu_guest_seconds_total", "mode");
  auto d = [&](const char* mode) { return std::max(0.0, mb[mode] - ma[mode]); };
  auto dg = [&](const char* mode) { return std::max(0.0, gb[mode] - ga[mode]); };
  const double us = d("user") + d("nice");
  const double sy = d("system") + d("irq") + d("softirq");
  const double total = us + sy + d("idle") + d("iowait") + d("steal");
  CpuShares s;
  if (total <= 0) return s;
  s.us = 100 * std::max(0.0, us - dg("user") - dg("nice")) / total;
  s.sy = 100 * sy / total;
  s.id = 100 * d("idle") / total;
  s.wa = 100 * d("iowait") / total;
  s.st = 100 * d("steal") / total;
  return s;
}

double Number(const nlohmann::json& object, const std::string& key) {
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : std::nan("");
}

// A float field of the agent's: its JSON form has the nine significant
// digits that give the sent float back, not more.
double Float(const nlohmann::json& object, const std::string& key) {
  return AsFloat(Number(object, key));
}

TEST(NodeExporterAgreementTest, HostFiguresAgreeWithNodeExporterOnThisMachine) {
  const std::string binary = NodeExporterPath();
  if (binary.empty()) GTEST_SKIP() << "prometheus-node-exporter is not installed";

  // The exporter, on a free port (another one if the port was taken in
  // between).
  std::unique_ptr<NodeExporter> exporter;
  std::string start_log;
  for (int attempt = 0; attempt < 3 && !exporter; ++attempt) {
    const int port = FreeLocalPort();
    ASSERT_GT(port, 0);
    auto candidate = std::make_unique<NodeExporter>(binary, port);
    if (candidate->WaitListening(std::chrono::seconds(60))) {
      exporter = std::move(candidate);
    } else {
      start_log = candidate->Log();
    }
  }
  ASSERT_TRUE(exporter) << "node_exporter did not start:\n" << start_log;

  auto receiver = StartReceiver();
  ASSERT_TRUE(receiver);
  TempDir dir;
  RunOptions options;
  options.use_commands = false;
  options.real_host = true;
  options.timeout_seconds = 150;

  std::string error;
  auto before = ScrapeMetrics(exporter->port(), error);
  ASSERT_TRUE(before) << "first scrape: " << error << "\n" << exporter->Log();
  auto run = DebugRun(dir, {receiver->address()}, options);
  auto after = ScrapeMetrics(exporter->port(), error);
  ASSERT_TRUE(after) << "second scrape: " << error << "\n" << exporter->Log();
  ASSERT_EQ(run.status, 0) << run.out << run.err;

  auto batches = receiver->CallsOf("SendMetricBatch");
  ASSERT_FALSE(batches.empty()) << run.out;
  const nlohmann::json& batch = batches.front().message;
  ASSERT_TRUE(batch.contains("system_samples") && !batch["system_samples"].empty()) << batch;
  const nlohmann::json& host = batch["system_samples"][0];

  std::vector<Row> rows;

  // --- CPU -----------------------------------------------------------------
  // The agent's minute lies within the scrapes' interval, which is at most
  // W (from the first request to the second reply); the seconds outside
  // the minute (agent start-up and exit, e = W - 60) move a share by at
  // most e / W x 100 points, which is added to the tolerance. The agent rounds
  // each share to a whole percent as vmstat does (and derives idle from
  // three rounded shares); node_exporter sums per-CPU lines where the agent
  // reads the summary line: 5 points absolute cover both with room.
  const double window = std::chrono::duration<double>(after->answered - before->sent).count();
  const double cpu_tolerance = 5 + 100 * std::max(0.0, window - 60) / window;
  const CpuShares node = SharesBetween(*before, *after);
  auto cpu = [&](const std::string& figure, const char* key, double node_value,
                 const std::string& why = "") {
    const double agent = Number(host, key);
    rows.push_back({figure + " (" + key + ")", agent, node_value, node_value, cpu_tolerance, "%",
                    why});
  };
  cpu("user", "cpu_usr", node.us);
  cpu("system", "cpu_sys", node.sy);
  cpu("iowait", "cpu_wait", node.wa);
  cpu("steal", "st_cpu", node.st);
  // The agent's idle is 100 - usr - sys - wait: the steal share is not taken
  // off (vmstat's own "id" column is not what it sends), so it stands for
  // node_exporter's idle + steal.
  cpu("idle + steal", "cpu_idle", node.id + node.st, "agent idle counts steal");
  cpu("busy", "cpu_util", node.us + node.sy, "usr + sys");

  // --- Memory --------------------------------------------------------------
  // Bytes, as 32-bit floats on the wire. MemTotal does not move: exact after
  // the float rounding. The other figures move while the agent reads them
  // (at the start of its pass, between the two scrapes): node_exporter's
  // two readings give a range, and 5% of the total (at least 64 MiB) is
  // allowed beyond it for what a busy machine allocates and frees
  // meanwhile.
  auto mem = [&](const std::string& name) {
    return std::make_pair(before->Value(name).value_or(std::nan("")),
                          after->Value(name).value_or(std::nan("")));
  };
  const auto [total_b, total_a] = mem("node_memory_MemTotal_bytes");
  rows.push_back({"memory total (mem_total)", Float(host, "mem_total"), AsFloat(total_b),
                  AsFloat(total_b), 0, "B", "float on the wire"});
  // The host property holds it as an integer: exact to the byte.
  for (const auto& call : receiver->CallsOf("SendItemProperties")) {
    for (const auto& [id, item] : call.message["items"].items()) {
      const auto& p = item["properties"];
      if (p.contains("mem_total")) {
        rows.push_back({"memory total (property mem_total)",
                        std::stod(p["mem_total"].get<std::string>()), total_b, total_b, 0, "B",
                        "integer text"});
      }
    }
  }
  const double mem_tolerance = std::max(64 * kMiB, 0.05 * total_b);
  auto moving = [&](const std::string& figure, const char* key, double low, double high,
                    const std::string& why) {
    rows.push_back({figure + " (" + key + ")", Float(host, key), std::min(low, high),
                    std::max(low, high), mem_tolerance, "B", why});
  };
  // The agent's free memory is MemFree (not MemAvailable).
  const auto [free_b, free_a] = mem("node_memory_MemFree_bytes");
  moving("memory free", "mem_free", free_b, free_a, "MemFree");
  // Page cache: Cached + Buffers.
  const auto [cached_b, cached_a] = mem("node_memory_Cached_bytes");
  const auto [buffers_b, buffers_a] = mem("node_memory_Buffers_bytes");
  moving("page cache", "mem_fs_cache", cached_b + buffers_b, cached_a + buffers_a,
         "Cached + Buffers");
  // Used: total - free - cache, as the agent defines it (free(1) also takes
  // off SReclaimable; the agent does not).
  moving("memory used", "mem_used", total_b - free_b - cached_b - buffers_b,
         total_a - free_a - cached_a - buffers_a, "total - MemFree - cache");
  // Swap size in MiB; no swap gives 0 on both sides.
  if (auto swap = before->Value("node_memory_SwapTotal_bytes"); swap && host.contains("pgs3")) {
    rows.push_back({"swap total MiB (pgs3)", Float(host, "pgs3"), AsFloat(*swap / kMiB),
                    AsFloat(*swap / kMiB), 0, "MiB", "exact"});
  }

  // --- File systems ----------------------------------------------------------
  // The agent's file systems by mount point (the item's properties), and
  // their samples by item id.
  std::map<std::string, std::string> agent_fs_item;  // mount point -> item id
  std::map<std::string, std::string> agent_fs_device;
  for (const auto& call : receiver->CallsOf("SendItemProperties")) {
    for (const auto& [id, item] : call.message["items"].items()) {
      const auto& p = item["properties"];
      if (p.contains("mount_point") && p.contains("filesystem")) {
        agent_fs_item[p["mount_point"].get<std::string>()] = id;
        agent_fs_device[p["mount_point"].get<std::string>()] = p["filesystem"].get<std::string>();
      }
    }
  }
  std::map<std::string, nlohmann::json> agent_fs_sample;  // item id -> sample
  if (batch.contains("filesystem_samples")) {
    for (const auto& s : batch["filesystem_samples"]) {
      agent_fs_sample[s["item_id"].get<std::string>()] = s;
    }
  }
  std::set<std::string> agent_devices;
  for (const auto& [mount, device] : agent_fs_device) agent_devices.insert(device);

  // node_exporter's, by mount point (the first of a mount point listed twice).
  struct NodeFs {
    std::string device, fstype;
  };
  std::map<std::string, NodeFs> node_fs;
  for (const auto& s : before->samples) {
    if (s.name != "node_filesystem_size_bytes") continue;
    const auto mount = s.labels.find("mountpoint");
    if (mount == s.labels.end() || node_fs.count(mount->second)) continue;
    node_fs[mount->second] = {s.labels.count("device") ? s.labels.at("device") : "",
                              s.labels.count("fstype") ? s.labels.at("fstype") : ""};
  }

  // node_exporter lists the mounts of process 1; the agent sees its own.
  std::set<std::string> own_mounts;
  {
    std::istringstream mounts(testing::ReadWholeFile("/proc/self/mounts"));
    std::string device, mount_point, rest;
    while (mounts >> device >> mount_point && std::getline(mounts, rest)) {
      own_mounts.insert(mount_point);
    }
  }

  int compared = 0;
  std::vector<std::string> missing;
  for (const auto& [mount, fs] : node_fs) {
    auto item = agent_fs_item.find(mount);
    if (item == agent_fs_item.end() || !agent_fs_sample.count(item->second)) {
      // A file system on a block device must be there, unless df lists the
      // device at another of its mount points (df shows a device once) or
      // the agent leaves it out by its rules (loop devices; mount points
      // under /sys, /run, /dev, /swap).
      const bool block_device = fs.device.starts_with("/dev/") &&
                                !fs.device.starts_with("/dev/loop") &&
                                !fs.device.starts_with("/dev/sr");
      const bool agent_skips = mount.starts_with("/swap") || mount.starts_with("/sys/") ||
                               mount.starts_with("/run/") || mount.starts_with("/dev/");
      std::printf("not reported by the agent: %s (%s, %s)\n", mount.c_str(), fs.device.c_str(),
                  fs.fstype.c_str());
      if (block_device && !agent_skips && !agent_devices.count(fs.device) &&
          own_mounts.count(mount)) {
        missing.push_back(mount + " (" + fs.device + ", " + fs.fstype + ")");
      }
      continue;
    }
    const nlohmann::json& sample = agent_fs_sample[item->second];
    const std::map<std::string, std::string> at = {{"mountpoint", mount}};
    auto both = [&](const char* name) {
      return std::make_pair(before->Value(name, at).value_or(std::nan("")),
                            after->Value(name, at).value_or(std::nan("")));
    };
    const auto [size_b, size_a] = both("node_filesystem_size_bytes");
    const auto [free_b, free_a] = both("node_filesystem_free_bytes");
    const auto [avail_b, avail_a] = both("node_filesystem_avail_bytes");
    // Sizes in bytes from df's KiB counts (block counts times a block size
    // of 1 KiB or more: no rounding), as 32-bit floats on the wire. The size
    // does not move: exact. Used is df's size - free (blocks less free
    // blocks, so the root's reserve counts as neither used nor available);
    // available is what an unprivileged user may still write. Both move
    // with the files written meanwhile on a shared machine: node_exporter's
    // two readings give a range, and 1% of the size (at least 64 MiB) is
    // allowed beyond it.
    const double tolerance = std::max(64 * kMiB, 0.01 * size_b);
    const std::string name = "fs " + mount;
    rows.push_back({name + " size", Float(sample, "fs_total"), AsFloat(size_b), AsFloat(size_b),
                    0, "B", "float on the wire"});
    rows.push_back({name + " used", Float(sample, "fs_used"),
                    std::min(size_b - free_b, size_a - free_a),
                    std::max(size_b - free_b, size_a - free_a), tolerance, "B", "size - free"});
    rows.push_back({name + " available", Float(sample, "fs_available"), std::min(avail_b, avail_a),
                    std::max(avail_b, avail_a), tolerance, "B", "avail"});
    ++compared;
  }

  std::printf("CPU interval between the scrapes: %.1f s\n", window);
  PrintTable(rows);

  for (const auto& r : rows) {
    EXPECT_TRUE(std::isfinite(r.agent)) << r.figure << ": not delivered by the agent";
    EXPECT_TRUE(r.Agrees()) << r.figure << ": agent " << Fmt(r.agent, r.unit)
                            << ", node_exporter " << Fmt(r.node_low, r.unit) << " .. "
                            << Fmt(r.node_high, r.unit) << ", tolerance " << r.tolerance << " "
                            << r.unit;
  }
  EXPECT_GT(compared, 0) << "no file system reported by both";
  EXPECT_TRUE(missing.empty()) << "file systems on block devices the agent did not report: "
                               << ::testing::PrintToString(missing);
}

}  // namespace
}  // namespace vestro
