// Loads a native filesystem fixture: tests/fixtures/filesystem/native/<case>/
// holds one host state captured together (or made by hand): `mountinfo`,
// the stat/statvfs figures df saw (`statvfs_<form>`, or `statvfs` for both
// forms), the links of UUID-named devices (`links`, optional) and the df
// output (`df_<form>`), for the forms "kP" and "klP".
//
// A figures line reads "<major>:<minor> <frsize> <bsize> <blocks> <bfree>
// <bavail><TAB><mount point>"; "error <ERRNO>" stands for a failed stat (in
// place of the device) or statvfs (in place of the five figures).
#pragma once

#include <sys/sysmacros.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "agent/system/linux/filesystem_reader.h"
#include "support/test_support.h"

namespace vestro::testing {

struct NativeFsFixture {
  std::string mountinfo;
  std::map<std::string, MountProbe> probes;  // by mount point
  std::map<std::string, std::string> links;
  std::string df;
};

inline int ErrnoByName(const std::string& name) {
  static const std::map<std::string, int> kNames = {
      {"ENOENT", ENOENT}, {"EACCES", EACCES}, {"EIO", EIO}, {"ENOTCONN", ENOTCONN},
      {"ELOOP", ELOOP},   {"EPERM", EPERM}};
  auto it = kNames.find(name);
  return it == kNames.end() ? EINVAL : it->second;
}

inline std::map<std::string, MountProbe> ParseProbes(const std::string& text) {
  std::map<std::string, MountProbe> probes;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::istringstream fields(line.substr(0, tab));
    MountProbe p;
    std::string dev;
    fields >> dev;
    if (dev == "error") {
      std::string name;
      fields >> name;
      p.stat_error = ErrnoByName(name);
    } else {
      unsigned major = 0, minor = 0;
      char colon = 0;
      std::istringstream(dev) >> major >> colon >> minor;
      p.dev = makedev(major, minor);
    }
    std::string first;
    fields >> first;
    if (first == "error") {
      std::string name;
      fields >> name;
      p.statvfs_error = ErrnoByName(name);
    } else if (first != "-" && !first.empty()) {
      p.frsize = std::stoull(first);
      fields >> p.bsize >> p.blocks >> p.bfree >> p.bavail;
    }
    probes[line.substr(tab + 1)] = p;
  }
  return probes;
}

inline NativeFsFixture LoadNativeFs(const std::string& name, const std::string& form) {
  const std::string dir = "filesystem/native/" + name + "/";
  NativeFsFixture f;
  f.mountinfo = Fixture(dir + "mountinfo");
  const bool own = std::filesystem::exists(FixturePath(dir + "statvfs_" + form));
  f.probes = ParseProbes(Fixture(dir + (own ? "statvfs_" + form : std::string("statvfs"))));
  if (std::filesystem::exists(FixturePath(dir + "links"))) {
    std::istringstream lines(Fixture(dir + "links"));
    std::string line;
    while (std::getline(lines, line)) {
      size_t tab = line.find('\t');
      if (tab != std::string::npos) f.links[line.substr(0, tab)] = line.substr(tab + 1);
    }
  }
  f.df = Fixture(dir + "df_" + form);
  return f;
}

}  // namespace vestro::testing
