// Pure parser and arithmetic for the disk I/O collector: the text of
// `vmstat -d` in, per-disk cumulative counters out; counter differences and
// the text forms of the reported values. No I/O, no clock, no logging; safe
// to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vestro {

// One disk line of `vmstat -d`.
struct ParsedIOStat {
  std::string Device;
  double IOPSRead = 0;      // reads completed
  double IOPSWrite = 0;     // writes completed
  double SectorsRead = 0;   // sectors read
  double SectorsWrite = 0;  // sectors written
  double MSRead = 0;        // milliseconds spent reading
  double MSWrite = 0;       // milliseconds spent writing
};

// The six cumulative counters of one disk.
struct DiskCounters {
  double IOPSRead = 0;
  double IOPSWrite = 0;
  double SectorsRead = 0;
  double SectorsWrite = 0;
  double MSRead = 0;
  double MSWrite = 0;

  // `after` minus this record, field by field (called on the older record).
  DiskCounters Diff(const DiskCounters& after) const;
  // True when any counter of this (newer) record is smaller than in `before`.
  bool DidCounterReset(const DiskCounters& before) const;
  bool operator==(const DiskCounters&) const = default;
};

DiskCounters CountersOf(const ParsedIOStat& stat);

// "{IOPSRead:100 IOPSWrite:0 ...}": the record with its field names, numbers
// in their shortest form (for log lines).
std::string FormatCounters(const DiskCounters& c);

// Whether `device` begins like a physical disk: SCSI/SATA, IDE and virtio
// disks (sda, hdb, vdaa), NVMe namespaces (nvme0n1) and Xen disks (xvda).
// Matches "^(?:[hsv]d[a-z]{1,2}|nvme\d+n\d{1,2}|xvd[a-z]{1,2})" anchored at
// the start only; dm-0, md127, loop0 and sr0 do not.
bool IsPhysicalDisk(std::string_view device);

// Every line of `vmstat -d` with more than 8 fields whose first field is a
// physical disk, in output order. Fields: 1 device, 2 reads, 4 sectors read,
// 5 ms reading, 6 writes, 8 sectors written, 9 ms writing. A counter that
// does not parse as a finite number counts as 0. Never fails.
std::vector<ParsedIOStat> FormatVmStatCmd(std::string_view output);

// Average milliseconds per operation: `ms` / `ops` when `ops` > 0, else `ms`.
double AverageLatency(double ms, double ops);

// Fixed-point text, shortest that reads back to the same number ("2.5",
// "20", "0").
std::string FormatShortestFixed(double v);

}  // namespace vestro
