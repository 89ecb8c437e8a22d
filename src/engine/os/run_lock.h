#pragma once
// A working directory belongs to one run at a time. The run holds a lock on a
// file there that the operating system keeps for the process and lets go of
// however the process ends, kill -9 included. The file itself proves nothing
// (a killed run leaves it behind), so it is never removed and never trusted:
// only the lock counts. The holder writes its process id into the file, where
// a run that finds the directory taken reads it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace engine::os {

// The lock file, in the working directory.
inline constexpr const char* kRunLockFile = "monitor.lock";

// The lock, held until this object ends (or the process does).
class RunLock {
 public:
  explicit RunLock(std::intptr_t handle) : handle_(handle) {}
  RunLock(RunLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
  RunLock& operator=(RunLock&&) = delete;
  RunLock(const RunLock&) = delete;
  ~RunLock();

 private:
  std::intptr_t handle_;  // a file descriptor, or a HANDLE on Windows
};

// Another process holds the lock: its id, when the file gives one.
struct LockHeld {
  std::optional<std::uint64_t> pid;
};

// Takes the lock on the file at path, made when missing, and writes this
// process's id into it; or finds it held. Throws std::runtime_error (text like
// Python's OSError) when the file cannot be opened or locked at all.
std::variant<RunLock, LockHeld> take_run_lock(const std::string& path);

// The holder's id, from read (the lock file's text): the holder writes it
// just after it locks, so a moment's patience reads it rather than an empty
// file. None when the file gives none.
std::optional<std::uint64_t> holder_pid(const std::function<std::string()>& read);

// The process id a lock file's text gives: its first line, decimal digits;
// anything else gives none.
std::optional<std::uint64_t> lock_file_pid(const std::string& text);

}  // namespace engine::os
