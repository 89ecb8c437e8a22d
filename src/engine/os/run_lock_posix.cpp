#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "engine/common/errno_text.h"
#include "engine/os/run_lock.h"

namespace engine::os {
namespace {

std::runtime_error os_error(const std::string& path) { return std::runtime_error(errno_text(errno, path)); }

std::string read_head(int fd) {
  char text[64];
  const ssize_t n = ::pread(fd, text, sizeof text, 0);
  return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

RunLock::~RunLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::variant<RunLock, LockHeld> take_run_lock(const std::string& path) {
  // Not inherited: Chrome, started from the run, outlives it and must not
  // keep the directory held. A file the user may not write (left by another
  // user, say) is locked all the same; its id then stays as it is.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EACCES) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // No file to lock: the directory refused its making, and that is the reason.
    if (fd < 0 && errno == ENOENT) errno = EACCES;
  }
  if (fd < 0) throw os_error(path);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      const auto error = os_error(path);
      ::close(fd);
      throw error;
    }
    const std::optional<std::uint64_t> pid = holder_pid([fd] { return read_head(fd); });
    ::close(fd);
    return LockHeld{pid};
  }
  // The id is for the person who meets a second run; a file that cannot take
  // it (a full disk) still holds the lock, which is what counts.
  const std::string id = std::to_string(::getpid()) + "\n";
  if (::pwrite(fd, id.data(), id.size(), 0) == static_cast<ssize_t>(id.size())) {
    (void)::ftruncate(fd, static_cast<off_t>(id.size()));
  }
  return RunLock(fd);
}

}  // namespace engine::os
