// One server's spool: the calls that server has not taken yet, kept on disk
// so that they survive a restart of the agent.
//
// Layout. `<root>/<ServerKey(address)>/` (mode 0700; `root` and its missing
// parents are created with 0700 too) holds
//   - "lock": held with an exclusive flock for as long as the `Spool` lives,
//     so that two agents never share a spool;
//   - segment files "seg-<first seq as 16 hex digits>.spool" (mode 0600);
//   - "done" (mode 0600, only while it has something to say): the records
//     of those segments that are no longer needed.
// A segment is append-only and never rewritten in ordinary work: an 8-byte
// header "VSPOOL1\n", then records
//   u32 payload length (little endian) | u32 CRC-32C of the payload | payload
// where the payload is
//   u8 kind | u64 seq | i64 created_unix_ms | u32 count |
//   u16 target length | target bytes | request bytes (the rest).
// Records go to the newest segment until it holds `kSegmentBytes`; the next
// append starts a new one. A target longer than 65535 bytes is cut to that
// (it only names the call in log lines); a payload above 256 MiB is refused.
// The done file is an 8-byte header "VSDONE1\n", then entries of 16 bytes
//   u64 seq | u32 the record's payload CRC-32C | u32 CRC-32C of these 12 bytes
// (little endian). An entry names one record by its seq and its checksum, so
// that it never matches another record that happens to get the same seq.
//
// Lifecycle. `Append` writes a flush's records and syncs once. `Forget`
// marks a record as no longer needed (delivered, refused, expired or
// replaced); a segment whose records are all forgotten is deleted at once.
// `Compact` appends an entry for each record forgotten since the last one
// to the done file and syncs it once (creating it, and syncing the
// directory, when there is none), so that a restart sends nothing that was
// delivered: no segment is copied, the only writes are 16 bytes a record.
// Entries of segments that are gone are pruned by `Compact` and `Load`: the
// done file is rewritten with the entries still needed ("done.tmp", synced,
// renamed over it, the directory synced), or removed when none is; it holds
// at most an entry per record of the segments on disk, so this is cheap.
// Should the rewrite fail, the old file stays valid and the new entries go
// to its end. Deleting the segment appended to is fine: the next `Append`
// starts a new one.
// Records forgotten since the last `Compact` (or whose entries could not be
// written) may come back after a crash: delivery is at least once.
//
// Faults found by `Load`, reported with one WARN per file naming the file
// and never fatal: a record whose checksum or fields are wrong (bad kind,
// target longer than the payload, payload too short: skipped, and the
// reading goes on after it when its length is plausible), a segment cut
// short (a length field above 256 MiB or past the end of the file, or a
// record prefix cut: the torn tail skipped), an empty file or one without
// the header (removed), a seq seen twice (the later copy, in file-name order,
// skipped; a record named by the done file does not count). A segment cut
// short and nothing else is cut back to its last good record (no copy;
// should that fail, appends go to a new segment); one with other faults is rewritten at once with
// its good records only (as
// "<segment>.tmp", then renamed), leaving out those named by the done file,
// so the next start does not warn again; a segment left without records (a
// header alone, as a crash right after creating it leaves, or only records
// named by the done file) is removed without a WARN. In the done file: an
// entry whose checksum is wrong (skipped), a torn last entry (skipped), an
// empty file or one without the header (removed), a file that cannot be
// read (replaced at the next write); each means that records delivered
// before come back once more. Entries that name no record on disk
// are dropped without a WARN (a crash between deleting a segment and pruning
// leaves them). Files whose names are not spool names are left alone, except
// "<segment>.tmp" and "done.tmp" files of an interrupted rewrite (removed).
//
// Errors of `Open`, `Append` and `Compact` name the file and the reason
// (with the errno text: "No space left on device", "File too large", ...).
// None of them removes or damages what is on disk, and the spool stays
// usable: a later `Append` or `Compact` may succeed once there is space
// again. A failed `Append` leaves no partial record behind (the segment is
// cut back to its previous length; a segment it had just created is
// removed; should the cut fail too, the next `Load` skips the torn tail);
// its records are not held (`Holds`). A failed `Compact` keeps its entries
// to write them at the next one; until then those records would come back
// after a restart.
//
// Thread safety: none; one owner (the server's courier) uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "agent/delivery/outbound_call.h"
#include "agent/logger/logger.h"
#include "agent/utils/error.h"

namespace vestro {

class Spool {
 public:
  static constexpr size_t kSegmentBytes = 4u << 20;

  // The directory name of a server's spool: the address (its first 200
  // bytes) with every byte other than [A-Za-z0-9.-] turned into '_', then
  // '-' and 8 hex digits of the FNV-1a hash of the whole address (so that
  // "a:1" and "a_1" differ). Never empty, never "." or "..", no '/'.
  static std::string ServerKey(const std::string& address);

  // Opens (creating when missing) the spool of `address` under `root` and
  // takes its lock. Fails when a directory cannot be created or opened, or
  // when another process (or another `Spool` of this process) holds the
  // lock: "spool directory <dir> is in use by another agent ...".
  [[nodiscard]] static Result<std::unique_ptr<Spool>> Open(const std::string& root,
                                                           const std::string& address,
                                                           Logger logger);

  // Reads the spool of `address` under `root` without changing anything
  // and without the lock (for listing what waits); faults are skipped
  // silently. Empty when there is no such spool.
  static std::vector<OutboundCall> Peek(const std::string& root, const std::string& address);

  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  const std::string& dir() const { return dir_; }

  // Every good record on disk, in seq order, each seq once (see the faults
  // above). Call once, right after `Open`.
  std::vector<OutboundCall> Load();

  // Appends the records (each with a seq higher than any before: a lower
  // one is refused) and syncs the segment once. A record the done file
  // already names (the very same seq and bytes, given out again after a
  // restart) first has that entry removed, or it would not come back.
  [[nodiscard]] Status Append(std::span<const OutboundCall* const> calls);

  // The record of `seq` is no longer needed. Unknown seqs are ignored.
  void Forget(uint64_t seq);

  // Whether the record of `seq` is on disk and not forgotten: appended (or
  // loaded), not given up by `Forget` or `RemoveAll`; false for the records
  // of a failed `Append`. What the owner may report at a stop as waiting
  // for the next start.
  bool Holds(uint64_t seq) const { return segment_of_.contains(seq); }

  // See the top of the file.
  [[nodiscard]] Status Compact();

  // Deletes every segment and the done file (the owner gives the spool up
  // and keeps its records in memory: none of them may come back at the next
  // start). A file that cannot be removed is reported with a WARN.
  void RemoveAll();

  // Segment files now; records not forgotten; their payload bytes.
  size_t SegmentCount() const { return segments_.size(); }
  size_t LiveRecords() const;

 private:
  Spool(std::string dir, int lock_fd, Logger logger);

  // A record as the done file names it: seq, payload checksum.
  using MarkKey = std::pair<uint64_t, uint32_t>;

  struct Segment {
    std::string path;
    uint64_t bytes = 0;  // file length
    size_t live = 0;     // records not forgotten
    bool torn = false;   // a torn tail that could not be cut: appends go to a new segment
  };
  struct LiveRecord {
    uint64_t segment = 0;  // its segment's first seq
    uint32_t crc = 0;      // its payload checksum
  };
  // An entry of the done file: the segment holding the record it names
  // (none: it names no record on disk, only kept until the file is pruned).
  using Mark = std::optional<uint64_t>;

  // Deletes a segment whose records are all forgotten (or that holds none);
  // false when the file stays.
  bool RemoveSegment(uint64_t first);
  void CloseAppend();
  [[nodiscard]] Status SyncDir() const;
  std::string DonePath() const { return dir_ + "/done"; }
  // Replaces the done file by one holding `entries` (removes it when they
  // are none). `replaced`: whether the file now holds them (then `marked_`
  // does too), even when syncing the directory failed afterwards.
  [[nodiscard]] Status WriteDone(const std::map<MarkKey, Mark>& entries, bool& replaced);
  // Appends the entries of `pending_` to the done file, synced.
  [[nodiscard]] Status AppendDone();
  // Entries of `marked_` whose segment is still there.
  std::map<MarkKey, Mark> NeededMarks() const;

  std::string dir_;
  int lock_fd_ = -1;
  Logger logger_;
  std::map<uint64_t, Segment> segments_;       // by first seq
  std::map<uint64_t, LiveRecord> segment_of_;  // live record seq -> where it is
  std::map<MarkKey, Mark> marked_;             // the entries of the done file
  std::map<MarkKey, uint64_t> pending_;        // forgotten since the last Compact -> segment
  uint64_t done_bytes_ = 0;                    // the done file's length (0: there is none)
  bool prune_ = false;                         // it holds entries that are not needed
  int append_fd_ = -1;                         // the newest segment, open for appending
  uint64_t append_segment_ = 0;                // its first seq
  bool appended_any_ = false;                  // whether last_seq_ holds a seq
  uint64_t last_seq_ = 0;                      // the highest seq loaded or appended
};

}  // namespace vestro
