#include <windows.h>

#include <stdexcept>

#include "engine/os/native_path.h"
#include "engine/os/run_lock.h"
#include "engine/os/text_win32.h"

namespace engine::os {
namespace {

// The locked byte lies far past the id at the file's start: a lock on a range
// keeps every other handle from reading it, and the id must stay readable.
constexpr DWORD kLockedByteHigh = 1;  // offset 4 GiB; a lock may lie past the end

OVERLAPPED locked_byte() {
  OVERLAPPED at{};
  at.OffsetHigh = kLockedByteHigh;
  return at;
}

std::string read_head(HANDLE h) {
  char text[64];
  OVERLAPPED at{};
  DWORD n = 0;
  if (!::ReadFile(h, text, sizeof text, &n, &at)) return {};
  return std::string(text, n);
}

}  // namespace

RunLock::~RunLock() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::variant<RunLock, LockHeld> take_run_lock(const std::string& path) {
  // A handle no child inherits (Chrome outlives the run), sharing everything
  // so that a second run can open the file to find the holder's id.
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE h = ::CreateFileW(native_path(path).c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED) {
    h = ::CreateFileW(native_path(path).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                      nullptr);
  }
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error(last_error_text() + ": '" + path + "'");
  OVERLAPPED at = locked_byte();
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD code = ::GetLastError();
    if (code != ERROR_LOCK_VIOLATION && code != ERROR_IO_PENDING) {
      ::CloseHandle(h);
      throw std::runtime_error(last_error_text(code) + ": '" + path + "'");
    }
    const std::optional<std::uint64_t> pid = holder_pid([h] { return read_head(h); });
    ::CloseHandle(h);
    return LockHeld{pid};
  }
  // The id is for the person who meets a second run; a file that cannot take
  // it still holds the lock, which is what counts.
  const std::string id = std::to_string(::GetCurrentProcessId()) + "\r\n";
  OVERLAPPED start{};
  DWORD written = 0;
  if (::WriteFile(h, id.data(), static_cast<DWORD>(id.size()), &written, &start) && written == id.size()) {
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(id.size());
    if (::SetFilePointerEx(h, end, nullptr, FILE_BEGIN)) ::SetEndOfFile(h);
  }
  return RunLock(reinterpret_cast<std::intptr_t>(h));
}

}  // namespace engine::os
