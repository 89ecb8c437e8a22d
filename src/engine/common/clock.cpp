#include "engine/common/clock.h"

#include <chrono>
#include <ctime>

namespace engine {

// The time of day from the clock Python's datetime.now() reads. std::time
// reads a coarser clock on Linux that lags it near each second's boundary, so
// a time taken here just after one taken in Python could read a second
// earlier.
std::string local_time(const char* format) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char buffer[64];
  const std::size_t n = std::strftime(buffer, sizeof buffer, format, &local);
  return std::string(buffer, n);
}

}  // namespace engine
