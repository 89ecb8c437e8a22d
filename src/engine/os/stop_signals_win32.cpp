#include <windows.h>

#include <condition_variable>
#include <mutex>

#include "engine/os/stop_signals.h"

namespace engine::os {
namespace {

struct Watch {
  std::mutex mutex;
  std::condition_variable ended;
  std::function<void()> ask_to_stop;  // set while a watch lives
};

Watch& watch() {
  static Watch w;
  return w;
}

BOOL WINAPI on_console_event(DWORD event) { return console_event(event) ? TRUE : FALSE; }

}  // namespace

void end_by_signal(int /*signal*/) { ::ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT)); }

bool console_event(unsigned long event) {
  // Ctrl+C and Ctrl+Break go on to the C runtime's handler, and so to Python's.
  if (event != CTRL_CLOSE_EVENT && event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT) return false;
  Watch& w = watch();
  std::unique_lock lock(w.mutex);
  if (!w.ask_to_stop) return false;
  w.ask_to_stop();
  // Returning lets the system end the process at once: not before the stop is done.
  w.ended.wait(lock, [&] { return !w.ask_to_stop; });
  return true;
}

ConsoleCloseWatch::ConsoleCloseWatch(std::function<void()> ask_to_stop) {
  {
    std::lock_guard lock(watch().mutex);
    watch().ask_to_stop = std::move(ask_to_stop);
  }
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

ConsoleCloseWatch::~ConsoleCloseWatch() {
  ::SetConsoleCtrlHandler(on_console_event, FALSE);
  {
    std::lock_guard lock(watch().mutex);
    watch().ask_to_stop = nullptr;
  }
  watch().ended.notify_all();
}

}  // namespace engine::os
