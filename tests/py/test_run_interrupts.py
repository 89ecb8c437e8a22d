"""Ctrl+C at awkward moments of a real run: while a browser session starts,
again right after the stop line, and again while the report is saved; and the
other ways a run is asked to end, a kill and a closed terminal, which take the
same stop and then end the process as the signal does. The console shows the
run's own lines and nothing else, and the stop stays prompt."""
import json
import pathlib
import re
import signal
import time

import pytest

import test_run
from support_interrupts import AS_THE_SAVE_BEGINS, AS_THE_STOP_IS_LOGGED, IN_THE_MIDDLE_OF_THE_SAVE
from test_report_file import REPORT, temporaries, write_large_report
from test_run import Run, round_done, tr, world, write_settings  # noqa: F401

LOG_LINE = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[(INFO|WARNING|ERROR)\] ")


def foreign(lines):
    """Console lines that are not the run's own log lines (tracebacks, say)."""
    return [line for line in lines if line and not LOG_LINE.match(line)]


def seconds_to(run, text, sent):
    run.wait_for(text, timeout=30)
    return time.monotonic() - sent


def finish(run):
    """The run's exit status once it has ended on its own, with all its lines read."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and run._pump(1):
        pass
    run.child.wait(timeout=max(deadline - time.monotonic(), 1))
    run.lines += run._ready + run._pending.decode("utf-8", "replace").splitlines()
    run._ready, run._pending = [], b""
    return run.child.returncode


# From the line that starts the web check: the session's start takes its first
# milliseconds in Python (event loop, driver start), then waits for the driver.
@pytest.mark.parametrize("delay", [0, 0.001, 0.002, 0.004, 0.006, 0.01, 0.03, 0.2])
def test_ctrl_c_while_a_browser_session_starts(world, delay):
    w = world
    write_settings(w, [{"name": "web", "url": w.page_url}])
    run = Run(w)
    run.wait_for(tr("detect_start") % "web")
    time.sleep(delay)
    sent = time.monotonic()
    run.child.send_signal(signal.SIGINT)
    latency = seconds_to(run, tr("mon_stop_signal"), sent)
    assert finish(run) == 0
    assert foreign(run.lines) == []
    assert latency < 1.0


# The launcher as a host that has more to do once the run has returned, as
# the interpreter's shut-down has: a Ctrl+C then used to raise there.
HOST_WITH_MORE_TO_DO = test_run.HOST.replace(
    "sys.exit(run([\"monitor\"]))",
    "status = run([\"monitor\"])\nprint(\"run returned\", file=sys.stderr, flush=True)\n"
    "import time\ntime.sleep(30)\nsys.exit(status)")


def test_ctrl_c_after_the_run_has_returned_ends_the_process_quietly(world, monkeypatch):
    w = world
    assert HOST_WITH_MORE_TO_DO != test_run.HOST
    monkeypatch.setattr(test_run, "HOST", HOST_WITH_MORE_TO_DO)
    write_settings(w, [{"name": "up", "ip": "127.0.0.1", "port": w.up_port}])
    run = Run(w)
    run.wait_for(round_done(1))
    run.child.send_signal(signal.SIGINT)
    run.wait_for("run returned")
    sent = time.monotonic()
    run.child.send_signal(signal.SIGINT)
    assert finish(run) == -signal.SIGINT and time.monotonic() - sent < 5
    assert foreign(run.lines) == ["run returned"]


# --- a second Ctrl+C while the report is saved

# The launcher as a host that has the save press Ctrl+C itself at a moment of
# it, whatever the machine's speed.
def host_pressing_ctrl_c(moment, number=signal.SIGINT):
    return test_run.HOST.replace(
        "sys.exit(run([\"monitor\"]))",
        f"sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})\n"
        "import support_interrupts\n"
        f"support_interrupts.press_at(core, {moment!r}, {int(number)})\n"
        "sys.exit(run([\"monitor\"]))")


def stop_with_ctrl_c(w, run):
    run.child.send_signal(signal.SIGINT)
    run.wait_for(tr("mon_stop_signal"))


def stop_with_kill(w, run):
    run.child.send_signal(signal.SIGTERM)
    run.wait_for(tr("mon_stop_signal"))


def break_the_state_file(w, run):
    # A hand edit gone wrong ends the run at round 2, which saves the report too.
    (w.work / "custom_up_state.json").write_text('{"status": "UP", ', encoding="utf-8")


# The save in the middle has a real-size old report (75 MB): it runs to its
# end through a Ctrl+C (or a kill, or the terminal's closing) that comes once
# it has begun writing the new one. The first kill or closed terminal gives
# the process its end.
@pytest.mark.parametrize("end_the_run, moment, pressed, old_rounds, status", [
    (stop_with_ctrl_c, AS_THE_STOP_IS_LOGGED, signal.SIGINT, 10, 130),
    (stop_with_ctrl_c, AS_THE_SAVE_BEGINS, signal.SIGINT, 10, 130),
    (stop_with_ctrl_c, IN_THE_MIDDLE_OF_THE_SAVE, signal.SIGINT, 15000, 130),
    (break_the_state_file, AS_THE_SAVE_BEGINS, signal.SIGINT, 10, 130),
    (stop_with_ctrl_c, AS_THE_SAVE_BEGINS, signal.SIGTERM, 10, -signal.SIGTERM),
    (stop_with_kill, IN_THE_MIDDLE_OF_THE_SAVE, signal.SIGHUP, 15000, -signal.SIGTERM),
], ids=["Ctrl+C, as the stop is logged", "Ctrl+C, as the save begins", "Ctrl+C, in the middle of the save", "error, as the save begins",
        "Ctrl+C, then kill as the save begins", "kill, then the terminal closes in the middle of the save"])
def test_a_ctrl_c_while_the_report_is_saved_waits_for_the_save(world, monkeypatch, end_the_run, moment, pressed,
                                                               old_rounds, status):
    w = world
    monkeypatch.setattr(test_run, "HOST", host_pressing_ctrl_c(moment, pressed))
    write_settings(w, [{"name": "up", "ip": "127.0.0.1", "port": w.up_port}])
    write_large_report(w.work / REPORT, rounds=old_rounds)
    run = Run(w)
    run.wait_for(round_done(1))
    end_the_run(w, run)
    assert finish(run) == status
    assert foreign(run.lines) == []
    assert tr("cli_report_saved") % 1 in run.lines[-1]
    assert temporaries(w.work) == []
    sessions = test_run.report(w)
    assert len(sessions) == 20 and all(len(s["rounds"]) == old_rounds for s in sessions[:19])
    assert [r["results"] for r in sessions[-1]["rounds"]] == [{"up": True}]


# --- a kill, a closed terminal: the stop Ctrl+C has, then the signal's own end

def notices_as_they_arrive(w):
    """For each notice the DingTalk robot receives, its title and the rounds of
    each session the report holds as it arrives."""
    seen = []

    def look(path, body):
        if path == "/dingtalk":
            sessions = test_run.report(w) if (w.work / REPORT).exists() else []
            seen.append((json.loads(body)["markdown"]["title"], [len(s["rounds"]) for s in sessions]))

    w.robots.on_arrival = look
    return seen


def in_the_wait(run):
    run.wait_for(round_done(1))
    return 1


def in_the_checks(run):
    run.wait_for(tr("mon_round", 2))
    run.wait_for(tr("detect_start") % "slow")  # a ping that answers late
    time.sleep(0.5)
    return 2


@pytest.mark.parametrize("number, moment", [(signal.SIGTERM, in_the_wait), (signal.SIGHUP, in_the_checks)],
                         ids=["kill, in the wait", "terminal closed, in the checks"])
def test_a_kill_or_a_closed_terminal_stops_the_run_as_ctrl_c_does(world, number, moment):
    w = world
    write_settings(w, [{"name": "up", "ip": "127.0.0.1", "port": w.up_port},
                       {"name": "slow", "ip": "127.0.0.1", "protocol": "icmp"}])
    seen = notices_as_they_arrive(w)
    run = Run(w)
    total = moment(run)
    run.child.send_signal(number)
    assert finish(run) == -number
    assert foreign(run.lines) == []
    [session] = test_run.report(w)
    assert session["total_rounds"] == total and [r["round"] for r in session["rounds"]] == [1]
    # The rounds were in the report before the stop notice went out.
    assert seen[-1] == (tr("alert_stop_title"), [1]) and test_run.titles(w).count(tr("alert_stop_title")) == 1
    assert f"{tr('alert_field_rounds')}：{total} 轮" in test_run.notices(w)[-1]
    log = "\n".join(run.lines)
    assert log.index(tr("mon_stop_signal")) < log.index(tr("cli_report_saved") % 1)


# A session's end sends a kill and a hang-up together: the second, come as the
# stop begins, is the same request again, and the stop goes on to its notice.
@pytest.mark.parametrize("first, second", [(signal.SIGTERM, signal.SIGHUP), (signal.SIGHUP, signal.SIGTERM),
                                           (signal.SIGTERM, signal.SIGTERM)],
                         ids=["kill and hang-up", "hang-up and kill", "kill twice"])
def test_a_kill_and_a_hang_up_together_stop_the_run_once(world, monkeypatch, first, second):
    w = world
    monkeypatch.setattr(test_run, "HOST", host_pressing_ctrl_c(AS_THE_STOP_IS_LOGGED, second))
    write_settings(w, [{"name": "up", "ip": "127.0.0.1", "port": w.up_port}])
    run = Run(w)
    run.wait_for(round_done(2))
    run.child.send_signal(first)
    assert finish(run) == -first
    assert foreign(run.lines) == []
    [session] = test_run.report(w)
    assert [r["round"] for r in session["rounds"]] == [1, 2]
    assert test_run.titles(w).count(tr("alert_stop_title")) == 1


def test_a_terminal_gone_stops_the_run_and_the_save_and_the_notice_go_on(world, core):
    """Once its terminal is closed, whatever the run writes to the console
    fails; its log file still tells the stop."""
    w = world
    write_settings(w, [{"name": "up", "ip": "127.0.0.1", "port": w.up_port}])
    seen = notices_as_they_arrive(w)
    log_file = pathlib.Path(core.LOG_FILE)
    logged_before = log_file.stat().st_size if log_file.exists() else 0
    run = Run(w, terminal=True)
    run.wait_for(round_done(1))
    run.hang_up()
    assert run.child.wait(timeout=60) == -signal.SIGHUP
    [session] = test_run.report(w)
    assert session["total_rounds"] == 1 and len(session["rounds"]) == 1
    assert seen[-1] == (tr("alert_stop_title"), [1]) and len(w.mail.messages) == 2
    with open(log_file, "rb") as log:
        log.seek(logged_before)
        added = log.read().decode("utf-8", "replace")
    assert tr("mon_stop_signal") in added and tr("cli_report_saved") % 1 in added
    assert "Traceback" not in added and "Logging error" not in added
