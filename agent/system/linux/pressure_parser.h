// Pure parser for the kernel's pressure stall files (/proc/pressure/cpu, io,
// memory): text in, the 60-second averages out. No I/O, no clock, no
// logging; safe to call from any thread.
//
// A file looks like
//   some avg10=0.00 avg60=1.25 avg300=0.80 total=123456
//   full avg10=0.00 avg60=0.50 avg300=0.20 total=65432
// (cpu had no "full" line before Linux 5.13).
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace vestro {

// The "avg60" texts of one file, exactly as written; empty when the line is
// missing.
struct PsiValues {
  std::string some;
  std::string full;
};

// For each line holding "avg60=" followed by digits and dots: a line that
// begins with "some" gives the "some" value, one that begins with "full" the
// "full" value; other lines are ignored. A later line of the same kind
// replaces an earlier one.
PsiValues ParsePsi(std::string_view text);

// One pressure file and the metric keys of its two lines.
struct PsiSource {
  std::string_view path;
  std::string_view some_key;
  std::string_view full_key;
};

// The files read in each pass, in order.
inline constexpr std::array<PsiSource, 3> kPsiSources = {{
    {"/proc/pressure/cpu", "psi_cpu_some", "psi_cpu_full"},
    {"/proc/pressure/io", "psi_io_some", "psi_io_full"},
    {"/proc/pressure/memory", "psi_memory_some", "psi_memory_full"},
}};

}  // namespace vestro
