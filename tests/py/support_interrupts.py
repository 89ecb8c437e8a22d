"""Ctrl+C (or another stop signal) pressed by the report's save itself, at a
set moment of it, so that a test of an interrupt in the save does not depend on
how long the save takes. Only the standard library: a launcher run's host
program imports it too."""
import contextlib
import datetime
import fcntl
import logging
import os
import signal

# The stop's own log line, just before the save.
AS_THE_STOP_IS_LOGGED = "as the stop is logged"
# The save reads the run's start time before anything else.
AS_THE_SAVE_BEGINS = "as the save begins"
# The save makes its temporary once the old report is read, and then writes
# the new one into it.
IN_THE_MIDDLE_OF_THE_SAVE = "in the middle of the save"


def start_time_pressing(start_time, number):
    """A run's start time that sends this process the signal as it is read."""

    class StartTime(datetime.datetime):
        def strftime(self, format):
            os.kill(os.getpid(), number)
            return super().strftime(format)

    return StartTime.combine(start_time.date(), start_time.time())


@contextlib.contextmanager
def signal_when_a_file_appears(directory, number):
    """The kernel sends the signal the moment the next file is created in directory."""
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.fcntl(fd, fcntl.F_SETSIG, number)
        fcntl.fcntl(fd, fcntl.F_NOTIFY, fcntl.DN_CREATE)
        yield
    finally:
        os.close(fd)  # which ends the notice


def save_pressing_ctrl_c(save, moments, number=signal.SIGINT):
    """_save_run_report (save) pressing Ctrl+C (or sending the signal number) at
    each of moments, once."""

    def saving(start_time, round_counter, rounds):
        with contextlib.ExitStack() as stack:
            if AS_THE_SAVE_BEGINS in moments:
                start_time = start_time_pressing(start_time, number)
            if IN_THE_MIDDLE_OF_THE_SAVE in moments:
                stack.enter_context(signal_when_a_file_appears(os.getcwd(), number))
            return save(start_time, round_counter, rounds)

    return saving


def press_at(core, moment, number=signal.SIGINT):
    """Has the run press Ctrl+C (or send the signal number) once, at moment:
    as its stop line is logged, or at a moment of the report's save."""
    if moment != AS_THE_STOP_IS_LOGGED:
        core._save_run_report = save_pressing_ctrl_c(core._save_run_report, [moment], number)
        return

    class Pressing(logging.Filter):
        pressed = False

        def filter(self, record):
            if not self.pressed and record.msg == core.tr("mon_stop_signal"):
                self.pressed = True
                os.kill(os.getpid(), number)
            return True

    core.logger.addFilter(Pressing())
