// The low-level pieces the spool and the sample journal share: files of
// checksummed records after a fixed header, and the POSIX calls that write,
// sync and lay out their directories.
//
// A record is a u32 payload length, a u32 CRC-32C of the payload (both
// little endian) and the payload. Nothing read from a file is trusted
// before its length and checksum are.
//
// Errors: the functions that return an int give 0 or the errno of the
// failure, for the caller to word; those that return a Status or Result
// fail with the message given at each. No function throws or logs.
//
// Thread safety: every function is free of shared state; two threads may
// call them at once, on different files or descriptors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/utils/error.h"

namespace vestro {

constexpr size_t kRecordPrefix = 8;  // u32 length, u32 checksum
// Longer records are taken for a length field that was torn or damaged.
constexpr uint64_t kMaxRecordPayload = 256u << 20;

// strerror(error), as it is (not lowered).
std::string ErrnoText(int error);

// Appends the low `bytes` bytes of `value` to `out`, little endian.
void PutLe(std::string& out, uint64_t value, int bytes);
// The little-endian number in the `bytes` bytes at `p`.
uint64_t GetLe(const unsigned char* p, int bytes);

// Appends the record of `payload` (length, checksum, payload) to `out`;
// returns the checksum. The caller keeps the payload within
// kMaxRecordPayload.
uint32_t AppendRecord(std::string_view payload, std::string& out);

// A record whose checksum is right, as it stands in the scanned content.
struct RecordView {
  size_t offset = 0;         // of the length field
  std::string_view record;   // prefix and payload
  std::string_view payload;  // the checked bytes
  uint32_t crc = 0;          // of the payload
};

struct RecordScan {
  bool header = false;              // the content starts with the header
  bool header_cut = false;          // the content is a non-empty part of the header
  std::vector<RecordView> records;  // in file order; views into the content
  size_t corrupt = 0;               // records skipped for a wrong checksum
  std::optional<size_t> cut_at;     // where a torn tail starts
};

// Splits `content` into the records after `header`. Without the header
// there are no records. A record whose length runs past the end (or past
// kMaxRecordPayload) starts a torn tail: the scan stops there. A record whose
// checksum is wrong is counted and skipped; the next one follows its length.
RecordScan ScanRecords(std::string_view content, std::string_view header);

// Reads the whole file. Fails with "open <path>: <reason>" or
// "read <path>: <reason>", the reason as ErrnoText gives it.
Result<std::string> ReadWhole(const std::string& path);

// Writes all of `data` at `offset` (pwrite, again on EINTR); 0 or the errno
// of the failure (EIO for a write that wrote nothing).
int WriteAt(int fd, std::string_view data, uint64_t offset);

// fdatasync, again on EINTR; 0 or the errno.
int SyncData(int fd);

// Creates the directory `path` with mode 0700; one that exists is fine.
// Fails with "create directory <path>: <reason>".
Status MakeDir(const std::string& path);
// Creates `path` and its missing parents, each with mode 0700; fails as
// MakeDir does, for the first that cannot be made.
Status MakeDirs(const std::string& path);

// fsync of the directory `dir` (again on EINTR), so that the names made or
// removed in it last. Fails with "open directory <dir>: <reason>" or
// "sync directory <dir>: <reason>".
Status SyncDirectory(const std::string& dir);

// Opens `dir`/lock (mode 0600) and takes an exclusive flock on it without
// waiting; returns the descriptor, which holds the lock until closed.
// Fails with "open <lock>: <reason>", "lock <lock>: <reason>" or, when
// another process holds it, "<noun> directory <dir> is in use by another
// agent (<lock> is locked)".
Result<int> LockDirectory(const std::string& dir, std::string_view noun);

// `prefix`, `number` as 16 lower-case hex digits, `suffix`.
std::string HexName(std::string_view prefix, uint64_t number, std::string_view suffix);
// The number of a name HexName made; false for any other name.
bool ParseHexName(std::string_view name, std::string_view prefix, std::string_view suffix,
                  uint64_t& number);

// "1 <one>" or "<n> <many>".
std::string Plural(size_t n, std::string_view one, std::string_view many);

}  // namespace vestro
