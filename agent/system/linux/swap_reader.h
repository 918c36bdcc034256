// The in-process reader of the swap device collector, pure part: the text of
// /proc/swaps in, the same `SwapDevice` records out that `ParseSwapon` gives
// for what `swapon --show --bytes --noheadings` prints on that host. No I/O,
// no clock, no logging.
//
// What swapon (libmount's table parser and libsmartcols' printing) does, and
// this reproduces:
// - Lines are read after leading blanks; empty lines, lines opening with '#'
//   and the heading ("Filename<tab>...") are skipped. A line is: name, type
//   (both with the kernel's \ooo octal escapes decoded; a name ending in
//   " (deleted)" loses that suffix), size and used in KiB (unsigned, each
//   followed by more text), priority (signed 32-bit). A line that does not
//   read that way is left out (swapon warns on standard error).
// - Sizes are printed as KiB x 1024, in signed 64 bits.
// - Names and types are printed with control characters, and a backslash
//   that stands before an 'x', as "\xHH"; bytes that are not valid UTF-8
//   likewise (swapon running in a UTF-8 locale); blanks stay as they are.
// The printed line then goes through the parser's rules, so a name holding a
// blank shifts the columns exactly as it does for the command.
//
// Thread safety: every function is pure and may run on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/system/linux/paging_parser.h"

namespace vestro {

// What swapon prints for the table in `proc_swaps`, one line per area
// (without the column alignment, which the parser does not see).
std::string SwaponTextFromProcSwaps(std::string_view proc_swaps);

// The devices `ParseSwapon` finds in that text.
std::vector<SwapDevice> SwapDevicesFromProcSwaps(std::string_view proc_swaps);

}  // namespace vestro
