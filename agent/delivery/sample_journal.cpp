// The sample journal's files (layout, lifecycle and faults: sample_journal.h).
//
// Files are read whole and checked record by record; nothing read is
// trusted before its length and checksum are. Appends go through pwrite at
// the known end of the open file, so that a failed write can be cut back.
#include "agent/delivery/sample_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "agent/delivery/record_file.h"
#include "agent/utils/file.h"

namespace vestro {
namespace {

// Keeps metric samples on disk from the moment they are buffered until their batch is settled.
// Append encodes one sample, wraps it in a checksummed record and syncs it at the end of the open
// file; Flushed renames that file to a numbered batch; Settle unlinks batches by number. Load goes
// the other way, from the directory listing through ScanFile and DecodeSample back to samples, and
// sets the append position, so it belongs before the first Append. mu_ guards the open descriptor,
// its good length and the unsettled numbers. After GiveUp sets failed_, later appends, flushes and
// removals return at once.
constexpr std::string_view kHeader{"VJOURN1\n", 8};
constexpr std::string_view kOpenName = "open.journal";
constexpr std::string_view kBatchPrefix = "batch-";
constexpr std::string_view kSuffix = ".journal";
constexpr std::string_view kTempSuffix = ".tmp";

// --- the sample encoding ----------------------------------------------------

void PutVarint(std::string& out, uint64_t value) {
  // Seven bits go out per byte, lowest first, with the top bit meaning that more follow: 300
  // becomes 0xAC 0x02, and a value below 128 takes one byte.
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// The length goes first, so the text may hold any byte, a NUL included, without escaping.
void PutText(std::string& out, std::string_view text) {
  PutVarint(out, text.size());
  out.append(text);
}

// Reads a payload front to back; any overrun makes it fail for good.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  bool ok() const { return ok_; }
  // Also true after a failure, because Bad moves pos_ to the end; it means a complete read only
  // together with ok().
  bool done() const { return pos_ == data_.size(); }

  uint64_t Varint() {
    uint64_t value = 0;
    // Ten bytes at most (the tenth at shift 63); a tenth byte that still asks for more is a
    // failure.
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= data_.size()) return Bad();
      const auto byte = static_cast<unsigned char>(data_[pos_++]);
      value |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    return Bad();
  }
  // A count of things that take at least one byte each.
  uint64_t Count() {
    const uint64_t n = Varint();
    // Bounding the count by the bytes left keeps a damaged number from driving a huge loop: with 5
    // bytes left, a count of 6 already fails.
    return n > data_.size() - pos_ ? Bad() : n;
  }
  std::string Text() {
    const uint64_t n = Varint();
    // Compared with the bytes left rather than as pos_ + n, which could wrap around for a huge n.
    // pos_ does not pass the end, so the subtraction cannot wrap.
    if (!ok_ || n > data_.size() - pos_) {
      Bad();
      return {};
    }
    std::string text(data_.substr(pos_, n));
    pos_ += n;
    return text;
  }
  uint8_t Byte() {
    // The 0 returned here looks like the mark of a missing metric; the caller tells the two apart
    // by ok().
    if (pos_ >= data_.size()) return static_cast<uint8_t>(Bad());
    return static_cast<uint8_t>(data_[pos_++]);
  }
  uint64_t Fixed64() {
    if (data_.size() - pos_ < 8) return Bad();
    const uint64_t value = GetLe(reinterpret_cast<const unsigned char*>(data_.data() + pos_), 8);
    pos_ += 8;
    return value;
  }

 private:
  uint64_t Bad() {
    ok_ = false;
    // With nothing left to read, later reads fail too, so a decoder may check ok() once after
    // several of them.
    pos_ = data_.size();
    return 0;
  }

  std::string_view data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// --- files -------------------------------------------------------------------

struct Scan {
  bool header = false;                    // the file starts with kHeader
  // Views into the content given to ScanFile, which must outlive them. records[i] is the record
  // that samples[i] was decoded from.
  std::vector<std::string_view> records;  // whole records (prefix and payload)
  std::vector<TimestampedMetricsCollection> samples;
  size_t corrupt = 0;
  std::optional<size_t> cut_at;  // where a torn tail starts
};

Scan ScanFile(std::string_view content) {
  RecordScan records = ScanRecords(content, kHeader);
  Scan scan;
  scan.header = records.header;
  scan.corrupt = records.corrupt;
  scan.cut_at = records.cut_at;
  for (const RecordView& view : records.records) {
    auto sample = DecodeSample(view.payload);
    if (!sample) {
      // The checksum was right but the fields are not: counted as corrupt too, so that Load
      // reports it and drops it from a rewritten open file.
      ++scan.corrupt;
      continue;
    }
    scan.records.push_back(view.record);
    scan.samples.push_back(std::move(*sample));
  }
  return scan;
}

bool ParseBatchName(std::string_view name, uint64_t& number) {
  return ParseHexName(name, kBatchPrefix, kSuffix, number);
}

struct Listing {
  // The map's order is what makes Load return the batches oldest first, whatever order readdir
  // gives.
  std::map<uint64_t, std::string> batches;  // by number
  bool open = false;
  std::vector<std::string> temporaries;
};

Listing ListDir(const std::string& dir) {
  Listing listing;
  DIR* d = opendir(dir.c_str());
  // A directory that cannot be opened lists as an empty one.
  if (d == nullptr) return listing;
  while (const dirent* entry = readdir(d)) {
    const std::string_view name = entry->d_name;
    uint64_t number = 0;
    if (name == kOpenName) {
      listing.open = true;
    } else if (ParseBatchName(name, number)) {
      listing.batches.emplace(number, std::string(name));
    } else if (name.ends_with(kTempSuffix) && name.size() > kTempSuffix.size() &&
               name.substr(0, name.size() - kTempSuffix.size()).ends_with(kSuffix)) {
      // Takes "open.journal.tmp" but not "notes.tmp": what stands before the suffix must itself
      // end in ".journal".
      listing.temporaries.emplace_back(name);
    }
  }
  closedir(d);
  return listing;
}

}  // namespace

// --- the sample encoding ----------------------------------------------------

std::string EncodeSample(const TimestampedMetricsCollection& sample) {
  std::string out;
  PutLe(out, static_cast<uint64_t>(sample.Timestamp), 8);
  const auto& types = sample.Metrics.types();
  PutVarint(out, types.size());
  for (const auto& [type, collection] : types) {
    PutText(out, type);
    const auto& entities = collection.entities();
    PutVarint(out, entities.size());
    for (const auto& [uuid, set] : entities) {
      PutText(out, uuid);
      PutVarint(out, set.size());
      for (const auto& [name, metric] : set.metrics()) {
        PutText(out, name);
        // A null metric keeps its name and gets mark 0 with nothing after it, so it comes back as
        // null instead of vanishing. A metric "cpu" with value "5" and no labels takes 8 bytes: 03
        // c p u, 01, 01 5, 00.
        if (!metric) {
          out.push_back('\0');
          continue;
        }
        out.push_back('\1');
        PutText(out, metric->Value);
        PutVarint(out, metric->Labels.size());
        for (const auto& [key, value] : metric->Labels) {
          PutText(out, key);
          PutText(out, value);
        }
      }
    }
  }
  return out;
}

Result<TimestampedMetricsCollection> DecodeSample(std::string_view payload) {
  Reader in(payload);
  TimestampedMetricsCollection sample;
  sample.Timestamp = static_cast<int64_t>(in.Fixed64());
  auto& types = sample.Metrics.mutable_types();
  // The count is read once, in the loop's first clause. Testing ok() on each round ends the nested
  // loops at the first overrun.
  for (uint64_t t = 0, nt = in.Count(); in.ok() && t < nt; ++t) {
    std::string type = in.Text();
    auto& entities = types[std::move(type)].mutable_entities();
    for (uint64_t e = 0, ne = in.Count(); in.ok() && e < ne; ++e) {
      std::string uuid = in.Text();
      MetricSet& set = entities[std::move(uuid)];
      const size_t before = set.size();
      uint64_t nm = in.Count();
      for (uint64_t m = 0; in.ok() && m < nm; ++m) {
        std::string name = in.Text();
        const uint8_t present = in.Byte();
        if (present > 1) return Fail("bad metric mark");
        if (present == 0) {
          set.AddMetric(name, nullptr);
          continue;
        }
        Metric metric;
        metric.Value = in.Text();
        for (uint64_t l = 0, nl = in.Count(); in.ok() && l < nl; ++l) {
          // The key has its own statement because it stands before the value in the payload and
          // the two reads must happen in that order.
          std::string key = in.Text();
          metric.Labels[std::move(key)] = in.Text();
        }
        set.AddMetric(name, std::make_shared<const Metric>(std::move(metric)));
      }
      // Names are unique: a repeated one is not what was written.
      if (in.ok() && set.size() != before + nm) return Fail("repeated metric name");
      // The map must have grown by one: if the third entity (e = 2) repeats an earlier uuid, the
      // size is still 2, not 3.
      if (in.ok() && entities.size() != e + 1) return Fail("repeated entity");
    }
    if (in.ok() && types.size() != t + 1) return Fail("repeated entity type");
  }
  // done() refuses bytes left over after the last type.
  if (!in.ok() || !in.done()) return Fail("malformed sample");
  return sample;
}

// --- the journal -------------------------------------------------------------

size_t SampleJournal::Contents::BatchSamples() const {
  size_t n = 0;
  for (const auto& batch : batches) n += batch.size();
  return n;
}

SampleJournal::SampleJournal(std::string dir, int lock_fd, Logger logger)
    : dir_(std::move(dir)), lock_fd_(lock_fd), logger_(std::move(logger)) {}

SampleJournal::~SampleJournal() {
  // The files stay on disk for the next start to load; closing the lock's descriptor below lets
  // another process take the directory.
  CloseOpen();
  if (lock_fd_ >= 0) close(lock_fd_);
}

Result<std::unique_ptr<SampleJournal>> SampleJournal::Open(const std::string& spool_root,
                                                           Logger logger) {
  if (auto made = MakeDirs(spool_root); !made) return Fail(made.error());
  const std::string dir = spool_root + "/" + std::string(kDirName);
  if (auto made = MakeDir(dir); !made) return Fail(made.error());
  auto lock = LockDirectory(dir, "journal");
  if (!lock) return Fail(lock.error());
  // The constructor is private, out of reach of std::make_unique. From here the object owns the
  // lock's descriptor.
  return std::unique_ptr<SampleJournal>(new SampleJournal(dir, *lock, std::move(logger)));
}

std::string SampleJournal::OpenPath() const { return dir_ + "/" + std::string(kOpenName); }

std::string SampleJournal::BatchPath(uint64_t number) const {
  return dir_ + "/" + HexName(kBatchPrefix, number, kSuffix);
}

SampleJournal::Contents SampleJournal::Load() {
  std::lock_guard lock(mu_);
  Contents contents;
  if (failed_) return contents;
  CloseOpen();
  unsettled_.clear();
  const Listing listing = ListDir(dir_);
  bool changed = false;
  for (const std::string& name : listing.temporaries) {
    // With |= the unlink runs even when changed is already true; || would skip it.
    changed |= unlink((dir_ + "/" + name).c_str()) == 0;
  }

  // One WARN per file with a fault; what is left of it.
  auto read = [&](const std::string& path, std::string& content) -> std::optional<Scan> {
    auto text = ReadFile(path);
    if (!text) {
      logger_.Warn("Journal file %s cannot be read (%s); left alone", path, text.error().what());
      return std::nullopt;
    }
    // Moved to the caller's string before the scan, since the records in the returned Scan are
    // views into it.
    content = std::move(*text);
    Scan scan = ScanFile(content);
    if (!scan.header) {
      // A header cut short is what a crash right after creating the file
      // leaves: nothing was in it yet.
      if (!content.empty() && !kHeader.starts_with(content)) {
        logger_.Warn("Journal file %s is not a journal file; removed", path);
      }
      changed |= unlink(path.c_str()) == 0;
      return std::nullopt;
    }
    std::vector<std::string> parts;
    if (scan.corrupt > 0) {
      parts.push_back(Plural(scan.corrupt, "corrupt record", "corrupt records") + " skipped");
    }
    if (scan.cut_at) {
      parts.push_back(fmt::format("cut short at byte {}, the rest skipped", *scan.cut_at));
    }
    if (!parts.empty()) {
      logger_.Warn("Journal file %s: %s", path, fmt::format("{}", fmt::join(parts, "; ")));
    }
    return scan;
  };

  for (const auto& [number, name] : listing.batches) {
    const std::string path = dir_ + "/" + name;
    std::string content;
    auto scan = read(path, content);
    // Done before the skip below, so the number of a file that could not be read is not given out
    // again: Flushed would rename a new batch over it.
    next_batch_ = std::max(next_batch_, number + 1);
    if (!scan) continue;
    // A header alone, or nothing but bad records: there is no batch to send.
    if (scan->samples.empty()) {
      changed |= unlink(path.c_str()) == 0;
      continue;
    }
    contents.batches.push_back(std::move(scan->samples));
    // A batch with faults is not rewritten, as nothing is appended to it; it waits for Settle like
    // the others.
    unsettled_.push_back(number);
  }

  if (listing.open) {
    const std::string path = OpenPath();
    std::string content;
    if (auto scan = read(path, content)) {
      const bool faulty = scan->corrupt > 0 || scan->cut_at;
      // Built for a faultless file too: the header and its records are then the whole file, and
      // the size gives the append position. Two records of 100 bytes make 8 + 200 = 208.
      std::string good(kHeader);
      for (std::string_view record : scan->records) good.append(record);
      if (faulty) {
        // New records must follow good ones: the good ones alone, renamed
        // over the file.
        const std::string temp = path + std::string(kTempSuffix);
        const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int error = fd < 0 ? errno : WriteAt(fd, good, 0);
        // Synced before the rename, so that a crash leaves either the old file or the complete new
        // one under the name.
        if (error == 0) error = SyncData(fd);
        if (fd >= 0) close(fd);
        if (error == 0 && rename(temp.c_str(), path.c_str()) != 0) error = errno;
        if (error != 0) {
          unlink(temp.c_str());
          GiveUp(Error("rewrite " + path + ": " + ErrnoText(error)));
          return contents;
        }
        changed = true;
      }
      // Opened after the rename, so that the descriptor belongs to the new file and not to the one
      // it replaced.
      open_fd_ = open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (open_fd_ < 0) {
        GiveUp(Error("open " + path + ": " + ErrnoText(errno)));
        return contents;
      }
      open_bytes_ = good.size();
      open_records_ = scan->samples.size();
      contents.buffered = std::move(scan->samples);
    }
  }
  if (changed) {
    // One sync covers the removals and the rename above.
    if (auto synced = SyncDir(); !synced) GiveUp(synced.error());
  }
  return contents;
}

Status SampleJournal::CreateOpenFile() {
  const std::string path = OpenPath();
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail("create " + path + ": " + ErrnoText(errno));
  if (const int error = WriteAt(fd, kHeader, 0); error != 0) {
    close(fd);
    unlink(path.c_str());
    return Fail("write " + path + ": " + ErrnoText(error));
  }
  // Set only on success: after a failure open_fd_ stays -1, which makes the next Append try again.
  // The directory is not synced here; that is left to the caller.
  open_fd_ = fd;
  open_bytes_ = kHeader.size();
  open_records_ = 0;
  return {};
}

void SampleJournal::Append(const TimestampedMetricsCollection& sample) {
  std::lock_guard lock(mu_);
  if (failed_) return;
  const std::string payload = EncodeSample(sample);
  // ScanRecords takes a longer length for a torn tail and stops there, so such a record would hide
  // those after it.
  if (payload.size() > kMaxRecordPayload) {
    GiveUp(Error(fmt::format("a sample of {} bytes is too big to keep", payload.size())));
    return;
  }
  std::string record;
  record.reserve(kRecordPrefix + payload.size());
  AppendRecord(payload, record);

  const bool fresh = open_fd_ < 0;
  if (fresh) {
    if (auto created = CreateOpenFile(); !created) {
      LeftOut(created.error());
      return;
    }
  }
  std::string what = "write ";
  int error = WriteAt(open_fd_, record, open_bytes_);
  if (error == 0) {
    error = SyncData(open_fd_);
    what = "sync ";
  }
  if (error == 0 && fresh) {
    // Syncing the file's data does not secure its name in the directory; without this a power cut
    // could lose the new file, sample and all.
    if (auto synced = SyncDir(); !synced) {
      GiveUp(synced.error());
      return;
    }
  }
  if (error != 0) {
    // Back to the last good record (should that fail too, the next write
    // goes over the torn one, and a load skips a torn tail).
    (void)ftruncate(open_fd_, static_cast<off_t>(open_bytes_));
    LeftOut(Error(what + OpenPath() + ": " + ErrnoText(error)));
    return;
  }
  // Moved only after the write and the sync, so it marks the end of the last good record: from
  // 108, a failed 50-byte record leaves it at 108, and the file is cut back to there.
  open_bytes_ += record.size();
  ++open_records_;
  if (left_out_ > 0) {
    logger_.Info("The sample journal in %s can be written again (%d samples were left out of it)",
                 dir_, static_cast<int>(left_out_));
    left_out_ = 0;
  }
}

void SampleJournal::LeftOut(const Error& error) {
  // Only the first failure in a row warns; Append sets the count back to 0 once a write succeeds.
  if (left_out_++ == 0) {
    logger_.Warn(
        "Cannot write a sample to the sample journal in %s (%s); what it holds stays, and the "
        "samples left out are lost if the agent crashes before they are delivered",
        dir_, error.what());
  }
}

void SampleJournal::Flushed() {
  std::lock_guard lock(mu_);
  // With no samples in the open file there is no rename, so no empty batch is made.
  if (failed_ || open_fd_ < 0 || open_records_ == 0) return;
  // Closed and forgotten first: the descriptor would follow the renamed file, and the next sample
  // would land in the batch.
  CloseOpen();
  const uint64_t number = next_batch_++;
  const std::string batch = BatchPath(number);
  if (rename(OpenPath().c_str(), batch.c_str()) != 0) {
    GiveUp(Error("rename " + OpenPath() + " to " + batch + ": " + ErrnoText(errno)));
    return;
  }
  unsettled_.push_back(number);
  // The next sample's file, made now: one directory sync for both. On a
  // full disk the next sample tries again.
  if (auto created = CreateOpenFile(); !created) {
    // The rename still has to last, even without a new open file.
    if (auto synced = SyncDir(); !synced) GiveUp(synced.error());
    return;
  }
  if (auto synced = SyncDir(); !synced) GiveUp(synced.error());
}

std::vector<uint64_t> SampleJournal::Unsettled() const {
  std::lock_guard lock(mu_);
  // A copy: a batch flushed after this call is not in it, so passing it to Settle leaves that
  // batch alone.
  return unsettled_;
}

void SampleJournal::Settle(const std::vector<uint64_t>& batches) {
  std::lock_guard lock(mu_);
  if (failed_) return;
  for (uint64_t number : batches) {
    auto it = std::find(unsettled_.begin(), unsettled_.end(), number);
    // A number already settled, or given twice, is passed over.
    if (it == unsettled_.end()) continue;
    const std::string path = BatchPath(number);
    // A file that is already gone counts as removed.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      GiveUp(Error("remove " + path + ": " + ErrnoText(errno)));
      return;
    }
    unsettled_.erase(it);
  }
  // Not synced: a batch that comes back after a power cut is sent again,
  // at least once.
}

void SampleJournal::Clear() {
  std::lock_guard lock(mu_);
  if (failed_) return;
  // The journal stays usable: the next Append makes a new open file, and batch numbers go on from
  // where they were.
  RemoveAll();
  if (auto synced = SyncDir(); !synced) GiveUp(synced.error());
}

bool SampleJournal::failed() const {
  std::lock_guard lock(mu_);
  return failed_;
}

void SampleJournal::RemoveAll() {
  CloseOpen();
  open_bytes_ = 0;
  open_records_ = 0;
  // Goes by the directory rather than unsettled_, so that batch files Load could not read are
  // removed too. The lock is not in the listing and stays.
  const Listing listing = ListDir(dir_);
  for (const auto& [number, name] : listing.batches) unlink((dir_ + "/" + name).c_str());
  for (const auto& name : listing.temporaries) unlink((dir_ + "/" + name).c_str());
  if (listing.open) unlink(OpenPath().c_str());
  unsettled_.clear();
}

void SampleJournal::GiveUp(const Error& error) {
  // Runs with mu_ held, and the mutex is not recursive, so nothing here may call a method that
  // locks it.
  failed_ = true;
  logger_.Warn(
      "Cannot keep the sample journal in %s (%s); it is given up for this run: a crash now loses "
      "the samples not yet flushed",
      dir_, error.what());
  // What is on disk was written for this run, which still delivers it: none
  // of it may come back at the next start.
  RemoveAll();
  (void)SyncDir();
}

void SampleJournal::CloseOpen() {
  if (open_fd_ >= 0) close(open_fd_);
  // The -1 is what tells Append to create a file and Flushed that there is nothing to rename.
  open_fd_ = -1;
}

Status SampleJournal::SyncDir() const { return SyncDirectory(dir_); }

}  // namespace vestro
