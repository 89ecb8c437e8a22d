#pragma once
// An operating-system error as Python's OSError writes it, so that a failure
// reads alike whichever side met it: "[Errno 2] No such file or directory",
// and ": 'name'" after it where it names a file or program.
#include <cstring>
#include <string>

namespace engine {

inline std::string errno_text(int err) { return "[Errno " + std::to_string(err) + "] " + std::strerror(err); }

inline std::string errno_text(int err, const std::string& name) { return errno_text(err) + ": '" + name + "'"; }

}  // namespace engine
