// Text generators for the parser benchmarks: each writes N records of one
// command's output (or one kernel file) in the layout of the captures under
// tests/fixtures/<collector>/, and counts the records it wrote so that a
// benchmark can check the parser saw every one of them before timing it.
//
// Values vary with the record number so that no two records are the same,
// but the output is deterministic: the same N always gives the same text.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace vestro::bench {

// A generated text and the number of records a correct parser finds in it.
struct Generated {
  std::string text;
  size_t records = 0;
};

// Marks the benchmark as failed when the parser's count differs from the
// generator's; returns false then, and the benchmark must return at once.
inline bool ExpectRecords(benchmark::State& state, size_t got, size_t want, const char* what) {
  if (got == want) return true;
  const std::string message = fmt::format("{}: parsed {} records, generated {}", what, got, want);
  state.SkipWithError(message.c_str());
  return false;
}

// Reports the input size for the complexity fit and the throughput columns.
// The size argument of a benchmark run.
inline size_t Arg(const benchmark::State& state) { return static_cast<size_t>(state.range(0)); }

inline void ReportSize(benchmark::State& state, const Generated& input) {
  state.SetComplexityN(static_cast<int64_t>(input.records));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * input.records));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.text.size()));
}

// An hexadecimal identifier of `digits` characters derived from `seed`.
inline std::string HexId(uint64_t seed, int digits) {
  std::string out;
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
  while (static_cast<int>(out.size()) < digits) {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    out += fmt::format("{:016x}", x);
  }
  out.resize(static_cast<size_t>(digits));
  return out;
}

// --- Process listings ---------------------------------------------------------

// `ps -eo pid,ppid,user,pcpu,pmem,vsz,rss,tty,stat,etimes,time,args
// --no-headers`: one line per process (PID 1 left out, the parser skips it).
inline Generated PsSnapshotText(size_t n) {
  static constexpr const char* kUsers[] = {"root", "app", "postgres", "www-data", "nobody"};
  static constexpr const char* kCommands[] = {
      "/usr/bin/java -Xmx4g -jar /opt/app/app.jar",
      "postgres: checkpointer",
      "/usr/sbin/nginx -g daemon on; master_process on;",
      "[kworker/3:2-events]",
      "/usr/lib/systemd/systemd-journald",
      "python3 /opt/tools/worker.py --queue default --concurrency 4"};
  Generated g;
  g.text.reserve(n * 110);
  for (size_t i = 0; i < n; ++i) {
    const size_t pid = 2 + i;
    g.text +=
        fmt::format("{:>7} {:>7} {:<8} {:>5.1f} {:>4.1f} {:>7} {:>6} {:<8} {:<5} {:>8} {} {}\n",
                    pid, i % 3 == 0 ? 1 : pid / 2, kUsers[i % 5], (i % 997) / 10.0, (i % 89) / 10.0,
                    40000 + i * 13, 9000 + i * 7, i % 4 ? "?" : "pts/0", i % 7 ? "S" : "Rl",
                    120 + i * 31, i % 2 ? "00:01:45" : "2-03:09:05", kCommands[i % 6]);
    ++g.records;
  }
  return g;
}

// `ps -aeo pid,user,time,etimes,vsize,rssize,args`: the heading, then one
// line per process.
inline Generated JobListingText(size_t n) {
  static constexpr const char* kUsers[] = {"root", "app", "postgres", "www-data", "nobody"};
  static constexpr const char* kCommands[] = {
      "/sbin/init splash", "[kthreadd]", "postgres: checkpointer",
      "/usr/bin/java -Xmx4g -jar /opt/app/app.jar", "/usr/sbin/sshd -D"};
  Generated g;
  g.text.reserve(n * 80);
  g.text += "    PID USER         TIME ELAPSED    VSZ   RSS COMMAND\n";
  for (size_t i = 0; i < n; ++i) {
    g.text += fmt::format("{:>7} {:<8} {:02}:{:02}:{:02} {:>7} {:>6} {:>5} {}\n", 1 + i,
                          kUsers[i % 5], (i / 3600) % 24, (i / 60) % 60, i % 60, 864000 - i,
                          168000 + i, 12000 + i % 4096, kCommands[i % 5]);
    ++g.records;
  }
  return g;
}

// --- Filesystems, disks, swap -------------------------------------------------

// `df -klP`: the heading, then one row per filesystem (logical volumes,
// with a tmpfs every tenth row; every row is a record, reported or not).
inline Generated DfText(size_t n) {
  Generated g;
  g.text.reserve(n * 80);
  g.text += "Filesystem     1024-blocks      Used Available Capacity Mounted on\n";
  for (size_t i = 0; i < n; ++i) {
    const uint64_t total = 490617784 + i * 1024;
    const uint64_t used = total / (2 + i % 5);
    if (i % 10 == 9) {
      g.text += fmt::format("tmpfs          {:>11} {:>9} {:>9} {:>7}% /run/user/{}\n", 1634112,
                            2200 + i, 1631912 - i, 1, 1000 + i);
    } else {
      g.text += fmt::format("/dev/mapper/vg{}-lv{} {:>11} {:>9} {:>9} {:>7}% /srv/data{}\n", i / 50,
                            i, total, used, total - used, used * 100 / total, i);
    }
    ++g.records;
  }
  return g;
}

// `vmstat -d`: the two heading lines, then one line per disk (NVMe
// namespaces, so every name is a physical disk).
inline Generated VmstatDiskText(size_t n) {
  Generated g;
  g.text +=
      "disk- ------------reads------------ ------------writes----------- -----IO------\n"
      "       total merged sectors      ms  total merged sectors      ms    cur    sec\n";
  for (size_t i = 0; i < n; ++i) {
    g.text += fmt::format("nvme{}n1 {:>6} {:>6} {:>7} {:>7} {:>6} {:>6} {:>7} {:>7} {:>6} {:>6}\n",
                          i, 125431 + i, 23, 9876543 + i * 8, 45678, 234567 + i, 12345,
                          8765432 + i * 8, 98765, 0, 155);
    ++g.records;
  }
  return g;
}

// `swapon --show --bytes --noheadings`: one line per swap device.
inline Generated SwaponText(size_t n) {
  Generated g;
  for (size_t i = 0; i < n; ++i) {
    g.text += fmt::format("/dev/dm-{} partition {} {} -{}\n", i, 8589930496ull + i * 4096,
                          1073741824ull + i, 2 + i);
    ++g.records;
  }
  return g;
}

// --- Network ------------------------------------------------------------------

inline std::string InterfaceName(size_t i) { return fmt::format("eth{}", i); }

// `ip -f inet addr`: the loopback, then one block per interface with its
// address (records: the interfaces besides the loopback).
inline Generated IpAddrText(size_t n) {
  Generated g;
  g.text +=
      "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN group default qlen "
      "1000\n"
      "    inet 127.0.0.1/8 scope host lo\n"
      "       valid_lft forever preferred_lft forever\n";
  for (size_t i = 0; i < n; ++i) {
    const std::string name = InterfaceName(i);
    g.text += fmt::format(
        "{}: {}: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc fq_codel state UP group "
        "default qlen 1000\n"
        "    altname enp0s{}\n"
        "    inet 10.{}.{}.15/24 brd 10.{}.{}.255 scope global dynamic noprefixroute {}\n"
        "       valid_lft 85943sec preferred_lft 85943sec\n",
        i + 2, name, i, i / 256, i % 256, i / 256, i % 256, name);
    ++g.records;
  }
  return g;
}

// `ip -s link`: the loopback, then one block per interface with its RX and
// TX counters (records: the interfaces besides the loopback).
inline Generated IpLinkText(size_t n) {
  Generated g;
  g.text +=
      "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN mode DEFAULT group "
      "default qlen 1000\n"
      "    link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00\n"
      "    RX:  bytes packets errors dropped  missed   mcast\n"
      "      91234567   81234      0       0       0       0\n"
      "    TX:  bytes packets errors dropped carrier collsns\n"
      "      91234567   81234      0       0       0       0\n";
  for (size_t i = 0; i < n; ++i) {
    g.text += fmt::format(
        "{}: {}: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc fq_codel state UP mode DEFAULT "
        "group default qlen 1000\n"
        "    link/ether 52:54:00:{:02x}:{:02x}:01 brd ff:ff:ff:ff:ff:ff\n"
        "    RX:  bytes packets errors dropped  missed   mcast\n"
        "    {:>10} {:>7}      0       0       0     112\n"
        "    TX:  bytes packets errors dropped carrier collsns\n"
        "    {:>10} {:>7}      0       0       0       0\n",
        i + 2, InterfaceName(i), (i / 256) % 256, i % 256, 1234567890 + i, 987654 + i,
        987654321 + i, 654321 + i);
    ++g.records;
  }
  return g;
}

// `ifconfig -a` in the newer layout: one block per interface.
inline Generated IfconfigText(size_t n) {
  Generated g;
  for (size_t i = 0; i < n; ++i) {
    g.text += fmt::format(
        "{}: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"
        "        inet 10.{}.{}.10  netmask 255.255.0.0  broadcast 10.{}.255.255\n"
        "        inet6 fe80::5054:ff:feaa:{:04x}  prefixlen 64  scopeid 0x20<link>\n"
        "        ether 52:54:00:aa:{:02x}:{:02x}  txqueuelen 1000  (Ethernet)\n"
        "        RX packets {}  bytes {} (800.0 MB)\n"
        "        RX errors 0  dropped 0  overruns 0  frame 0\n"
        "        TX packets {}  bytes {} (400.0 MB)\n"
        "        TX errors 0  dropped 0 overruns 0  carrier 0  collisions 0\n\n",
        InterfaceName(i), i / 256, i % 256, i / 256, i, (i / 256) % 256, i % 256, 600000 + i,
        800000000 + i, 300000 + i, 400000000 + i);
    ++g.records;
  }
  return g;
}

// --- Kernel files ---------------------------------------------------------------

// /proc/meminfo: the usual keys, then `extra` more counters the parser does
// not read (records: the lines).
inline Generated MeminfoText(size_t extra) {
  static constexpr const char* kKeys[] = {
      "MemTotal:",        "MemFree:",        "MemAvailable:", "Buffers:",
      "Cached:",          "SwapCached:",     "Active:",       "Inactive:",
      "Active(anon):",    "Inactive(anon):", "Active(file):", "Inactive(file):",
      "Unevictable:",     "Mlocked:",        "SwapTotal:",    "SwapFree:",
      "Dirty:",           "Writeback:",      "AnonPages:",    "Mapped:",
      "Shmem:",           "KReclaimable:",   "Slab:",         "SReclaimable:",
      "SUnreclaim:",      "KernelStack:",    "PageTables:",   "CommitLimit:",
      "Committed_AS:",    "VmallocTotal:",   "VmallocUsed:",  "Percpu:",
      "HugePages_Total:", "Hugepagesize:",   "DirectMap4k:"};
  Generated g;
  size_t i = 0;
  for (const char* key : kKeys) {
    g.text += fmt::format("{:<16}{:>10} kB\n", key, 16340000 - i * 1000);
    ++g.records;
    ++i;
  }
  for (size_t k = 0; k < extra; ++k) {
    g.text += fmt::format("{:<16}{:>10} kB\n", fmt::format("Extra{}:", k), k);
    ++g.records;
  }
  return g;
}

// /proc/vmstat: `n` counter lines, "pswpin" and "pswpout" among them.
inline Generated ProcVmstatText(size_t n) {
  Generated g;
  for (size_t i = 0; i < n; ++i) {
    if (i == n / 3) {
      g.text += fmt::format("pswpin {}\n", 1234 + i);
    } else if (i == n / 3 + 1) {
      g.text += fmt::format("pswpout {}\n", 5678 + i);
    } else {
      g.text += fmt::format("nr_counter_{} {}\n", i, i * 17);
    }
    ++g.records;
  }
  return g;
}

// /proc/spl/kstat/zfs/arcstats: the two heading lines, then `n` counters,
// the ones the ARC collector reads among them.
inline Generated ArcstatsText(size_t n) {
  static constexpr const char* kRead[] = {"hits",      "iohits",   "misses",           "l2_hits",
                                          "l2_misses", "l2_asize", "l2_prefetch_asize"};
  Generated g;
  g.text +=
      "13 1 0x01 147 39984 5587185468 2871290361947\n"
      "name                            type data\n";
  for (size_t i = 0; i < n; ++i) {
    const std::string name = i < 7 ? std::string(kRead[i]) : fmt::format("counter_{}", i);
    g.text += fmt::format("{:<32}4    {}\n", name, 18446744 + i);
    ++g.records;
  }
  return g;
}

// `dmesg --time-format=iso --level=err`: `n` lines one second apart.
inline Generated DmesgText(size_t n) {
  static constexpr const char* kMessages[] = {
      "EXT4-fs error (device sdb1): ext4_find_entry:1658: inode #2: comm ls: reading directory "
      "lblock 0",
      "blk_update_request: I/O error, dev sdb, sector 2048 op 0x0:(READ) flags 0x80700 phys_seg "
      "1 prio class 0",
      "Buffer I/O error on dev sdb1, logical block 0, async page read"};
  Generated g;
  g.text.reserve(n * 120);
  for (size_t i = 0; i < n; ++i) {
    const size_t t = 5 * 3600 + i;
    g.text += fmt::format("2026-12-15T{:02}:{:02}:{:02},{:06}+01:00 {}\n", (t / 3600) % 24,
                          (t / 60) % 60, t % 60, i % 1000000, kMessages[i % 3]);
    ++g.records;
  }
  return g;
}

// `nfsiostat 30 2`: two reports of `n` mounts, six values per data line
// (records: the mounts).
inline Generated NfsiostatText(size_t n) {
  Generated g;
  for (int report = 0; report < 2; ++report) {
    for (size_t i = 0; i < n; ++i) {
      g.text += fmt::format(
          "\nnas{:02}:/export/share{} mounted on /mnt/share{}:\n\n"
          "           ops/s       rpc bklog\n"
          "          12.481           0.000\n\n"
          "read:              ops/s            kB/s           kB/op         retrans    avg RTT "
          "(ms)    avg exe (ms)  avg queue (ms)          errors\n"
          "                   3.104         412.227         132.803        0 (0.0%)           "
          "0.861           0.932           0.041        0 (0.0%)\n"
          "write:             ops/s            kB/s           kB/op         retrans    avg RTT "
          "(ms)    avg exe (ms)  avg queue (ms)          errors\n"
          "                   9.377        1203.554         128.352        2 (0.0%)           "
          "2.115           2.310           0.120        0 (0.0%)\n",
          i % 16, i, i);
      if (report == 1) ++g.records;
    }
  }
  return g;
}

// --- Storage --------------------------------------------------------------------

// `multipath -ll`: `n` maps, each with two path groups of one path.
inline Generated MultipathText(size_t n) {
  static constexpr const char* kStates[] = {"active ready running", "active ghost running",
                                            "failed faulty offline", "active i/o pending running"};
  Generated g;
  g.text.reserve(n * 330);
  for (size_t i = 0; i < n; ++i) {
    g.text += fmt::format(
        "mpath{} (3600508b4{}) dm-{} HP,HSV210\n"
        "size=20G features='1 queue_if_no_path' hwhandler='1 alua' wp=rw\n"
        "|-+- policy='service-time 0' prio=50 status=active\n"
        "| `- {}:0:0:{} sd{} 8:{}  {}\n"
        "`-+- policy='service-time 0' prio=10 status=enabled\n"
        "  `- {}:0:0:{} sd{}x 8:{}  {}\n",
        i, HexId(i, 24), i + 2, 1 + i % 8, i, i, (16 * i) % 256, kStates[i % 2], 9 + i % 8, i, i,
        (16 * i + 8) % 256, kStates[2 + i % 2]);
    ++g.records;
  }
  return g;
}

// `lsblk -b -o NAME,SIZE -dn`: `n` disks.
inline Generated LsblkDisksText(size_t n) {
  Generated g;
  for (size_t i = 0; i < n; ++i) {
    g.text += fmt::format("sd{}  {:>14}\n", i, 21474836480ull + i * 512);
    ++g.records;
  }
  return g;
}

// `lsblk -P -o NAME,KNAME,TYPE,MOUNTPOINT,WWN`: `n` disks, each with a
// partition (records: the disks).
inline Generated LsblkWwnPairsText(size_t n) {
  Generated g;
  for (size_t i = 0; i < n; ++i) {
    const std::string wwn = HexId(i, 16);
    g.text += fmt::format(
        "NAME=\"sd{0}\" KNAME=\"sd{0}\" TYPE=\"disk\" MOUNTPOINT=\"\" WWN=\"0x{1}\"\n"
        "NAME=\"sd{0}1\" KNAME=\"sd{0}1\" TYPE=\"part\" MOUNTPOINT=\"/data{0}\" WWN=\"0x{1}\"\n",
        i, wwn);
    ++g.records;
  }
  return g;
}

// `lsblk -P -o NAME,KNAME,TYPE,MOUNTPOINT`: `n` logical volumes, each after
// its physical disk (records: the logical volumes).
inline Generated LsblkLvmPairsText(size_t n) {
  Generated g;
  for (size_t i = 0; i < n; ++i) {
    g.text += fmt::format(
        "NAME=\"sd{0}\" KNAME=\"sd{0}\" TYPE=\"disk\" MOUNTPOINT=\"\"\n"
        "NAME=\"vg{1}-lv--data{0}\" KNAME=\"dm-{0}\" TYPE=\"lvm\" MOUNTPOINT=\"/srv/data{0}\"\n",
        i, i / 10);
    ++g.records;
  }
  return g;
}

// The pool layout of the generated ZFS texts: pools of up to 30 disks in
// raidz2 vdevs of up to 6 disks, disk i in pool i / 30 and vdev
// (i % 30) / 6.
struct ZfsLayout {
  static std::string Pool(size_t disk) { return fmt::format("pool{}", disk / 30); }
  static std::string Vdev(size_t disk) { return fmt::format("raidz2-{}", (disk % 30) / 6); }
  static std::string Disk(size_t disk) { return fmt::format("sd{}", disk); }
  static bool StartsPool(size_t disk) { return disk % 30 == 0; }
  static bool StartsVdev(size_t disk) { return disk % 6 == 0; }
};

// `zpool status`: `n` disks (records: the disks filed under a vdev).
inline Generated ZpoolStatusText(size_t n) {
  Generated g;
  for (size_t i = 0; i < n; ++i) {
    if (ZfsLayout::StartsPool(i)) {
      if (i > 0) g.text += "\nerrors: No known data errors\n\n";
      g.text += fmt::format(
          "  pool: {0}\n"
          " state: ONLINE\n"
          "  scan: scrub repaired 0B in 00:00:05 with 0 errors on Sun Dec 13 00:24:06 2026\n"
          "config:\n\n"
          "\tNAME           STATE     READ WRITE CKSUM\n"
          "\t{0:<14} ONLINE       0     0     0\n",
          ZfsLayout::Pool(i));
    }
    if (ZfsLayout::StartsVdev(i)) {
      g.text += fmt::format("\t  {:<12} ONLINE       0     0     0\n", ZfsLayout::Vdev(i));
    }
    g.text += fmt::format("\t    {:<10} {:<9}{:>3}{:>6}     0\n", ZfsLayout::Disk(i),
                          i % 97 == 5 ? "FAULTED" : "ONLINE", i % 97 == 5 ? 3 : 0, 0);
    ++g.records;
  }
  if (n > 0) g.text += "\nerrors: No known data errors\n";
  return g;
}

// `zpool list -vHp`: pool, vdev and disk rows of `n` disks (records: the
// vdev and disk rows).
inline Generated ZpoolListVerboseText(size_t n) {
  Generated g;
  for (size_t i = 0; i < n; ++i) {
    if (ZfsLayout::StartsPool(i)) {
      g.text += fmt::format(
          "{}\t3985729650688\t1208925819614\t2776803831074\t-\t-\t12\t30\t1.00\t"
          "ONLINE\t-\n",
          ZfsLayout::Pool(i));
    }
    if (ZfsLayout::StartsVdev(i)) {
      g.text += fmt::format(
          "\t{}\t3985729650688\t1208925819614\t2776803831074\t-\t-\t12\t30\t-\t"
          "ONLINE\n",
          ZfsLayout::Vdev(i));
      ++g.records;
    }
    g.text += fmt::format("\t{}\t{}\t-\t-\t-\t-\t-\t-\t-\tONLINE\n", ZfsLayout::Disk(i),
                          4000787030016ull + i);
    ++g.records;
  }
  return g;
}

// `zpool iostat -vHp <step> 2`: two reports of the pool, vdev and disk rows
// of `n` disks (records: the rows of one report).
inline Generated ZpoolIostatVerboseText(size_t n) {
  Generated g;
  for (int report = 0; report < 2; ++report) {
    for (size_t i = 0; i < n; ++i) {
      if (ZfsLayout::StartsPool(i)) {
        g.text += fmt::format("{}\t1208925819614\t2776803831074\t9\t36\t900000\t3600000\n",
                              ZfsLayout::Pool(i));
        if (report == 1) ++g.records;
      }
      if (ZfsLayout::StartsVdev(i)) {
        g.text += fmt::format("{}\t1208925819614\t2776803831074\t9\t36\t900000\t3600000\n",
                              ZfsLayout::Vdev(i));
        if (report == 1) ++g.records;
      }
      g.text += fmt::format("{}\t-\t-\t{}\t18\t450000\t1800000\n", ZfsLayout::Disk(i), i % 9);
      if (report == 1) ++g.records;
    }
  }
  return g;
}

// --- Containers -------------------------------------------------------------------

// The engine's answer to "/containers/json?all=true&size=true": `n`
// containers in the layout the engine writes.
inline Generated ContainerListJson(size_t n) {
  Generated g;
  g.text.reserve(n * 1100 + 2);
  g.text += "[";
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) g.text += ",";
    const bool running = i % 4 != 3;
    g.text += fmt::format(
        R"({{"Id":"{0}","Names":["/svc-{1}"],"Image":"registry.example.com/team/svc:{2}",)"
        R"("ImageID":"sha256:{3}","Command":"/docker-entrypoint.sh nginx -g 'daemon off;'",)"
        R"("Created":{4},"Ports":[{{"IP":"0.0.0.0","PrivatePort":80,"PublicPort":{5},"Type":"tcp"}}],)"
        R"("SizeRw":{6},"SizeRootFs":{7},"Labels":{{"com.docker.compose.project":"shop",)"
        R"("com.docker.compose.service":"svc-{1}"}},"State":"{8}","Status":"{9}",)"
        R"("HostConfig":{{"NetworkMode":"bridge"}},"NetworkSettings":{{"Networks":{{"bridge":)"
        R"({{"IPAddress":"172.17.{10}.{11}","MacAddress":"02:42:ac:11:{10:02x}:{11:02x}"}}}}}},)"
        R"("Mounts":[{{"Type":"volume","Name":"data-{1}","Source":"/var/lib/docker/volumes/data-{1}/_data",)"
        R"("Destination":"/usr/share/nginx/html","Driver":"local","Mode":"z","RW":true,"Propagation":""}}]}})",
        HexId(i, 64), i, i % 7, HexId(i + 7, 64), 1714557012 + i, 8080 + i % 1000, 1093 + i,
        43283562 + i, running ? "running" : "exited",
        running ? "Up 3 hours" : "Exited (0) 2 hours ago", (i / 250) % 256, 2 + i % 250);
    ++g.records;
  }
  g.text += "]";
  return g;
}

// The engine's answer to "/containers/<id>/stats?stream=false" (cgroup v2)
// with `devices` block devices and `networks` interfaces.
inline Generated ContainerStatsJson(size_t devices, size_t networks) {
  Generated g;
  std::string blkio;
  for (size_t d = 0; d < devices; ++d) {
    if (d > 0) blkio += ",";
    // The same device numbers as `LsblkDText`.
    blkio += fmt::format(R"({{"major":{0},"minor":{1},"op":"read","value":{2}}},)"
                         R"({{"major":{0},"minor":{1},"op":"write","value":{3}}})",
                         8 + d / 16, (d % 16) * 16, 4096 + d, 2048 + d);
    g.records += 2;
  }
  std::string nets;
  for (size_t k = 0; k < networks; ++k) {
    if (k > 0) nets += ",";
    nets += fmt::format(R"("eth{}":{{"rx_bytes":{},"rx_packets":41,"rx_errors":0,"rx_dropped":0,)"
                        R"("tx_bytes":{},"tx_packets":12,"tx_errors":0,"tx_dropped":0}})",
                        k, 5532 + k, 1130 + k);
  }
  g.text = fmt::format(
      R"({{"read":"2024-05-01T10:00:00.987654321Z","preread":"0001-01-01T00:00:00Z",)"
      R"("pids_stats":{{"current":3,"limit":18946}},"blkio_stats":{{"io_service_bytes_recursive":[{}],)"
      R"("io_serviced_recursive":null,"io_queue_recursive":null,"io_service_time_recursive":null,)"
      R"("io_wait_time_recursive":null,"io_merged_recursive":null,"io_time_recursive":null,)"
      R"("sectors_recursive":null}},"num_procs":0,"storage_stats":{{}},)"
      R"("cpu_stats":{{"cpu_usage":{{"total_usage":76593000,"usage_in_kernelmode":30188000,)"
      R"("usage_in_usermode":46405000}},"system_cpu_usage":29830540000000,"online_cpus":2,)"
      R"("throttling_data":{{"periods":0,"throttled_periods":0,"throttled_time":0}}}},)"
      R"("precpu_stats":{{"cpu_usage":{{"total_usage":0,"usage_in_kernelmode":0,"usage_in_usermode":0}},)"
      R"("throttling_data":{{"periods":0,"throttled_periods":0,"throttled_time":0}}}},)"
      R"("memory_stats":{{"usage":7233536,"stats":{{"active_anon":2502656,"active_file":1089536,)"
      R"("anon":4083712,"file":1650688,"inactive_anon":1581056,"inactive_file":561152,)"
      R"("kernel":790528,"kernel_stack":49152,"pgfault":2387,"pgmajfault":0,"shmem":0,)"
      R"("slab":573440,"sock":0}},"limit":8335577088}},"name":"/web","id":"{}",)"
      R"("networks":{{{}}}}})",
      blkio, HexId(1, 64), nets);
  return g;
}

// A cgroup v2 "io.stat" file with `n` devices.
inline Generated IoStatText(size_t n) {
  Generated g;
  for (size_t i = 0; i < n; ++i) {
    g.text += fmt::format("{}:{} rbytes={} wbytes={} rios={} wios={} dbytes=0 dios=0\n",
                          i % 2 ? 259 : 8, i, 2433024 + i, 1052672 + i, 91 + i, 38 + i);
    ++g.records;
  }
  return g;
}

// `lsblk -d`: the heading, then `n` disks (disk i is major 8 + i / 16,
// minor (i % 16) * 16).
inline Generated LsblkDText(size_t n) {
  Generated g;
  g.text += "NAME    MAJ:MIN RM   SIZE RO TYPE MOUNTPOINTS\n";
  for (size_t i = 0; i < n; ++i) {
    g.text += fmt::format("sd{:<5} {:>3}:{:<4} 0 238.5G  0 disk \n", i, 8 + i / 16, (i % 16) * 16);
    ++g.records;
  }
  return g;
}

}  // namespace vestro::bench
