// One server's spool directory: segment files of checksummed records and
// the done file naming those no longer needed (the layout, lifecycle and
// faults are described in spool.h).
//
// Every file is read whole (a segment holds about kSegmentBytes) and checked
// record by record; nothing read from a file is trusted before its length
// and checksum are. Writes go through pwrite at the known end of the file,
// so a failed write can be cut back with ftruncate.
#include "agent/delivery/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "agent/delivery/record_file.h"
#include "agent/utils/crc32c.h"

namespace vestro {
namespace {

constexpr std::string_view kHeader{"VSPOOL1\n", 8};
// kind, seq, created, count, target length.
constexpr size_t kFixedPayload = 1 + 8 + 8 + 4 + 2;
constexpr size_t kMaxTarget = 0xffff;
constexpr std::string_view kSegmentPrefix = "seg-";
constexpr std::string_view kSegmentSuffix = ".spool";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::string_view kDoneHeader{"VSDONE1\n", 8};
constexpr std::string_view kDoneName = "done";
constexpr size_t kDoneEntry = 16;  // u64 seq, u32 record checksum, u32 entry checksum
// The part of an address kept in a directory name (names stop at 255 bytes).
constexpr size_t kMaxKeyAddress = 200;

// Appends the record of `call` (length, checksum, payload) to `out`;
// returns the checksum.
uint32_t EncodeRecord(const OutboundCall& call, std::string& out) {
  const size_t target = std::min(call.target.size(), kMaxTarget);
  std::string payload;
  payload.reserve(kFixedPayload + target + call.request.size());
  PutLe(payload, static_cast<uint8_t>(call.kind), 1);
  PutLe(payload, call.seq, 8);
  PutLe(payload, static_cast<uint64_t>(call.created_unix_ms), 8);
  PutLe(payload, call.count, 4);
  PutLe(payload, target, 2);
  payload.append(call.target, 0, target);
  payload.append(call.request);
  return AppendRecord(payload, out);
}

// Appends the done file's entry naming the record `seq` of checksum `crc`.
void EncodeDoneEntry(uint64_t seq, uint32_t crc, std::string& out) {
  std::string entry;
  PutLe(entry, seq, 8);
  PutLe(entry, crc, 4);
  PutLe(entry, Crc32c(entry), 4);
  out.append(entry);
}

// False when the fields of a payload whose checksum is right are wrong.
bool DecodePayload(const unsigned char* p, size_t size, OutboundCall& call) {
  // Must come first: it makes the fixed fields readable and keeps `size - kFixedPayload` below
  // from wrapping around.
  if (size < kFixedPayload) return false;
  const auto kind = static_cast<uint8_t>(p[0]);
  if (!IsCallKind(kind)) return false;
  const size_t target = GetLe(p + 21, 2);
  if (target > size - kFixedPayload) return false;
  call.kind = static_cast<CallKind>(kind);
  call.seq = GetLe(p + 1, 8);
  call.created_unix_ms = static_cast<int64_t>(GetLe(p + 9, 8));
  call.count = static_cast<uint32_t>(GetLe(p + 17, 4));
  const char* text = reinterpret_cast<const char*>(p + kFixedPayload);
  call.target.assign(text, target);
  call.request.assign(text + target, size - kFixedPayload - target);
  return true;
}

struct Record {
  size_t offset = 0;  // of the length field
  size_t size = 0;    // prefix and payload
  uint32_t crc = 0;   // of the payload
  OutboundCall call;
};

struct Scan {
  bool header = false;      // the file starts with kHeader
  bool header_cut = false;  // the file is a non-empty part of kHeader
  std::vector<Record> records;
  size_t corrupt = 0;
  std::optional<size_t> cut_at;  // where a torn tail starts
};

Scan ScanSegment(std::string_view content) {
  RecordScan records = ScanRecords(content, kHeader);
  Scan scan;
  scan.header = records.header;
  scan.header_cut = records.header_cut;
  scan.corrupt = records.corrupt;
  scan.cut_at = records.cut_at;
  for (const RecordView& view : records.records) {
    Record record;
    record.offset = view.offset;
    record.size = view.record.size();
    record.crc = view.crc;
    if (!DecodePayload(reinterpret_cast<const unsigned char*>(view.payload.data()),
                       view.payload.size(), record.call)) {
      ++scan.corrupt;
      continue;
    }
    scan.records.push_back(std::move(record));
  }
  return scan;
}

struct DoneScan {
  bool header = false;      // the file starts with kDoneHeader
  bool header_cut = false;  // the file is a non-empty part of kDoneHeader
  std::vector<std::pair<uint64_t, uint32_t>> entries;  // seq, record checksum; in file order
  size_t corrupt = 0;
  std::optional<size_t> cut_at;  // where a torn last entry starts
};

DoneScan ScanDone(std::string_view content) {
  DoneScan scan;
  if (content.size() < kDoneHeader.size()) {
    scan.header_cut = !content.empty() && kDoneHeader.starts_with(content);
    return scan;
  }
  if (content.substr(0, kDoneHeader.size()) != kDoneHeader) return scan;
  scan.header = true;
  const auto* bytes = reinterpret_cast<const unsigned char*>(content.data());
  size_t pos = kDoneHeader.size();
  for (; content.size() - pos >= kDoneEntry; pos += kDoneEntry) {
    const unsigned char* entry = bytes + pos;
    if (Crc32c(entry, 12) != static_cast<uint32_t>(GetLe(entry + 12, 4))) {
      ++scan.corrupt;
      continue;
    }
    scan.entries.emplace_back(GetLe(entry, 8), static_cast<uint32_t>(GetLe(entry + 8, 4)));
  }
  if (pos < content.size()) scan.cut_at = pos;
  return scan;
}

// Cuts the file at `path` to `length` and syncs it; 0 or the errno.
int CutTo(const std::string& path, uint64_t length) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = ftruncate(fd, static_cast<off_t>(length)) == 0 ? 0 : errno;
  if (error == 0) error = SyncData(fd);
  close(fd);
  return error;
}

bool ParseSegmentName(std::string_view name, uint64_t& first) {
  return ParseHexName(name, kSegmentPrefix, kSegmentSuffix, first);
}

std::string SegmentName(uint64_t first) { return HexName(kSegmentPrefix, first, kSegmentSuffix); }

struct Listing {
  std::vector<std::pair<uint64_t, std::string>> segments;  // by file name
  std::vector<std::string> temporaries;                    // left by an interrupted rewrite
  bool done = false;                                       // there is a done file
};

Listing ListDir(const std::string& dir) {
  Listing listing;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return listing;
  while (const dirent* entry = readdir(d)) {
    const std::string_view name = entry->d_name;
    uint64_t first = 0;
    if (ParseSegmentName(name, first)) {
      listing.segments.emplace_back(first, std::string(name));
    } else if (name == kDoneName) {
      listing.done = true;
    } else if (name.ends_with(kTempSuffix)) {
      const std::string_view base = name.substr(0, name.size() - kTempSuffix.size());
      if (base == kDoneName || ParseSegmentName(base, first))
        listing.temporaries.emplace_back(name);
    }
  }
  closedir(d);
  std::sort(listing.segments.begin(), listing.segments.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
  return listing;
}

// Writes `data` to `path + ".tmp"`, syncs it and renames it over `path`.
// Returns the new length.
Result<uint64_t> WriteReplacement(const std::string& path, const std::string& data) {
  const std::string temp = path + std::string(kTempSuffix);
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail("create " + temp + ": " + ErrnoText(errno));
  int error = WriteAt(fd, data, 0);
  std::string what = "write ";
  if (error == 0) {
    error = SyncData(fd);
    what = "sync ";
  }
  close(fd);
  if (error == 0 && rename(temp.c_str(), path.c_str()) != 0) {
    error = errno;
    what = "rename " + temp + " to ";
    unlink(temp.c_str());
    return Fail(what + path + ": " + ErrnoText(error));
  }
  if (error != 0) {
    unlink(temp.c_str());
    return Fail(what + temp + ": " + ErrnoText(error));
  }
  return data.size();
}

// `header + the kept records of content`.
std::string KeptRecords(std::string_view content, const std::vector<const Record*>& keep) {
  std::string data(kHeader);
  for (const Record* record : keep) data.append(content.substr(record->offset, record->size));
  return data;
}

// The valid entries of the done file in `dir` (none when it is missing,
// unreadable or not a done file).
std::set<std::pair<uint64_t, uint32_t>> ReadDoneEntries(const std::string& dir) {
  auto content = ReadWhole(dir + "/" + std::string(kDoneName));
  if (!content) return {};
  const DoneScan scan = ScanDone(*content);
  return {scan.entries.begin(), scan.entries.end()};
}

}  // namespace

std::string Spool::ServerKey(const std::string& address) {
  std::string key;
  // Only the readable part is limited. With '-' and 8 hex digits the name has at most 209 bytes,
  // and the hash below still tells apart most long addresses that share their first 200.
  for (char c : address.substr(0, kMaxKeyAddress)) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-';
    key.push_back(plain ? c : '_');
  }
  // FNV-1a: stable across builds and hosts, unlike std::hash.
  uint32_t hash = 2166136261u;
  for (char c : address) {
    // The cast keeps bytes above 127 from being sign-extended where char is signed, which would
    // change the hash, and so the directory, between platforms.
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return key + fmt::format("-{:08x}", hash);
}

Spool::Spool(std::string dir, int lock_fd, Logger logger)
    : dir_(std::move(dir)), lock_fd_(lock_fd), logger_(std::move(logger)) {}

Spool::~Spool() {
  CloseAppend();
  // Closing the descriptor releases the flock. The lock file itself stays in the directory for the
  // next Open.
  if (lock_fd_ >= 0) close(lock_fd_);
}

Result<std::unique_ptr<Spool>> Spool::Open(const std::string& root, const std::string& address,
                                           Logger logger) {
  if (auto made = MakeDirs(root); !made) return Fail(made.error());
  const std::string dir = root + "/" + ServerKey(address);
  if (auto made = MakeDir(dir); !made) return Fail(made.error());
  auto lock = LockDirectory(dir, "spool");
  if (!lock) return Fail(lock.error());
  return std::unique_ptr<Spool>(new Spool(dir, *lock, std::move(logger)));
}

std::vector<OutboundCall> Spool::Peek(const std::string& root, const std::string& address) {
  const std::string dir = root + "/" + ServerKey(address);
  const auto done = ReadDoneEntries(dir);
  std::map<uint64_t, OutboundCall> calls;
  for (const auto& [first, name] : ListDir(dir).segments) {
    auto content = ReadWhole(dir + "/" + name);
    if (!content) continue;
    for (Record& record : ScanSegment(*content).records) {
      if (done.contains({record.call.seq, record.crc})) continue;
      calls.try_emplace(record.call.seq, std::move(record.call));
    }
  }
  std::vector<OutboundCall> out;
  out.reserve(calls.size());
  for (auto& [seq, call] : calls) out.push_back(std::move(call));
  return out;
}

std::vector<OutboundCall> Spool::Load() {
  CloseAppend();
  segments_.clear();
  segment_of_.clear();
  marked_.clear();
  pending_.clear();
  done_bytes_ = 0;
  prune_ = false;
  const Listing listing = ListDir(dir_);
  bool removed_any = false;
  for (const std::string& name : listing.temporaries) {
    removed_any |= unlink((dir_ + "/" + name).c_str()) == 0;
  }

  // The done file first: the records it names are not loaded.
  const std::string done_path = DonePath();
  std::set<MarkKey> named;
  size_t done_entries = 0;   // its good entries
  bool done_faulty = false;  // to be rewritten, or replaced
  if (listing.done) {
    auto content = ReadWhole(done_path);
    if (!content) {
      logger_.Warn("Spool file %s cannot be read (%s); it is replaced", done_path,
                   content.error().what());
      done_faulty = true;
    } else if (DoneScan scan = ScanDone(*content); !scan.header) {
      if (content->empty()) {
        logger_.Warn("Spool file %s is empty; removed", done_path);
      } else if (scan.header_cut) {
        logger_.Warn("Spool file %s is cut short inside its header; removed", done_path);
      } else {
        logger_.Warn("Spool file %s is not a spool done file; removed", done_path);
      }
      removed_any |= unlink(done_path.c_str()) == 0;
    } else {
      named.insert(scan.entries.begin(), scan.entries.end());
      done_entries = scan.entries.size();
      done_bytes_ = content->size();
      if (scan.corrupt > 0) {
        logger_.Warn(
            "Spool file %s: %s", done_path,
            Plural(scan.corrupt, "corrupt entry", "corrupt entries") + " skipped" +
                (scan.cut_at ? fmt::format("; cut short at byte {}, the rest skipped", *scan.cut_at)
                             : std::string()));
        done_faulty = true;
      } else if (scan.cut_at) {
        logger_.Warn("Spool file %s is cut short at byte %d; the rest is skipped", done_path,
                     *scan.cut_at);
      }
      if (scan.cut_at) {
        // Entries are appended at the end: the torn one must go first.
        if (const int error = CutTo(done_path, *scan.cut_at); error == 0) {
          done_bytes_ = *scan.cut_at;
        } else {
          logger_.Warn("Spool file %s could not be cut back to %d bytes: %s", done_path,
                       *scan.cut_at, ErrnoText(error));
          done_bytes_ = 0;  // the next write starts it anew
          done_faulty = true;
        }
      }
    }
  }

  std::map<uint64_t, OutboundCall> calls;
  std::map<MarkKey, Mark> needed;  // entries naming a record that stays on disk
  for (const auto& [first, name] : listing.segments) {
    const std::string path = dir_ + "/" + name;
    auto content = ReadWhole(path);
    if (!content) {
      logger_.Warn("Spool file %s cannot be read (%s); left alone", path, content.error().what());
      continue;
    }
    Scan scan = ScanSegment(*content);
    if (!scan.header) {
      if (content->empty()) {
        logger_.Warn("Spool file %s is empty; removed", path);
      } else if (scan.header_cut) {
        logger_.Warn("Spool file %s is cut short inside its header; removed", path);
      } else {
        logger_.Warn("Spool file %s is not a spool segment; removed", path);
      }
      removed_any |= unlink(path.c_str()) == 0;
      continue;
    }
    std::vector<const Record*> keep;
    std::vector<MarkKey> done;  // records the done file names
    size_t duplicates = 0;
    for (Record& record : scan.records) {
      const uint64_t seq = record.call.seq;
      if (named.contains({seq, record.crc})) {
        done.emplace_back(seq, record.crc);
        continue;
      }
      if (calls.contains(seq)) {
        ++duplicates;
        continue;
      }
      calls.emplace(seq, record.call);
      keep.push_back(&record);
    }
    const bool faulty = scan.corrupt > 0 || duplicates > 0 || scan.cut_at;
    if (faulty) {
      std::vector<std::string> parts;
      if (scan.corrupt > 0) {
        parts.push_back(Plural(scan.corrupt, "corrupt record", "corrupt records") + " skipped");
      }
      if (duplicates > 0) {
        parts.push_back(Plural(duplicates, "record", "records") +
                        " with a seq seen before skipped");
      }
      if (parts.empty()) {
        logger_.Warn("Spool file %s is cut short at byte %d; the rest is skipped", path,
                     *scan.cut_at);
      } else {
        if (scan.cut_at) {
          parts.push_back(fmt::format("cut short at byte {}, the rest skipped", *scan.cut_at));
        }
        logger_.Warn("Spool file %s: %s", path, fmt::format("{}", fmt::join(parts, "; ")));
      }
    }
    if (keep.empty()) {
      // Nothing worth keeping (a header alone is what a crash between
      // creating a segment and writing to it leaves).
      removed_any |= unlink(path.c_str()) == 0;
      continue;
    }
    uint64_t bytes = content->size();
    bool torn = false;      // a torn tail stays: appends go to a new segment
    bool done_kept = true;  // the records the done file names stay in the file
    if (faulty && scan.corrupt == 0 && duplicates == 0) {
      // A torn tail alone: cut off, nothing to copy.
      if (const int error = CutTo(path, *scan.cut_at); error == 0) {
        bytes = *scan.cut_at;
      } else {
        logger_.Warn("Spool file %s could not be cut back to %d bytes: %s", path, *scan.cut_at,
                     ErrnoText(error));
        torn = true;
      }
    } else if (faulty) {
      auto rewritten = WriteReplacement(path, KeptRecords(*content, keep));
      if (rewritten) {
        bytes = *rewritten;
        removed_any = true;  // a rename to sync
        done_kept = false;
      } else {
        logger_.Warn("Spool file %s could not be rewritten without its faults: %s", path,
                     rewritten.error().what());
        torn = scan.cut_at.has_value();
      }
    }
    if (done_kept) {
      for (const MarkKey& key : done) needed.try_emplace(key, first);
    }
    for (const Record* record : keep) {
      segment_of_[record->call.seq] = LiveRecord{first, record->crc};
    }
    segments_[first] = Segment{path, bytes, keep.size(), torn};
  }

  // The done file keeps only the entries still needed.
  if (done_faulty || done_entries != needed.size()) {
    bool replaced = false;
    auto written = WriteDone(needed, replaced);
    if (!replaced) {
      // The old file stays valid; a later Compact prunes it.
      for (const MarkKey& key : named) {
        auto it = needed.find(key);
        marked_.emplace(key, it == needed.end() ? Mark{} : it->second);
      }
      prune_ = true;
      if (done_faulty) {
        logger_.Warn("Spool file %s could not be rewritten without its faults: %s", done_path,
                     written.error().what());
      }
    } else if (!written) {
      logger_.Warn("%s", written.error().what());
    }
  } else {
    marked_ = std::move(needed);
  }
  if (removed_any) {
    if (auto synced = SyncDir(); !synced) logger_.Warn("%s", synced.error().what());
  }
  if (!calls.empty() && (!appended_any_ || calls.rbegin()->first > last_seq_)) {
    last_seq_ = calls.rbegin()->first;
    appended_any_ = true;
  }
  std::vector<OutboundCall> out;
  out.reserve(calls.size());
  for (auto& [seq, call] : calls) out.push_back(std::move(call));
  return out;
}

Status Spool::Append(std::span<const OutboundCall* const> calls) {
  if (calls.empty()) return {};
  std::string records;
  std::vector<uint32_t> crcs;
  std::vector<MarkKey> named;  // records the done file names already
  bool have_last = appended_any_;
  uint64_t last = last_seq_;
  for (const OutboundCall* call : calls) {
    if (have_last && call->seq <= last) {
      return Fail(
          fmt::format("spool {}: seq {} is not above the last one, {}", dir_, call->seq, last));
    }
    const uint64_t payload =
        kFixedPayload + std::min(call->target.size(), kMaxTarget) + call->request.size();
    if (payload > kMaxRecordPayload) {
      return Fail(fmt::format("spool {}: the call of seq {} is too big to keep ({} bytes)", dir_,
                              call->seq, payload));
    }
    crcs.push_back(EncodeRecord(*call, records));
    if (marked_.contains({call->seq, crcs.back()})) named.emplace_back(call->seq, crcs.back());
    have_last = true;
    last = call->seq;
  }
  if (!named.empty()) {
    // The very same record once more (its seq given out again after a
    // restart, with the same bytes): the entries naming the old copy would
    // hide this one too, so they go first.
    std::map<MarkKey, Mark> entries = NeededMarks();
    for (const MarkKey& key : named) entries.erase(key);
    bool replaced = false;
    if (auto written = WriteDone(entries, replaced); !replaced) return Fail(written.error());
  }

  const bool fresh = segments_.empty() || segments_.rbegin()->second.bytes >= kSegmentBytes ||
                     segments_.rbegin()->second.torn;
  const uint64_t first = fresh ? calls.front()->seq : segments_.rbegin()->first;
  const std::string path =
      fresh ? dir_ + "/" + SegmentName(first) : segments_.rbegin()->second.path;
  uint64_t offset = 0;
  if (fresh) {
    CloseAppend();
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Fail("create " + path + ": " + ErrnoText(errno));
    append_fd_ = fd;
    append_segment_ = first;
    records.insert(0, kHeader);
  } else {
    offset = segments_.rbegin()->second.bytes;
    if (append_fd_ < 0 || append_segment_ != first) {
      CloseAppend();
      const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return Fail("open " + path + ": " + ErrnoText(errno));
      append_fd_ = fd;
      append_segment_ = first;
    }
  }

  std::string what = "write ";
  int error = WriteAt(append_fd_, records, offset);
  if (error == 0) {
    error = SyncData(append_fd_);
    what = "sync ";
  }
  if (error == 0 && fresh) {
    if (auto synced = SyncDir(); !synced) {
      CloseAppend();
      unlink(path.c_str());
      return Fail(synced.error());
    }
  }
  if (error != 0) {
    if (fresh) {
      CloseAppend();
      unlink(path.c_str());
    } else if (ftruncate(append_fd_, static_cast<off_t>(offset)) != 0) {
      // The torn record stays; the next start skips it as a cut-short tail.
      logger_.Warn("Spool file %s could not be cut back to %d bytes: %s", path, offset,
                   ErrnoText(errno));
      CloseAppend();
    }
    return Fail(what + path + ": " + ErrnoText(error));
  }

  Segment& segment = segments_[first];
  if (fresh) segment.path = path;
  segment.bytes = offset + records.size();
  segment.live += calls.size();
  for (size_t i = 0; i < calls.size(); ++i) {
    segment_of_[calls[i]->seq] = LiveRecord{first, crcs[i]};
  }
  appended_any_ = true;
  last_seq_ = last;
  return {};
}

void Spool::Forget(uint64_t seq) {
  auto it = segment_of_.find(seq);
  if (it == segment_of_.end()) return;
  const LiveRecord record = it->second;
  segment_of_.erase(it);
  Segment& segment = segments_.at(record.segment);
  if (--segment.live == 0) {
    RemoveSegment(record.segment);
    return;
  }
  pending_.emplace(MarkKey{seq, record.crc}, record.segment);
}

Status Spool::Compact() {
  if (prune_) {
    std::map<MarkKey, Mark> entries = NeededMarks();
    for (const auto& [key, segment] : pending_) entries.emplace(key, segment);
    bool replaced = false;
    auto written = WriteDone(entries, replaced);
    if (replaced) {
      pending_.clear();
      return written;
    }
    // The old file stays valid: the new entries go to its end.
  }
  if (pending_.empty()) return {};
  return AppendDone();
}

std::map<Spool::MarkKey, Spool::Mark> Spool::NeededMarks() const {
  std::map<MarkKey, Mark> out;
  for (const auto& [key, mark] : marked_) {
    if (mark && segments_.contains(*mark)) out.emplace(key, mark);
  }
  return out;
}

Status Spool::WriteDone(const std::map<MarkKey, Mark>& entries, bool& replaced) {
  replaced = false;
  const std::string path = DonePath();
  if (entries.empty()) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Fail("remove " + path + ": " + ErrnoText(errno));
    }
  } else {
    std::string data(kDoneHeader);
    for (const auto& [key, mark] : entries) EncodeDoneEntry(key.first, key.second, data);
    if (auto written = WriteReplacement(path, data); !written) return Fail(written.error());
  }
  replaced = true;
  marked_ = entries;
  done_bytes_ = entries.empty() ? 0 : kDoneHeader.size() + kDoneEntry * entries.size();
  prune_ = false;
  return SyncDir();
}

Status Spool::AppendDone() {
  const std::string path = DonePath();
  const bool fresh = done_bytes_ == 0;
  std::string data;
  if (fresh) data.assign(kDoneHeader);
  for (const auto& [key, segment] : pending_) EncodeDoneEntry(key.first, key.second, data);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (fresh ? O_TRUNC : 0), 0600);
  if (fd < 0) return Fail((fresh ? "create " : "open ") + path + ": " + ErrnoText(errno));
  std::string what = "write ";
  int error = WriteAt(fd, data, done_bytes_);
  if (error == 0) {
    error = SyncData(fd);
    what = "sync ";
  }
  if (error != 0) {
    // Cut back; should that fail, the entries after done_bytes_ are
    // overwritten by the next ones, or skipped as a torn tail at the next
    // start (they name records that are no longer needed either way).
    if (fresh) {
      unlink(path.c_str());
    } else {
      (void)!ftruncate(fd, static_cast<off_t>(done_bytes_));
    }
    close(fd);
    return Fail(what + path + ": " + ErrnoText(error));
  }
  close(fd);
  if (fresh) {
    // Whatever an older file held is gone; the new one must be found.
    marked_.clear();
    if (auto synced = SyncDir(); !synced) return synced;
  }
  done_bytes_ += data.size();
  for (const auto& [key, segment] : pending_) marked_[key] = segment;
  pending_.clear();
  return {};
}

// segment_of_ has one entry per record not forgotten, so its size is the total over all segments.
size_t Spool::LiveRecords() const { return segment_of_.size(); }

void Spool::RemoveAll() {
  bool all = true;
  while (!segments_.empty()) all = RemoveSegment(segments_.begin()->first) && all;
  pending_.clear();
  // While a segment stays, so do the entries naming its records.
  if (!all || (done_bytes_ == 0 && marked_.empty() && !prune_)) return;
  const std::string path = DonePath();
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    logger_.Warn("Spool file %s could not be removed: %s", path, ErrnoText(errno));
    return;
  }
  marked_.clear();
  done_bytes_ = 0;
  prune_ = false;
  if (auto synced = SyncDir(); !synced) logger_.Warn("%s", synced.error().what());
}

bool Spool::RemoveSegment(uint64_t first) {
  auto it = segments_.find(first);
  if (it == segments_.end()) return true;
  if (append_segment_ == first) CloseAppend();
  const std::string path = it->second.path;
  segments_.erase(it);
  std::erase_if(segment_of_, [&](const auto& entry) { return entry.second.segment == first; });
  std::erase_if(pending_, [&](const auto& entry) { return entry.second == first; });
  // Entries naming its records are no longer needed.
  prune_ |= std::any_of(marked_.begin(), marked_.end(),
                        [&](const auto& entry) { return entry.second == first; });
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    // Its records come back at the next start: at least once.
    logger_.Warn("Spool file %s could not be removed: %s", path, ErrnoText(errno));
    return false;
  }
  if (auto synced = SyncDir(); !synced) logger_.Warn("%s", synced.error().what());
  return true;
}

// Can be called at any time, also when nothing is open. append_fd_ of -1 is what marks the closed
// state, since 0 could also be a real first seq.
void Spool::CloseAppend() {
  if (append_fd_ >= 0) close(append_fd_);
  append_fd_ = -1;
  append_segment_ = 0;
}

Status Spool::SyncDir() const { return SyncDirectory(dir_); }

}  // namespace vestro
