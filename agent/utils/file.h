// Whole-file reads for /proc, /sys and small configuration files.
#pragma once

#include <string>

#include "agent/utils/error.h"

namespace vestro {

// Reads the whole file. Fails with "open <path>: <reason>" or
// "read <path>: <reason>".
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

}  // namespace vestro
