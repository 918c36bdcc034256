// A small receiver database for the web view's tests: the receiver's schema
// (the fixed tables, sample_tables and a few sample tables) with one agent
// whose host has two file systems, an interface and a container engine with
// two containers, their properties, samples over some minutes, kernel log
// lines and a process snapshot.
//
// Failures: the Make* functions return the SQLite error text.
// Thread safety: none needed (tests call it before starting the view).
#pragma once

#include <cstdint>
#include <string>

#include "agent/utils/error.h"

namespace vestro::testing {

struct SampleDatabase {
  std::string agent_id = "Linux_5a1e0c2d9b8f4e37a6c1d0f2e3b4a596";
  std::string host_name = "web-01";
  std::string root_fs = agent_id + "_fs.8d777f385d3dfec8";   // "/"
  std::string data_fs = agent_id + "_fs.0f6c1b2a3d4e5f60";   // "/data"
  std::string eth0 = agent_id + ".eth0";
  std::string docker = "a3f1c0de5b7e4d2c9f8e7d6c5b4a3921";   // the container engine
  std::string web_container = "4c2e9a7b1d3f";
  std::string db_container = "9e8d7c6b5a4f";
  int64_t first_sample = 1765782000;  // Unix seconds of the first minute
  int minutes = 10;                   // samples per item and table
  int kernel_lines = 30;
};

// Creates the receiver's tables in `path` (empty; WAL journal).
[[nodiscard]] Status MakeEmptyReceiverDatabase(const std::string& path);

// Creates the tables and fills them with `sample`.
[[nodiscard]] Status MakeSampleDatabase(const std::string& path, const SampleDatabase& sample = {});

}  // namespace vestro::testing
