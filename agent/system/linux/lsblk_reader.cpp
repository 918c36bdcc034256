/*
 * Rebuilds the device tree of lsblk in memory from facts already collected, and derives from it
 * the same records the text parsers give. ListBlockDevices builds a Tree for one call: it indexes
 * the entries, creates nodes on demand, links partitions and holders as children, and walks the
 * result depth first into rows. The Read functions then filter and normalise those rows. Nodes and
 * indexes point into the BlockDeviceFacts, so the facts must stay alive and unchanged while the
 * tree is in use.
 */
#include "agent/system/linux/lsblk_reader.h"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include "agent/utils/numbers.h"
#include "agent/utils/strings.h"

namespace vestro {
namespace {

constexpr unsigned kRamDiskMajor = 1;
constexpr unsigned kLoopMajor = 7;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsPrintableAscii(unsigned char c) { return c >= 0x20 && c < 0x7f; }
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// A sysfs string attribute as lsblk reads it: one trailing newline removed;
// empty counts as unreadable; the text ends at a NUL byte.
std::optional<std::string> AttributeString(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view v(*text);
  // Cut at the NUL before looking for the newline: in "abc\n" followed by a NUL and more bytes,
  // the newline becomes the last character only after the cut.
  v = v.substr(0, v.find('\0'));
  if (!v.empty() && v.back() == '\n') v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

// The leading decimal number of a file, as scanf("%d"/"%lu") reads it:
// white space, an optional sign, digits. Nothing without digits.
std::optional<uint64_t> LeadingNumber(std::string_view text, bool* negative = nullptr) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  bool minus = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) minus = text[i++] == '-';
  // A sign without a digit after it counts as no number at all.
  if (i >= text.size() || !IsDigit(text[i])) return std::nullopt;
  uint64_t value = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');  // wraps on garbage
  }
  if (negative) *negative = minus;
  // A negative number comes back in two's complement, so "-1" gives 18446744073709551615; a caller
  // that must tell the two apart passes `negative`.
  return minus ? uint64_t{0} - value : value;
}

// glibc's makedev(): the order lsblk sorts devices in.
uint64_t MakeDev(DevNumber d) {
  const uint64_t major = d.major;
  const uint64_t minor = d.minor;
  // The low 12 bits of the major sit above the low 8 bits of the minor, and the remaining bits go
  // higher. So 8:1 gives 2049 and 253:0 gives 64768, but 8:256 gives 1050624 and sorts after
  // 253:0, unlike a plain comparison of major and minor.
  return ((major & 0x00000fffu) << 8) | ((major & 0xfffff000u) << 32) | (minor & 0x000000ffu) |
         ((minor & 0xffffff00u) << 12);
}

// Kernel names write "/" as "!" in sysfs.
std::string DevName(std::string_view sys_name) {
  std::string name(sys_name);
  // For example "cciss!c0d0" becomes "cciss/c0d0", which fits behind "/dev/".
  std::replace(name.begin(), name.end(), '!', '/');
  return name;
}

// Undoes the octal escapes ("\040") of the mount and swap tables.
std::string Unmangle(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // The first digit stops at 3 so that the value fits in one byte (\377 is 255). A backslash
    // without three such digits behind it is copied as it stands.
    const bool octal = text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' &&
                       text[i + 1] <= '3' && text[i + 2] >= '0' && text[i + 2] <= '7' &&
                       text[i + 3] >= '0' && text[i + 3] <= '7';
    if (octal) {
      // For "\040" this is 0 << 6 | 4 << 3 | 0 = 32, a blank.
      out.push_back(static_cast<char>(((text[i + 1] - '0') << 6) | ((text[i + 2] - '0') << 3) |
                                      (text[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Paths equal but for one trailing "/".
bool SamePath(std::string_view a, std::string_view b) {
  // An empty path matches nothing, not even another empty one; otherwise entries without a source
  // would match each other.
  if (a.empty() || b.empty()) return false;
  // The size test keeps the root path "/" from shrinking to nothing.
  if (a.size() > 1 && a.back() == '/') a.remove_suffix(1);
  if (b.size() > 1 && b.back() == '/') b.remove_suffix(1);
  return a == b;
}

struct MountEntry {
  DevNumber devno;
  std::string root;
  std::string target;
  std::string source;
  bool swap = false;  // an entry of /proc/swaps
};

// The lines of a mountinfo text that parse, in order; others are skipped
// as libmount skips them.
std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> entries;
  for (std::string_view line : Split(text, '\n')) {
    std::vector<std::string_view> f = Fields(line);
    // Six fixed fields (id, parent, major:minor, root, target, options) come before the separator
    // "-".
    if (f.size() < 7) continue;
    size_t colon = f[2].find(':');
    if (colon == std::string_view::npos) continue;
    auto major = ParseUint64(f[2].substr(0, colon));
    auto minor = ParseUint64(f[2].substr(colon + 1));
    // The numbers must fit the unsigned fields of DevNumber, or the casts below would cut them
    // down to some other device.
    if (!major || !minor || *major > 0xffffffffu || *minor > 0xffffffffu) continue;
    // A varying number of optional fields stands between the options and "-", so the separator has
    // to be searched for, from index 6 on.
    size_t sep = 6;
    while (sep < f.size() && f[sep] != "-") ++sep;
    if (sep + 1 >= f.size()) continue;  // no file system type
    MountEntry e;
    e.devno = {static_cast<unsigned>(*major), static_cast<unsigned>(*minor)};
    e.root = Unmangle(f[3]);
    e.target = Unmangle(f[4]);
    // The source is two fields after the separator, behind the file system type. A line without it
    // is kept, since it can still match by device number.
    if (sep + 2 < f.size()) e.source = Unmangle(f[sep + 2]);
    entries.push_back(std::move(e));
  }
  return entries;
}

// Swap entries carry a source and no device number, so FileSystems finds them by path. "Filename"
// marks the header line of the table.
std::vector<MountEntry> ParseSwaps(std::string_view text) {
  std::vector<MountEntry> entries;
  for (std::string_view line : Split(text, '\n')) {
    std::vector<std::string_view> f = Fields(line);
    if (f.empty() || f[0] == "Filename") continue;
    MountEntry e;
    e.source = Unmangle(f[0]);
    e.swap = true;
    entries.push_back(std::move(e));
  }
  return entries;
}

// The value of an "E:KEY=VALUE" line of a udev record.
std::optional<std::string> UdevProperty(std::string_view record, std::string_view key) {
  for (std::string_view line : Split(record, '\n')) {
    if (!line.starts_with("E:")) continue;
    line.remove_prefix(2);
    // The "=" right behind the key is required, so asking for ID_WWN does not pick up
    // ID_WWN_WITH_EXTENSION.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      return std::string(line.substr(key.size() + 1));
    }
  }
  return std::nullopt;
}

// Maps a SCSI peripheral device type to the word lsblk prints; nullptr lets the caller fall back
// to "disk".
const char* ScsiTypeName(int64_t type) {
  switch (type) {
    case 0x00: return "disk";
    case 0x01: return "tape";
    case 0x02: return "printer";
    case 0x03: return "processor";
    case 0x04: return "worm";
    case 0x05: return "rom";
    case 0x06: return "scanner";
    case 0x07: return "mo-disk";
    case 0x08: return "changer";
    case 0x09: return "comm";
    case 0x0c: return "raid";
    case 0x0d: return "enclosure";
    case 0x0e: return "rbc";
    case 0x11: return "osd";
    case 0x7f: return "no-lun";
    default: return nullptr;
  }
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// One device of the tree: a whole device or a partition.
struct Node {
  // Points into the facts; the node does not own it.
  const SysBlockEntry* entry = nullptr;
  const Node* wholedisk = nullptr;  // set for a partition
  DevNumber devno;
  uint64_t size = 0;
  std::optional<std::string> dm_name;
  std::string filename;  // the device node lsblk matches mount sources with
  // Not owned: nodes_ holds the nodes. One node can be the child of several parents, as with a
  // RAID array over two disks.
  std::vector<Node*> children;
  bool expanded = false;
};

// Builds and prints one device tree. Rows creates and links the nodes first, then parses the mount
// and swap tables, and emits last, because Row looks up the mount points while emitting.
class Tree {
 public:
  Tree(const BlockDeviceFacts& facts, bool nodeps) : facts_(facts), nodeps_(nodeps) {
    for (const SysBlockEntry& e : facts.devices) {
      wholes_.emplace(e.name, &e);
      // A holder is known by its bare kernel name, so this index leads from a partition name back
      // to its disk as well as to its own entry.
      for (const SysBlockEntry& p : e.partitions) parts_.emplace(p.name, std::make_pair(&e, &p));
    }
  }

  std::vector<LsblkRow> Rows() {
    std::vector<Node*> roots;
    for (const SysBlockEntry& e : facts_.devices) {
      Node* dev = Whole(e.name);
      if (!dev || dev->devno.major == kRamDiskMajor) continue;
      // Such a device is reached through the holders of the devices below it; taking it as a root
      // too would list it once more at depth 0.
      if (dev->entry->slaves > 0) continue;  // in the middle of a stack
      if (std::find(roots.begin(), roots.end(), dev) != roots.end()) continue;
      roots.push_back(dev);
      Expand(dev, true);
    }
    SortByDevno(roots);
    // FileSystems hands out pointers into these two vectors, so they must not change once Emit has
    // started.
    mounts_ = ParseMountInfo(facts_.mountinfo);
    swaps_ = ParseSwaps(facts_.swaps);
    std::vector<LsblkRow> rows;
    std::vector<const Node*> path;
    for (Node* root : roots) Emit(root, rows, path);
    return rows;
  }

 private:
  static void SortByDevno(std::vector<Node*>& nodes) {
    // The sort is stable, so devices with equal numbers keep the order in which they were found.
    std::stable_sort(nodes.begin(), nodes.end(), [](const Node* a, const Node* b) {
      return MakeDev(a->devno) < MakeDev(b->devno);
    });
  }

  // The device named `name` (a whole device, or a partition of `disk`);
  // nullptr when lsblk would leave it out.
  Node* Get(const std::string& name, const SysBlockEntry* entry, const Node* disk) {
    // One node for each key keeps the tree shared: a second parent gets the node that exists, with
    // its children already linked.
    if (auto it = nodes_.find(name); it != nodes_.end()) return it->second.get();
    // A device that was rejected once stays rejected, without another attempt for each holder that
    // names it.
    if (failed_.contains(name)) return nullptr;
    auto node = Initialize(*entry, disk);
    if (!node) {
      failed_.insert(name);
      return nullptr;
    }
    return nodes_.emplace(name, std::move(node)).first->second.get();
  }

  Node* Whole(const std::string& name) {
    auto it = wholes_.find(name);
    return it == wholes_.end() ? nullptr : Get(name, it->second, nullptr);
  }

  // Creates a node from raw attributes, or returns nullptr for a device lsblk leaves out. It links
  // no children; that is the work of Expand.
  std::unique_ptr<Node> Initialize(const SysBlockEntry& e, const Node* disk) {
    // Only whole devices are tested for the hidden flag; a missing or unreadable flag counts as
    // visible.
    if (!disk && e.hidden && LeadingNumber(*e.hidden).value_or(0) != 0) return nullptr;
    auto node = std::make_unique<Node>();
    node->entry = &e;
    node->wholedisk = disk;
    const bool dm = IsDeviceMapperName(e.name);
    if (dm) {
      std::optional<std::string> mapper = e.dm_name ? DmMapperName(*e.dm_name) : std::nullopt;
      // A device-mapper device needs both a usable name and its node under /dev/mapper; without
      // either it is left out, along with anything reachable only through it.
      if (!mapper || !e.mapper_node) return nullptr;
      node->filename = "/dev/mapper/" + *mapper;
    } else {
      node->filename = "/dev/" + DevName(e.name);
    }
    auto devno = e.dev ? ParseDevNumber(*e.dev) : std::nullopt;
    // 0:0 stands for "no device", so it is treated like an unreadable number.
    if (!devno || (devno->major == 0 && devno->minor == 0)) return nullptr;
    node->devno = *devno;
    bool negative = false;
    auto sectors = e.size ? LeadingNumber(*e.size, &negative) : std::nullopt;
    // sysfs counts in sectors of 512 bytes whatever the device uses: 2097152 sectors << 9 is
    // 1073741824 bytes. An unreadable size becomes 0.
    node->size = sectors ? *sectors << 9 : 0;
    // A loop device of size 0 stays if it has a backing file, since that file may simply be empty.
    if (node->size == 0 && node->devno.major == kLoopMajor &&
        !AttributeString(e.loop_backing_file)) {
      return nullptr;  // an unbound loop device
    }
    if (dm) {
      node->dm_name = AttributeString(e.dm_name);
      if (!node->dm_name) return nullptr;
    }
    return node;
  }

  // Partitions and holders of `dev`, as lsblk reads its dependencies.
  void Expand(Node* dev, bool with_partitions) {
    // Without dependencies the roots get no children, so Rows lists just them, at depth 0.
    if (nodeps_) return;
    if (with_partitions && !dev->wholedisk) {
      for (const SysBlockEntry& p : dev->entry->partitions) {
        Node* part = Get(dev->entry->name + "/" + p.name, &p, dev);
        // Recursion goes on only across a link that was new. This makes it end even if holders
        // form a ring, as there are finitely many links to add.
        if (part && AddChild(dev, part)) Expand(part, false);
      }
    }
    for (const std::string& holder : dev->entry->holders) {
      Node* dep = nullptr;
      if (wholes_.contains(holder)) {
        dep = Whole(holder);
        if (dep && AddChild(dev, dep)) Expand(dep, true);
      } else if (auto it = parts_.find(holder); it != parts_.end()) {
        Node* disk = Whole(it->second.first->name);
        // The partition is left out when its disk was rejected, because its node needs the disk as
        // `wholedisk`.
        if (!disk) continue;
        // The key has the same "<disk>/<partition>" form as in the partition loop above, so both
        // ways lead to the same node.
        dep = Get(disk->entry->name + "/" + holder, it->second.second, disk);
        if (dep && AddChild(dev, dep)) Expand(dep, true);
      }
    }
  }

  static bool AddChild(Node* parent, Node* child) {
    if (std::find(parent->children.begin(), parent->children.end(), child) !=
        parent->children.end()) {
      return false;
    }
    parent->children.push_back(child);
    return true;
  }

  // Writes the node and then its subtree. `path` holds the ancestors, so its size is the depth,
  // and it is back in its old state on return. A node with two parents is written below both of
  // them.
  void Emit(Node* node, std::vector<LsblkRow>& rows, std::vector<const Node*>& path) {
    rows.push_back(Row(*node, static_cast<int>(path.size())));
    path.push_back(node);
    std::vector<Node*> children = node->children;
    SortByDevno(children);
    for (Node* child : children) {
      // Only ancestors are skipped, not nodes written elsewhere: a device may repeat in separate
      // branches but must not contain itself.
      if (std::find(path.begin(), path.end(), child) != path.end()) continue;  // a loop
      Emit(child, rows, path);
    }
    path.pop_back();
  }

  std::string Type(const Node& node) const {
    const SysBlockEntry& e = *node.entry;
    // This comes before the name tests, so a partition of a loop or md device is "part" and not
    // "loop" or "md".
    if (node.wholedisk) return "part";
    std::string type;
    if (IsDeviceMapperName(e.name)) {
      if (auto uuid = AttributeString(e.dm_uuid)) {
        // The text before the first "-" names the subsystem: "LVM-abc" gives "LVM", lower-cased at
        // the end to "lvm". Without a "-" the whole text is taken.
        type = uuid->substr(0, uuid->find('-'));
        // kpartx-style uuids carry the partition number, as in "part1-mpath-x"; cutting to four
        // characters turns "part1" into "part".
        if (type.size() >= 4 && AsciiLower(type.substr(0, 4)) == "part") type.resize(4);
      } else {
        type = "dm";
      }
    } else if (IsLoopName(e.name)) {
      type = "loop";
    } else if (IsMdName(e.name)) {
      // The RAID level, such as "raid1", serves as the type when it can be read.
      type = AttributeString(e.md_level).value_or("md");
    } else {
      const char* name = nullptr;
      bool negative = false;
      if (auto t = e.scsi_type ? LeadingNumber(*e.scsi_type, &negative) : std::nullopt) {
        name = ScsiTypeName(static_cast<int64_t>(*t));
      }
      type = name ? name : "disk";
    }
    return AsciiLower(std::move(type));
  }

  // The mount and swap entries of the device, last mounted first.
  std::vector<const MountEntry*> FileSystems(const Node& node) const {
    std::vector<const MountEntry*> found;
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
      // The source is compared as well because some file systems, btrfs among them, report a
      // device number of their own in mountinfo.
      if (it->devno == node.devno || SamePath(it->source, node.filename)) found.push_back(&*it);
    }
    // Swap is looked at only when no mount matched, so a mounted device does not show "[SWAP]".
    if (!found.empty()) return found;
    // The swap table and then the mount table by source path; a node of
    // /dev/mapper is also known by its real name /dev/dm-N.
    const std::string canonical = "/dev/" + DevName(node.entry->name);
    auto by_source = [&](const std::vector<MountEntry>& table) -> const MountEntry* {
      // Searching from the end makes the latest entry win. The device path is tried over the whole
      // table before the real name.
      for (auto it = table.rbegin(); it != table.rend(); ++it) {
        if (SamePath(it->source, node.filename)) return &*it;
      }
      for (auto it = table.rbegin(); it != table.rend(); ++it) {
        if (SamePath(it->source, canonical)) return &*it;
      }
      return nullptr;
    };
    if (const MountEntry* swap = by_source(swaps_)) {
      found.push_back(swap);
    } else if (const MountEntry* mount = by_source(mounts_)) {
      found.push_back(mount);
    }
    return found;
  }

  // A swap entry has no mount target, so lsblk's marker takes its place.
  static std::string Target(const MountEntry& e) { return e.swap ? "[SWAP]" : e.target; }

  LsblkRow Row(const Node& node, int depth) const {
    LsblkRow row;
    row.kname = DevName(node.entry->name);
    // A mapped device shows its mapper name here while `kname` stays "dm-N"; for other devices the
    // two are equal.
    row.name = node.dm_name ? *node.dm_name : row.kname;
    row.type = Type(node);
    row.devno = node.devno;
    row.size = node.size;
    row.depth = depth;
    std::vector<const MountEntry*> fss = FileSystems(node);
    if (!fss.empty()) {
      const MountEntry* best = fss.front();
      // A root other than "/" means that just a subtree is mounted, as with a bind mount or a
      // subvolume. If /srv was bound to /data after the device itself was mounted on /mnt, the
      // newest entry is /data, but /mnt is chosen. When no entry covers the whole file system, the
      // newest one stays.
      if (!best->swap && best->root != "/") {
        for (size_t i = 1; i < fss.size(); ++i) {
          if (fss[i]->swap || fss[i]->root == "/") {
            best = fss[i];
            break;
          }
        }
      }
      row.mountpoint = Target(*best);
      // Unlike the single mount point, this list keeps the newest-first order of FileSystems.
      for (const MountEntry* fs : fss) row.mountpoints.push_back(Target(*fs));
    }
    if (node.entry->udev) {
      auto wwn = UdevProperty(*node.entry->udev, "ID_WWN_WITH_EXTENSION");
      // The longer form is preferred because the vendor extension can tell apart units that share
      // the same ID_WWN.
      if (!wwn) wwn = UdevProperty(*node.entry->udev, "ID_WWN");
      row.wwn = wwn.value_or("");
    }
    return row;
  }

  // A reference, not a copy: the facts must outlive the tree.
  const BlockDeviceFacts& facts_;
  const bool nodeps_;
  std::map<std::string, const SysBlockEntry*, std::less<>> wholes_;
  std::map<std::string, std::pair<const SysBlockEntry*, const SysBlockEntry*>, std::less<>> parts_;
  // Keyed by kernel name; partitions by "<disk>/<partition>".
  std::map<std::string, std::unique_ptr<Node>, std::less<>> nodes_;
  std::set<std::string, std::less<>> failed_;
  std::vector<MountEntry> mounts_;
  std::vector<MountEntry> swaps_;
};

// `name` is `prefix` followed by a decimal number (as the disks parser
// decides it).
bool IsNumbered(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return false;
  return ParseInt64(name.substr(prefix.size())).has_value();
}

}  // namespace

bool IsDeviceMapperName(std::string_view name) { return name.starts_with("dm-"); }
bool IsLoopName(std::string_view name) { return name.starts_with("loop"); }
bool IsMdName(std::string_view name) { return name.starts_with("md"); }

bool IsPartitionName(std::string_view parent, std::string_view entry) {
  if (parent.empty() || entry.size() <= parent.size() || !entry.starts_with(parent)) return false;
  std::string_view rest = entry.substr(parent.size());
  // Accepts "sda1" for "sda" and "nvme0n1p2" for "nvme0n1", and rejects "sdaa" for "sda", which is
  // another disk.
  return IsDigit(rest[0]) || (rest[0] == 'p' && rest.size() > 1 && IsDigit(rest[1]));
}

std::optional<std::string> DmMapperName(std::string_view dm_name_text) {
  // fgets() of the first line, then its last character dropped.
  std::string_view line = dm_name_text.substr(0, dm_name_text.find('\0'));
  // The newline is kept in the cut so that it is the character dropped below: "vg0-root\n" gives
  // "vg0-root".
  if (size_t nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl + 1);
  if (line.size() <= 1) return std::nullopt;
  return std::string(line.substr(0, line.size() - 1));
}

std::optional<DevNumber> ParseDevNumber(std::string_view text) {
  // scanf("%d:%d"): blanks, digits, the colon right after them, blanks,
  // digits.
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view head = text.substr(0, colon);
  while (!head.empty() && IsSpace(head.front())) head.remove_prefix(1);
  // Checking the head for digits alone rejects a sign, or a blank before the colon, which
  // LeadingNumber would let through.
  if (head.empty() || !std::all_of(head.begin(), head.end(), IsDigit)) return std::nullopt;
  auto major = LeadingNumber(head);
  // Text after the digits is ignored, so the trailing newline of "8:16\n" does no harm.
  auto minor = LeadingNumber(text.substr(colon + 1));
  if (!major || !minor) return std::nullopt;
  return DevNumber{static_cast<unsigned>(*major), static_cast<unsigned>(*minor)};
}

std::vector<LsblkRow> ListBlockDevices(const BlockDeviceFacts& facts, bool nodeps) {
  return Tree(facts, nodeps).Rows();
}

// Writes a value so that it can stand between quotes in the pairs form: a"b becomes a\x22b.
// Escaping the backslash itself keeps a literal \x22 in a name apart from an escaped quote.
std::string LsblkPairValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == '`' || c == '$' || !IsPrintableAscii(c)) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string LsblkCellValue(std::string_view value, bool newline_safe) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (newline_safe && c == '\n') {
      // With `newline_safe` a newline stays as it is, for a cell that spans several lines.
      out.push_back('\n');
    } else if ((c == '\\' && i + 1 < value.size() && value[i + 1] == 'x') || IsControl(c) ||
               !IsPrintableAscii(c)) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    } else {
      out.push_back(value[i]);
    }
  }
  return out;
}

// Reads the full tree, since volumes sit below disks and partitions. A volume that spans two disks
// is emitted below both, so its kname can occur twice in the result.
Result<std::vector<LsblkLvmDevice>> ReadLsblkLvmDevices(const BlockDeviceFacts& facts) {
  std::vector<LsblkRow> rows = ListBlockDevices(facts, false);
  // Fails with the text parser's message when no device is listed at all; devices without an LVM
  // volume among them give an empty list.
  if (rows.empty()) return Fail("no output from lsblk command");
  std::vector<LsblkLvmDevice> devices;
  for (const LsblkRow& row : rows) {
    std::string kname = ToValidUtf8(row.kname);
    if (ToValidUtf8(row.type) != "lvm" || kname.empty()) continue;
    devices.push_back({std::move(kname), ToValidUtf8(row.mountpoint)});
  }
  return devices;
}

std::vector<LsblkWwnDisk> ReadLsblkWwnDisks(const BlockDeviceFacts& facts) {
  std::vector<LsblkWwnDisk> disks;
  for (const LsblkRow& row : ListBlockDevices(facts, false)) {
    std::string kname = ToValidUtf8(row.kname);
    if (ToValidUtf8(row.type) != "disk" || kname.empty()) continue;
    LsblkWwnDisk disk;
    disk.kname = std::move(kname);
    // Same order as in the text parser: lower case first, then the prefix, and "-" only after
    // that, so a bare "0x" also ends as "-".
    disk.wwn = ToLower(ToValidUtf8(row.wwn));
    if (disk.wwn.starts_with("0x")) disk.wwn.erase(0, 2);
    if (disk.wwn.empty()) disk.wwn = "-";
    disk.filesystem = row.mountpoint.empty() ? "-" : ToValidUtf8(row.mountpoint);
    disks.push_back(std::move(disk));
  }
  return disks;
}

std::vector<LsblkDisk> ReadLsblkDisks(const BlockDeviceFacts& facts,
                                      const std::set<std::string, std::less<>>& members) {
  std::vector<LsblkDisk> disks;
  // Without dependencies each row is one root device, so `i` equals the line number the command's
  // table would give.
  std::vector<LsblkRow> rows = ListBlockDevices(facts, true);
  for (size_t i = 0; i < rows.size(); ++i) {
    std::string name = ToValidUtf8(rows[i].name);
    if (IsNumbered(name, "zd") || IsNumbered(name, "sr")) continue;
    if (members.contains(name)) continue;
    // The index is taken before filtering, so gaps in it are normal and callers must not use it as
    // a position in the result.
    disks.push_back({i, std::move(name), rows[i].size});
  }
  return disks;
}

// Formats the numbers as the MAJ:MIN column does, for example "8:0", from the root devices only.
std::set<std::string> ReadPhysicalDisks(const BlockDeviceFacts& facts) {
  std::set<std::string> disks;
  for (const LsblkRow& row : ListBlockDevices(facts, true)) {
    disks.insert(std::to_string(row.devno.major) + ":" + std::to_string(row.devno.minor));
  }
  return disks;
}

}  // namespace vestro
