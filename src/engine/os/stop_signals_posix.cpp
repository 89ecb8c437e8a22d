#include <signal.h>
#include <unistd.h>

#include "engine/os/stop_signals.h"

namespace engine::os {

void end_by_signal(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);  // a signal whose default is to go on (none of the run's)
}

ConsoleCloseWatch::ConsoleCloseWatch(std::function<void()> /*ask_to_stop*/) {}

ConsoleCloseWatch::~ConsoleCloseWatch() = default;

}  // namespace engine::os
