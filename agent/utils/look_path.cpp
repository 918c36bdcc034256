/*
 * Directories are tried in order and the first match wins; IsOnPath applies the same file test but
 * skips the search for names holding a slash.
 */
#include "agent/utils/look_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "agent/utils/strings.h"

namespace vestro {

namespace {
bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, and an execute bit for owner, group or others is enough, whether
  // or not this process may use it.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}
}  // namespace

Result<std::string> LookPath(std::string_view name, std::string_view search_path) {
  for (std::string_view dir : Split(search_path, ':')) {
    std::string candidate = dir.empty() ? std::string(".") : std::string(dir);
    candidate += '/';
    candidate += name;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return Fail("exec: " + Quote(name) + ": executable file not found in $PATH");
}

bool IsOnPath(const std::string& program) {
  if (program.empty()) return false;
  if (program.find('/') != std::string::npos) return IsExecutableFile(program);
  const char* path = std::getenv("PATH");
  return path != nullptr && LookPath(program, path).has_value();
}

}  // namespace vestro
