// The in-process reader of the swap device collector, pure part: the text of
// /proc/swaps in, the `SwapDevice` records out that the command path
// (`ReadSwapon`) gives for what `swapon --show --bytes --noheadings` prints
// on that host, with the names whole. No I/O, no clock, no logging.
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
// The reader's records carry the names as the table has them (decoded, the
// " (deleted)" suffix removed, repaired where they are not UTF-8 as the
// command runner repairs text): no escapes, blanks and control characters
// as they are.
//
// The command path reads swapon's lines from the right: priority, used,
// size and type fix the columns, the name is all the text before the type
// (blanks included), with swapon's \xHH escapes decoded. What stays
// ambiguous there: a name that ends in blanks loses them (swapon pads the
// column), and a type holding a blank (the kernel writes none) shifts the
// name.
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

// The areas of /proc/swaps (what swapon lists), names whole.
SwapRead ReadProcSwaps(std::string_view proc_swaps);

// The devices of `ReadProcSwaps`.
std::vector<SwapDevice> SwapDevicesFromProcSwaps(std::string_view proc_swaps);

}  // namespace vestro
