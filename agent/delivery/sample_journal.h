// The sample journal: every metric sample the manager has buffered, on disk
// as soon as it is buffered, until the batch it went out in is safe with
// every server (delivered, dropped, or in that server's spool). A crash, the
// OOM killer or a power cut then loses at most the pass being collected.
//
// Layout. `<spool_root>/journal/` (mode 0700; missing parents 0700 too)
// holds
//   - "lock": held with an exclusive flock for as long as the journal lives,
//     so that two agents never share one;
//   - "open.journal" (mode 0600): the samples buffered since the last metric
//     flush, one record each, appended and synced once per sample;
//   - "batch-<number as 16 hex digits>.journal": a flushed batch, the open
//     file renamed at the flush (a fresh open file is started at once).
// A file is an 8-byte header "VJOURN1\n", then records
//   u32 payload length (little endian) | u32 CRC-32C of the payload | payload
// where the payload is one sample (`EncodeSample`): i64 timestamp, then
// each entity type, its entities and their metrics (name, value and labels,
// or the mark of a missing metric), counts and lengths as LEB128 varints. A
// payload above 256 MiB is refused.
//
// Lifecycle. `Append` writes one sample and syncs (fdatasync) once;
// `Flushed` turns the open file into a batch file (one directory sync for
// the rename and the new open file). `Unsettled` names the batch files that
// exist now; once every server has settled what was posted before (the
// manager's wait at the end of a pass), `Settle` removes those. `Clear`
// removes everything (the stop has delivered or spooled all). So the journal
// never holds more than the samples of the batch being filled plus the
// batches not yet settled.
//
// `Load` (once, right after `Open`) reads what an earlier run left: each
// batch file is one batch to send again (the server may have had it:
// delivery is at least once), the open file the samples to put back into the
// buffer. Faults, each reported with one WARN naming the file and never
// fatal: a record whose checksum or fields are wrong (skipped; the reading
// goes on after it when its length is plausible), a file cut short (the torn
// tail skipped), a file without the header (removed). An open file with
// faults is rewritten at once with its good records only (to "<file>.tmp",
// synced, renamed over it), so that new records follow good ones. Files
// whose names are not journal names are left alone, except "*.tmp" (the
// remains of an interrupted rewrite, removed).
//
// Failures. `Open` fails when the directory cannot be made or opened, or
// another agent holds the lock. A sample that cannot be written (a full
// disk: the write, its sync or the creation of the open file fails) is left
// out, and the file is cut back to its last good record: what the journal
// holds stays, and the next sample is tried again. One WARN when writing
// starts failing, one INFO with the count of samples left out when it works
// again. A rename or removal that fails is logged with one WARN naming the
// file and the reason; the journal then removes what it holds (none of it
// may come back at the next start, as the manager delivers it in this run)
// and does nothing more for the rest of the run.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/logger/logger.h"
#include "agent/model/model.h"
#include "agent/utils/error.h"

namespace vestro {

// One sample as a journal payload, and back. Decoding fails on anything but
// exactly what `EncodeSample` makes.
std::string EncodeSample(const TimestampedMetricsCollection& sample);
[[nodiscard]] Result<TimestampedMetricsCollection> DecodeSample(std::string_view payload);

class SampleJournal {
 public:
  static constexpr std::string_view kDirName = "journal";

  // Opens (creating when missing) `<spool_root>/journal` and takes its lock.
  [[nodiscard]] static Result<std::unique_ptr<SampleJournal>> Open(const std::string& spool_root,
                                                                   Logger logger);
  ~SampleJournal();
  SampleJournal(const SampleJournal&) = delete;
  SampleJournal& operator=(const SampleJournal&) = delete;

  const std::string& dir() const { return dir_; }

  struct Contents {
    // The flushed batches, oldest first, each with its samples in order.
    std::vector<std::vector<TimestampedMetricsCollection>> batches;
    // The samples buffered and not yet flushed, in order.
    std::vector<TimestampedMetricsCollection> buffered;

    size_t BatchSamples() const;
    bool empty() const { return batches.empty() && buffered.empty(); }
  };
  // What an earlier run left (see the top of the file). The batches stay
  // unsettled; new samples are appended after the buffered ones.
  Contents Load();

  // Writes one sample buffered now, with one sync.
  void Append(const TimestampedMetricsCollection& sample);
  // The samples appended since the last flush went out as one batch.
  void Flushed();
  // The batches flushed so far and not yet settled.
  std::vector<uint64_t> Unsettled() const;
  // Removes those of `batches` still held.
  void Settle(const std::vector<uint64_t>& batches);
  // Removes every file but the lock.
  void Clear();

  // Whether a failure has ended the journal for this run.
  bool failed() const;

 private:
  SampleJournal(std::string dir, int lock_fd, Logger logger);

  std::string OpenPath() const;
  std::string BatchPath(uint64_t number) const;
  // Under mu_.
  [[nodiscard]] Status CreateOpenFile();
  [[nodiscard]] Status SyncDir() const;
  void CloseOpen();
  void GiveUp(const Error& error);
  // A sample could not be written: left out (see the top of the file).
  void LeftOut(const Error& error);
  void RemoveAll();

  const std::string dir_;
  const int lock_fd_;
  Logger logger_;

  mutable std::mutex mu_;
  int open_fd_ = -1;         // the open file, when created
  uint64_t open_bytes_ = 0;  // its length
  size_t open_records_ = 0;  // samples in it
  uint64_t next_batch_ = 1;
  std::vector<uint64_t> unsettled_;  // batch numbers, ascending
  bool failed_ = false;
  size_t left_out_ = 0;  // samples not written since writing began to fail
};

}  // namespace vestro
