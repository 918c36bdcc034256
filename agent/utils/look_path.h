// Finding a program on the executable search path, the way the shell would,
// without starting one.
#pragma once

#include <string>
#include <string_view>

#include "agent/utils/error.h"

namespace vestro {

// The first executable regular file named `name` in the directories of
// `search_path` (a PATH value: ':' separated, an empty entry meaning the
// working directory). Fails with
// `exec: "<name>": executable file not found in $PATH`.
[[nodiscard]] Result<std::string> LookPath(std::string_view name, std::string_view search_path);

// Whether `program` is found on the process's PATH (or, when it holds a "/",
// whether that file is executable).
bool IsOnPath(const std::string& program);

}  // namespace vestro
