#pragma once
// The user's interrupt where a plain interruptible wait is not enough: a step
// that must not be cut where it happens to stand holds the interrupt until it
// is safe, and a call that has to be given up is cut short as Ctrl+C cuts it.
#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/os/stop_signals.h"

#ifndef _WIN32
#include <pthread.h>
#endif

namespace engine::shell {

namespace py = pybind11;

// Cuts the call short in the thread that runs it. On the host's main thread
// a SIGINT does it, as if the user pressed Ctrl+C again: Python's handler
// raises KeyboardInterrupt, and the signal also wakes the wait in which
// Playwright's event loop may block (select() on POSIX, through the loop's
// wake-up socket on Windows). Elsewhere, or when SIGINT has no Python handler,
// an asynchronous KeyboardInterrupt is raised in the thread, which is enough
// for a call that spins in Python code. Made on the thread to be cut.
struct Cut {
  unsigned long thread;
  bool by_signal = false;
#ifndef _WIN32
  pthread_t native;
#endif

  Cut();
  // Called from another thread, without the GIL.
  void fire() const;
  // After the call: a cut that came too late for it must not go off later.
  void withdraw() const;
};

// Runs body with the user's interrupt held: a SIGINT that comes meanwhile is
// not raised as KeyboardInterrupt wherever Python code happens to run (a log
// call, the middle of a library's own set-up), but kept. Given let_go_in, the
// code objects of the waits in which body may be cut safely, a kept interrupt
// is sent again until it lands in one of them and is raised there, once;
// otherwise it stays kept until body is done.
//
// True when an interrupt came and was kept to the end: the caller makes it
// take effect (raise_interrupt()), once. What body raises goes on, except
// that an ordinary error gives way to a kept interrupt, raised in its place.
// Holding needs Python's own SIGINT handler on the main thread; elsewhere body
// just runs, and the interrupt cuts it as everywhere else.
bool hold_interrupt(const std::function<void()>& body, const py::set& let_go_in = py::set());

// For as long as it lives, on the host's main thread: SIGTERM and SIGHUP (on
// Windows Ctrl+Break and the console's closing) stop the run as Ctrl+C does.
// Each acts as one more press of Ctrl+C, through whatever handles Ctrl+C at
// that moment (a held save holds it too), or as a KeyboardInterrupt where
// nothing does. A signal the host handles itself or ignores (nohup) is left
// as it is, and so is everything on another thread, where Python lets no
// handler be set. When it ends, the earlier handlers are back; if one of the
// signals came, the process then ends by it, so that whoever started the
// run (a shell, a service manager) sees the signal's usual status.
class StopSignals {
 public:
  StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  ~StopSignals();

 private:
  std::vector<std::pair<int, py::object>> replaced_;  // each signal taken, and its handler before
  std::shared_ptr<int> received_;                     // the first of them that came; 0 while none
  std::optional<os::ConsoleCloseWatch> close_watch_;
};

// KeyboardInterrupt, as Python's handler raises it.
[[noreturn]] void raise_interrupt();

}  // namespace engine::shell
