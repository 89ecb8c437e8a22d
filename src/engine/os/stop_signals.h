#pragma once
// A run ends the way Ctrl+C ends it whatever asks it to end: on POSIX also
// SIGTERM (kill, a service manager, shut-down) and SIGHUP (its terminal
// closed), on Windows also Ctrl+Break and the console closing. The shell
// takes the signals through Python's own signal handling; this layer gives
// what Python does not: the console's closing on Windows, and the process's
// end with the signal's own status once the run has stopped.
#include <functional>

namespace engine::os {

// Ends the process as the signal's default action does, whatever handler it
// has, so that whoever started the process sees the signal's usual status
// (128 plus its number in a shell). On Windows, where Ctrl+Break and the
// console's closing stand for the signal, as an unhandled console event ends
// a program: exit status STATUS_CONTROL_C_EXIT.
[[noreturn]] void end_by_signal(int signal);

// While it lives, the console window's closing (and the user's log-off or
// the machine's shut-down, which reach a console program the same way) calls
// ask_to_stop on the system's thread, which then holds the process's end
// until the watch ends, so that the stop can save what the run did. The
// system ends the process a few seconds after the event whatever it does.
// One watch at a time. Nothing on POSIX, where a closed terminal sends SIGHUP.
class ConsoleCloseWatch {
 public:
  explicit ConsoleCloseWatch(std::function<void()> ask_to_stop);
  ConsoleCloseWatch(const ConsoleCloseWatch&) = delete;
  ConsoleCloseWatch& operator=(const ConsoleCloseWatch&) = delete;
  ~ConsoleCloseWatch();
};

#ifdef _WIN32
// What the system's console handler does with an event (CTRL_CLOSE_EVENT and
// the like): true when the watch took it, after the watch has ended.
bool console_event(unsigned long event);
#endif

}  // namespace engine::os
