#include "agent/config/yaml_config.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdint>
#include <istream>
#include <optional>
#include <streambuf>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/utils/file.h"

namespace vestro {

namespace {

// Thrown inside the decoder only; turned into an Error at the boundary.
struct DecodeError {
  std::string text;
};

std::string Where(const YAML::Node& node) {
  const auto& m = node.Mark();
  if (m.is_null()) return "yaml";
  return fmt::format("yaml: line {}, column {}", m.line + 1, m.column + 1);
}

std::string Describe(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence: return "a list";
    case YAML::NodeType::Map: return "a mapping";
    case YAML::NodeType::Scalar: {
      // A long value is named by its start: the message stays one short line.
      constexpr size_t kShown = 64;
      const std::string& v = node.Scalar();
      return v.size() <= kShown
                 ? fmt::format("\"{}\"", v)
                 : fmt::format("\"{}...\" ({} bytes)", v.substr(0, kShown), v.size());
    }
    default: return "nothing";
  }
}

[[noreturn]] void Bad(const YAML::Node& node, const std::string& path, std::string_view want) {
  throw DecodeError{fmt::format("{}: {}: cannot use {} as {}", Where(node), path, Describe(node),
                                want)};
}

// An absent key and a key with an empty value are the same: keep the default.
bool Given(const YAML::Node& node) { return node && !node.IsNull(); }

void Decode(const YAML::Node& node, const std::string& path, bool& out) {
  // Has to come first: for an absent key yaml-cpp hands back an invalid node, and asking that node
  // for its type throws.
  if (!Given(node)) return;
  if (!node.IsScalar()) Bad(node, path, "a boolean");
  try {
    out = node.as<bool>();
  } catch (const YAML::Exception&) {
    // Replaces yaml-cpp's conversion error with one that names the key.
    Bad(node, path, "a boolean");
  }
}

void Decode(const YAML::Node& node, const std::string& path, int& out) {
  if (!Given(node)) return;
  if (!node.IsScalar()) Bad(node, path, "an integer");
  try {
    // The whole scalar has to convert: "1.5" or a number too large for int is an error, not cut to
    // fit.
    out = node.as<int>();
  } catch (const YAML::Exception&) {
    Bad(node, path, "an integer");
  }
}

void Decode(const YAML::Node& node, const std::string& path, double& out) {
  if (!Given(node)) return;
  if (!node.IsScalar()) Bad(node, path, "a number");
  try {
    out = node.as<double>();
  } catch (const YAML::Exception&) {
    Bad(node, path, "a number");
  }
}

// Leaves `out` empty when the key is absent, so an explicit 0 can be told from no value.
void Decode(const YAML::Node& node, const std::string& path, std::optional<double>& out) {
  if (!Given(node)) return;
  double v = 0;
  Decode(node, path, v);
  out = v;
}

void Decode(const YAML::Node& node, const std::string& path, std::string& out) {
  if (!Given(node)) return;
  if (!node.IsScalar()) Bad(node, path, "a text");
  // Takes the text as written, without type conversion: an unquoted 1.10 stays "1.10" and does not
  // become 1.1.
  out = node.Scalar();
}

void Decode(const YAML::Node& node, const std::string& path, std::vector<std::string>& out) {
  if (!Given(node)) return;
  if (!node.IsSequence()) Bad(node, path, "a list of texts");
  // A given list replaces the default one instead of adding to it, so [] empties it.
  out.clear();
  for (size_t i = 0; i < node.size(); ++i) {
    std::string item;
    // An item without a value leaves `item` empty and is still appended, so positions match the
    // file.
    Decode(node[i], fmt::format("{}[{}]", path, i), item);
    out.push_back(std::move(item));
  }
}

// 0 (or absent) stands for the default port.
void DecodePort(const YAML::Node& node, const std::string& path, int& out) {
  int port = out;
  Decode(node, path, port);
  if (port < 0 || port > 65535) Bad(node, path, "a port (1 to 65535, or 0 for the default)");
  out = port;
}

void RequireMap(const YAML::Node& node, const std::string& path) {
  // Guards the lookups by name that follow: on a list they would find nothing, and the section
  // would silently keep its defaults.
  if (!node.IsMap()) Bad(node, path, "a section");
}

void DecodeSection(const YAML::Node& n, AgentSettings& s) {
  RequireMap(n, "agent");
  Decode(n["debug"], "agent.debug", s.debug);
  Decode(n["verbose"], "agent.verbose", s.verbose);
  Decode(n["uuid"], "agent.uuid", s.uuid);
  Decode(n["self_monitoring"], "agent.self_monitoring", s.self_monitoring);
  Decode(n["version"], "agent.version", s.version);
}

void DecodeSection(const YAML::Node& n, std::vector<ServerConfig>& servers) {
  if (!n.IsSequence()) Bad(n, "servers", "a list of servers");
  servers.clear();
  for (size_t i = 0; i < n.size(); ++i) {
    const auto& e = n[i];
    std::string path = fmt::format("servers[{}]", i);
    ServerConfig s;
    if (Given(e)) {
      RequireMap(e, path);
      Decode(e["host"], path + ".host", s.host);
      DecodePort(e["port"], path + ".port", s.port);
      Decode(e["tls"], path + ".tls", s.tls);
    }
    servers.push_back(std::move(s));
  }
}

void DecodeSection(const YAML::Node& n, SecurityConfig& s) {
  RequireMap(n, "security");
  Decode(n["tls"], "security.tls", s.tls);
  Decode(n["cert_file"], "security.cert_file", s.cert_file);
  Decode(n["key_file"], "security.key_file", s.key_file);
  Decode(n["ca_file"], "security.ca_file", s.ca_file);
  Decode(n["skip_verify"], "security.skip_verify", s.skip_verify);
}

void DecodeSection(const YAML::Node& n, LoggingConfig& s) {
  RequireMap(n, "logging");
  Decode(n["level"], "logging.level", s.level);
  Decode(n["file"], "logging.file", s.file);
  Decode(n["format"], "logging.format", s.format);
  Decode(n["timestamp"], "logging.timestamp", s.timestamp);
  Decode(n["debug_components"], "logging.debug_components", s.debug_components);
  Decode(n["max_lines"], "logging.max_lines", s.max_lines);
}

void DecodeSection(const YAML::Node& n, NetworkConfig& s) {
  RequireMap(n, "network");
  Decode(n["include_interfaces"], "network.include_interfaces", s.include_interfaces);
  Decode(n["use_ifconfig"], "network.use_ifconfig", s.use_ifconfig);
}

void DecodeSection(const YAML::Node& n, CollectionConfig& s) {
  RequireMap(n, "collection");
  Decode(n["use_commands"], "collection.use_commands", s.use_commands);
}

void DecodeSection(const YAML::Node& n, DeliveryConfig& s) {
  RequireMap(n, "delivery");
  Decode(n["retry_hours"], "delivery.retry_hours", s.retry_hours);
  Decode(n["outbox_mb"], "delivery.outbox_mb", s.outbox_mb);
  Decode(n["max_call_mb"], "delivery.max_call_mb", s.max_call_mb);
  Decode(n["spool_dir"], "delivery.spool_dir", s.spool_dir);
}

void DecodeSection(const YAML::Node& n, ProcessCollectionConfig& s) {
  const std::string p = "process_collection";
  RequireMap(n, p);
  Decode(n["interval_seconds"], p + ".interval_seconds", s.interval_seconds);
  Decode(n["maximum_processes"], p + ".maximum_processes", s.maximum_processes);
  Decode(n["min_uptime_minutes"], p + ".min_uptime_minutes", s.min_uptime_minutes);
  Decode(n["blacklist"], p + ".blacklist", s.blacklist);
  Decode(n["blacklist_regex"], p + ".blacklist_regex", s.blacklist_regex);
}

void DecodeSection(const YAML::Node& n, ZFSConfig& s) {
  RequireMap(n, "zfs");
  Decode(n["step_seconds"], "zfs.step_seconds", s.step_seconds);
}

void DecodeSection(const YAML::Node& n, AIXConfig& s) {
  RequireMap(n, "aix");
  // Each subsection is optional by itself; the `Given` test keeps an absent or empty one from
  // reaching `RequireMap`, which would reject it.
  if (auto san = n["san"]; Given(san)) {
    RequireMap(san, "aix.san");
    Decode(san["disabled"], "aix.san.disabled", s.san.disabled);
    Decode(san["fcstat_path"], "aix.san.fcstat_path", s.san.fcstat_path);
    Decode(san["include_arbitrated_loop"], "aix.san.include_arbitrated_loop",
           s.san.include_arbitrated_loop);
  }
  if (auto lan = n["lan"]; Given(lan)) {
    RequireMap(lan, "aix.lan");
    Decode(lan["disabled"], "aix.lan.disabled", s.lan.disabled);
    Decode(lan["entstat_path"], "aix.lan.entstat_path", s.lan.entstat_path);
  }
  if (auto err = n["errlog"]; Given(err)) {
    RequireMap(err, "aix.errlog");
    Decode(err["disabled"], "aix.errlog.disabled", s.errlog.disabled);
    Decode(err["ignore_identifiers"], "aix.errlog.ignore_identifiers",
           s.errlog.ignore_identifiers);
  }
}

void DecodeSection(const YAML::Node& n, PsConfig& s) {
  RequireMap(n, "ps");
  Decode(n["cpu"], "ps.cpu", s.cpu);
  Decode(n["mem"], "ps.mem", s.mem);
  Decode(n["always"], "ps.always", s.always);
}

// Optional sections: present with defaults unless given; `absent_default`
// sections (zfs, ps) exist only when the file gives them a value.
template <typename T>
void DecodeShared(const YAML::Node& n, std::shared_ptr<T>& out) {
  if (!Given(n)) return;
  // Works on a copy, so other holders of the old record see no change and keys left out keep their
  // current values: with only outbox_mb given, retry_hours stays as it was. A null `out` starts
  // from the defaults of `T`, and stays null if the section is not given.
  auto section = out ? std::make_shared<T>(*out) : std::make_shared<T>();
  DecodeSection(n, *section);
  out = std::move(section);
}

// The YAML library's scanner reads a list or mapping written in brackets
// ahead, token by token, up to its closing bracket before the parser hands
// on any of it (it cannot tell before the end whether the collection is a
// key), at about 150 bytes per token: a few MiB of nested brackets would
// take hundreds of MiB before DocumentBounds sees the first node. So the
// text is looked over first and the commas and brackets of its flow
// collections are counted. The look is lexical and cautious: quoted texts,
// comments and the lines of block scalars are passed over; anything it
// takes wrongly for a flow collection only counts against the bound. The
// key named in the error is the chain of block keys above the place, by
// their indentation (list entries are not numbered here).
class FlowSize {
 public:
  explicit FlowSize(std::string_view text) : text_(text), n_(text.size()) {}

  void Check() {
    size_t i = 0;
    while (i < n_) {
      const char c = text_[i];
      if (c == '\n') {
        NextLine(i++);
        continue;
      }
      if (depth_ == 0 && line_pending_ && c != ' ') {
        line_pending_ = false;
        NoteKey(i);
      }
      if (c == '#' && TokenStart(i)) {  // a comment, to the end of the line
        while (i < n_ && text_[i] != '\n') ++i;
        continue;
      }
      if ((c == '"' || c == '\'') && TokenStart(i)) {
        i = SkipQuoted(i);
        continue;
      }
      if (depth_ == 0 && (c == '|' || c == '>') && TokenStart(i)) {
        i = SkipBlockScalar(i);
        continue;
      }
      const bool opens = c == '[' || c == '{';
      const bool closes = c == ']' || c == '}';
      if ((depth_ == 0 && opens && TokenStart(i)) ||
          (depth_ > 0 && (opens || closes || c == ','))) {
        if (opens) ++depth_;
        if (closes) --depth_;
        if (++count_ > kMaxConfigFlowIndicators) Refuse(i);
      }
      ++i;
    }
  }

 private:
  static bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

  bool TokenStart(size_t i) const {
    if (i == line_start_) return true;
    const char p = text_[i - 1];
    return Blank(p) || (depth_ > 0 && (p == ',' || p == '[' || p == '{' || p == ':'));
  }

  void NextLine(size_t i) {  // i at a '\n'
    ++line_;
    line_start_ = i + 1;
    line_pending_ = true;
  }

  size_t Indent(size_t start) const {
    size_t k = start;
    while (k < n_ && text_[k] == ' ') ++k;
    return k - start;
  }

  // The first text of a line outside brackets: "key:" or "- key:".
  void NoteKey(size_t i) {
    while (i + 1 < n_ && text_[i] == '-' && Blank(text_[i + 1])) {
      ++i;
      while (i < n_ && text_[i] == ' ') ++i;
    }
    if (i >= n_ || text_[i] == '#' || text_[i] == '\r' || text_[i] == '\n') return;
    const size_t indent = i - line_start_;
    while (!keys_.empty() && keys_.back().first >= indent) keys_.pop_back();
    size_t j = i;
    while (j < n_ && text_[j] != '\n' &&
           !(text_[j] == ':' && (j + 1 == n_ || Blank(text_[j + 1])))) {
      ++j;
    }
    if (j >= n_ || text_[j] != ':') return;
    std::string_view key = text_.substr(i, j - i);
    if (key.size() >= 2 && (key.front() == '"' || key.front() == '\'') &&
        key.back() == key.front()) {
      key = key.substr(1, key.size() - 2);
    }
    constexpr size_t kKeyShown = 64;
    keys_.emplace_back(indent, std::string(key.substr(0, kKeyShown)));
  }

  size_t SkipQuoted(size_t i) {
    const char quote = text_[i++];
    while (i < n_) {
      if (text_[i] == '\n') NextLine(i);
      if (quote == '"' && text_[i] == '\\') {
        i += 2;
        continue;
      }
      if (text_[i] == quote) {
        if (quote == '\'' && i + 1 < n_ && text_[i + 1] == '\'') {
          i += 2;
          continue;
        }
        return i + 1;
      }
      ++i;
    }
    return n_;
  }

  // A block scalar: its lines are those indented deeper than the line of
  // its header, and blank lines.
  size_t SkipBlockScalar(size_t i) {
    const size_t header_indent = Indent(line_start_);
    while (i < n_ && text_[i] != '\n') ++i;
    while (i < n_) {  // at the '\n' ending the previous line
      const size_t start = i + 1;
      size_t end = text_.find('\n', start);
      if (end == std::string_view::npos) end = n_;
      const size_t indent = Indent(start);
      const bool blank =
          text_.substr(std::min(start + indent, end), end - std::min(start + indent, end))
              .find_first_not_of(" \t\r") == std::string_view::npos;
      if (!blank && indent <= header_indent) break;
      NextLine(i);
      line_pending_ = false;
      i = end;
    }
    return i;
  }

  [[noreturn]] void Refuse(size_t i) const {
    std::string path;
    for (const auto& [indent, key] : keys_) {
      if (!path.empty()) path += '.';
      path += key;
    }
    throw DecodeError{fmt::format(
        "yaml: line {}, column {}: {}the document is too large: its lists and mappings in "
        "brackets hold more than {} commas and brackets",
        line_ + 1, i - line_start_ + 1, path.empty() ? "" : path + ": ", kMaxConfigFlowIndicators)};
  }

  std::string_view text_;
  size_t n_;
  size_t count_ = 0;
  size_t depth_ = 0;
  size_t line_ = 0;                                   // 0-based, as the library's marks
  size_t line_start_ = 0;                             // offset of the current line
  bool line_pending_ = true;                          // the first text of the line is still to come
  std::vector<std::pair<size_t, std::string>> keys_;  // block keys by indentation
};

// The text as a stream, without a copy.
class ViewBuffer : public std::streambuf {
 public:
  explicit ViewBuffer(std::string_view text) {
    char* begin = const_cast<char*>(text.data());
    setg(begin, begin, begin + text.size());
  }
};

// Walks the parser's events before any node is built and stops the parse
// as soon as the document, with every alias counted as what it repeats,
// passes one of the bounds. An alias costs one step whatever it stands for
// (the size of each anchored node is kept), so a document of nested aliases
// is refused after at most kMaxConfigNodes steps; nesting is refused at
// kMaxConfigDepth, long before the library's own recursion limit. An alias
// to a node that is still open (one that would hold itself) is refused too.
class DocumentBounds : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Begin(nullptr);
    Leaf(mark, anchor, Size{1, 0});
  }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                const std::string& value) override {
    Begin(&value);
    Leaf(mark, anchor, Size{1, value.size()});
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Begin(nullptr);
    if (anchor >= anchors_.size() || !anchors_[anchor]) {
      Refuse(mark, "an alias refers to a node that holds it");
    }
    Add(mark, *anchors_[anchor]);
    End();
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(mark, anchor, false);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(mark, anchor, true);
  }
  void OnMapEnd() override { Close(); }

 private:
  struct Size {
    uint64_t nodes = 0;
    uint64_t bytes = 0;
  };
  struct Frame {
    bool map = false;
    bool at_key = true;  // a mapping: the next node is a key
    std::string key;     // a mapping: the key of the value being read
    size_t index = 0;    // a list: the index of the entry being read
    YAML::anchor_t anchor = 0;
    Size start;  // the running total before this node
  };

  // A node begins inside the innermost open one: as a key or a value of a
  // mapping, or as an entry of a list.
  void Begin(const std::string* scalar) {
    if (stack_.empty()) return;
    Frame& f = stack_.back();
    if (f.map && f.at_key) {
      constexpr size_t kKeyShown = 64;
      f.key = scalar == nullptr             ? std::string("?")
              : scalar->size() <= kKeyShown ? *scalar
                                            : scalar->substr(0, kKeyShown) + "...";
    }
  }
  // The node just begun has ended.
  void End() {
    if (stack_.empty()) return;
    Frame& f = stack_.back();
    if (f.map) {
      f.at_key = !f.at_key;
    } else {
      ++f.index;
    }
  }

  void Leaf(const YAML::Mark& mark, YAML::anchor_t anchor, Size size) {
    Add(mark, size);
    Remember(anchor, size);
    End();
  }
  void Open(const YAML::Mark& mark, YAML::anchor_t anchor, bool map) {
    Begin(nullptr);
    Frame f;
    f.map = map;
    f.anchor = anchor;
    f.start = total_;
    Add(mark, Size{1, 0});
    if (stack_.size() >= kMaxConfigDepth) {
      Refuse(mark, fmt::format("the document nests more than {} levels deep", kMaxConfigDepth));
    }
    if (anchor != 0) Slot(anchor).reset();  // open: an alias to it now is a cycle
    stack_.push_back(std::move(f));
  }
  void Close() {
    if (stack_.empty()) return;
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    Remember(f.anchor, Size{total_.nodes - f.start.nodes, total_.bytes - f.start.bytes});
    End();
  }

  std::optional<Size>& Slot(YAML::anchor_t anchor) {
    if (anchor >= anchors_.size()) anchors_.resize(anchor + 1);
    return anchors_[anchor];
  }
  void Remember(YAML::anchor_t anchor, Size size) {
    if (anchor != 0) Slot(anchor) = size;
  }

  void Add(const YAML::Mark& mark, Size size) {
    // Both totals stay within their bounds, so the sums cannot overflow.
    total_.nodes += size.nodes;
    total_.bytes += size.bytes;
    if (total_.bytes > kMaxConfigExpandedBytes) {
      Refuse(mark, fmt::format("the document is too large: with its aliases expanded it holds "
                               "more than {} of text",
                               FormatByteBound(kMaxConfigExpandedBytes)));
    }
    if (total_.nodes > kMaxConfigNodes) {
      Refuse(mark, fmt::format("the document is too large: with its aliases expanded it holds "
                               "more than {} nodes",
                               kMaxConfigNodes));
    }
  }

  // "process_collection.blacklist[41]": where the parse is.
  std::string Path() const {
    std::string out;
    for (const Frame& f : stack_) {
      if (f.map) {
        if (!out.empty()) out += '.';
        out += f.key;
      } else {
        out += fmt::format("[{}]", f.index);
      }
    }
    return out;
  }

  [[noreturn]] void Refuse(const YAML::Mark& mark, const std::string& what) const {
    std::string where = fmt::format("yaml: line {}, column {}: ", mark.line + 1, mark.column + 1);
    std::string path = Path();
    throw DecodeError{where + (path.empty() ? "" : path + ": ") + what};
  }

  std::vector<Frame> stack_;
  std::vector<std::optional<Size>> anchors_;  // by anchor id; empty while open
  Size total_;
};

}  // namespace

Result<YAMLConfig> ParseYAMLConfig(std::string_view text) {
  YAMLConfig cfg;
  try {
    FlowSize(text).Check();
    {
      ViewBuffer buffer(text);
      std::istream in(&buffer);
      YAML::Parser parser(in);
      DocumentBounds bounds;
      parser.HandleNextDocument(bounds);
    }
    ViewBuffer buffer(text);
    std::istream in(&buffer);
    const YAML::Node root = YAML::Load(in);
    if (!Given(root)) return cfg;  // an empty document keeps every default
    if (!root.IsMap()) Bad(root, "document", "the configuration");
    if (auto n = root["agent"]; Given(n)) DecodeSection(n, cfg.agent);
    if (auto n = root["servers"]; Given(n)) DecodeSection(n, cfg.servers);
    if (auto n = root["security"]; Given(n)) DecodeSection(n, cfg.security);
    if (auto n = root["logging"]; Given(n)) DecodeSection(n, cfg.logging);
    DecodeShared(root["network"], cfg.network);
    DecodeShared(root["collection"], cfg.collection);
    DecodeShared(root["delivery"], cfg.delivery);
    DecodeShared(root["process_collection"], cfg.process_collection);
    DecodeShared(root["zfs"], cfg.zfs);
    DecodeShared(root["aix"], cfg.aix);
    DecodeShared(root["ps"], cfg.ps);
  } catch (const DecodeError& e) {
    return Fail(e.text);
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return Fail("yaml: " + e.msg);
    return Fail(fmt::format("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1,
                            e.msg));
  } catch (const std::exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  }
  return cfg;
}

}  // namespace vestro
