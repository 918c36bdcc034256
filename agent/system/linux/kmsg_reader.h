// Pure reader of the kernel's log records (/dev/kmsg) for the kernel log
// collector: the records' text, the boot second and the character rules of
// the locale in, per level the entries `ParseDmesgLevel` makes of
// `dmesg --time-format=iso --level=<level>` out, entry for entry. One read of
// the records serves every level.
//
// A record reads "<prefix>,<seq>,<usec>[,...];<text>\n" followed by
// dictionary lines that begin with a blank ("\n SUBSYSTEM=pci"); those are
// not part of the message. What `dmesg` makes of a record, and so this
// reader:
// - the prefix number holds the facility (bits 3..9) and the level (bits
//   0..2); a record without a readable prefix, or of a facility past the
//   twelve dmesg names (it takes the thirteenth as well), is shown at no
//   level;
// - the time is the boot second plus the record's whole seconds since boot;
//   a time field that does not read counts as 0;
// - the kernel writes unprintable bytes of the text as "\xHH"; dmesg decodes
//   them and escapes again what the locale cannot print (every byte from
//   0x80 in the C locale; invalid sequences and unprintable characters in a
//   UTF-8 locale; NUL and control characters other than white space in
//   both), so a message may come out on several lines: the later lines are
//   read as lines of their own, as the command's output is;
// - a record with an empty text is an empty line;
// - the command's output loses the white space at its end.
//
// No I/O, no clock, no logging; safe to call from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/system/linux/syslog_parser.h"

namespace vestro {

// One record as dmesg reads it.
struct KmsgRecord {
  int facility = -1;  // -1: no facility dmesg shows
  int level = -1;     // 0 emerg .. 7 debug; -1: no level
  uint64_t usec = 0;  // since boot
  std::string text;   // the kernel's escapes decoded
};

// Splits the records' text (records back to back, as reads of /dev/kmsg
// return them) and reads each. A last record without its newline is read
// as if it had one.
std::vector<KmsgRecord> ParseKmsgRecords(std::string_view records);

// The level number of a dmesg level name ("emerg" .. "debug"), or -1.
int DmesgLevelNumber(std::string_view name);

struct KmsgView {
  // The wall-clock second of boot as dmesg reckons it: the second of
  // (real time - boot-time clock) plus the seconds spent suspended
  // (boot-time clock - monotonic clock).
  int64_t boot_seconds = 0;
  // The command's locale: UTF-8, or the C locale's plain ASCII.
  bool utf8 = false;
  // In a UTF-8 locale: whether a character above U+007F prints (printable
  // or white space in the locale). Null: all of them but U+0080..U+009F.
  bool (*wide_prints)(char32_t) = nullptr;
};

// The text of a message as dmesg prints it.
std::string DmesgEscape(std::string_view text, const KmsgView& view);

// Per name of `levels`, in that order, what `ParseDmesgLevel` gives for the
// output of `dmesg --time-format=iso --level=<name>` over the same records.
std::vector<DmesgLevelEntries> ReadKmsgLevels(std::span<const KmsgRecord> records,
                                              const KmsgView& view,
                                              std::span<const std::string_view> levels,
                                              std::string_view item_id, int64_t window_start);

}  // namespace vestro
