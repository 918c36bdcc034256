// One server's spool: the calls that server has not taken yet, kept on disk
// so that they survive a restart of the agent.
//
// Layout. `<root>/<ServerKey(address)>/` (mode 0700; `root` and its missing
// parents are created with 0700 too) holds
//   - "lock": held with an exclusive flock for as long as the `Spool` lives,
//     so that two agents never share a spool;
//   - segment files "seg-<first seq as 16 hex digits>.spool" (mode 0600).
// A segment is append-only: an 8-byte header "VSPOOL1\n", then records
//   u32 payload length (little endian) | u32 CRC-32C of the payload | payload
// where the payload is
//   u8 kind | u64 seq | i64 created_unix_ms | u32 count |
//   u16 target length | target bytes | request bytes (the rest).
// Records go to the newest segment until it holds `kSegmentBytes`; the next
// append starts a new one. A target longer than 65535 bytes is cut to that
// (it only names the call in log lines); a payload above 256 MiB is refused.
//
// Lifecycle. `Append` writes a flush's records and syncs once. `Forget`
// marks a record as no longer needed (delivered, refused, expired or
// replaced); a segment whose records are all forgotten is deleted at once.
// `Compact` rewrites each segment that holds forgotten records beside live
// ones with only the live ones (written to "<segment>.tmp", synced, renamed
// over the old one; the directory is synced after every create, rename and
// unlink),
// so that a restart sends nothing that was delivered. The segment keeps its
// name. Deleting or rewriting the segment appended to is fine: the next
// `Append` reopens it, or starts a new one.
// Records forgotten since the last `Compact` may come back after a crash:
// delivery is at least once.
//
// Faults found by `Load`, reported with one WARN per file naming the file
// and never fatal: a record whose checksum or fields are wrong (bad kind,
// target longer than the payload, payload too short: skipped, and the
// reading goes on after it when its length is plausible), a segment cut
// short (a length field above 256 MiB or past the end of the file, or a
// record prefix cut: the torn tail skipped), an empty file or one without
// the header (removed), a seq seen twice (the later copy, in file-name order,
// skipped). A segment with faults is rewritten at once with its good records
// only, so the next start does not warn again; a segment left without
// records (a header alone, as a crash right after creating it leaves) is
// removed without a WARN. Files whose names are not segment names are left
// alone, except "<segment>.tmp" files of an interrupted rewrite (removed).
//
// Errors of `Open`, `Append` and `Compact` name the file and the reason; the
// caller then keeps its outbox in memory for the rest of the run. A failed
// `Append` leaves no partial record behind (the segment is cut back to its
// previous length; a segment it had just created is removed; should the cut
// fail too, the next `Load` skips the torn tail).
//
// Thread safety: none; one owner (the server's courier) uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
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
  // one is refused) and syncs the segment once.
  [[nodiscard]] Status Append(std::span<const OutboundCall* const> calls);

  // The record of `seq` is no longer needed. Unknown seqs are ignored.
  void Forget(uint64_t seq);

  // See the top of the file.
  [[nodiscard]] Status Compact();

  // Deletes every segment (the owner gives the spool up and keeps its
  // records in memory: none of them may come back at the next start). A
  // file that cannot be removed is reported with a WARN.
  void RemoveAll();

  // Segment files now; records not forgotten; their payload bytes.
  size_t SegmentCount() const { return segments_.size(); }
  size_t LiveRecords() const;

 private:
  Spool(std::string dir, int lock_fd, Logger logger);

  struct Segment {
    std::string path;
    uint64_t bytes = 0;    // file length
    size_t live = 0;       // records not forgotten
    size_t forgotten = 0;  // records forgotten since written or rewritten
  };

  // Deletes a segment whose records are all forgotten (or that holds none).
  void RemoveSegment(uint64_t first);
  void CloseAppend();
  [[nodiscard]] Status SyncDir() const;

  std::string dir_;
  int lock_fd_ = -1;
  Logger logger_;
  std::map<uint64_t, Segment> segments_;     // by first seq
  std::map<uint64_t, uint64_t> segment_of_;  // live record seq -> its segment's first seq
  int append_fd_ = -1;                       // the newest segment, open for appending
  uint64_t append_segment_ = 0;              // its first seq
  bool appended_any_ = false;                // whether last_seq_ holds a seq
  uint64_t last_seq_ = 0;                    // the highest seq loaded or appended
};

}  // namespace vestro
