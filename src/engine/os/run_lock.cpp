#include "engine/os/run_lock.h"

#include <charconv>
#include <chrono>
#include <thread>

namespace engine::os {

std::optional<std::uint64_t> lock_file_pid(const std::string& text) {
  // The first line: a holder writes its id over a longer one, then cuts the rest.
  std::string_view digits(text);
  digits = digits.substr(0, digits.find('\n'));
  if (!digits.empty() && digits.back() == '\r') digits.remove_suffix(1);
  std::uint64_t pid = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || pid == 0) return std::nullopt;
  return pid;
}

std::optional<std::uint64_t> holder_pid(const std::function<std::string()>& read) {
  std::optional<std::uint64_t> pid = lock_file_pid(read());
  for (int tries = 0; !pid && tries < 50; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pid = lock_file_pid(read());
  }
  return pid;
}

}  // namespace engine::os
