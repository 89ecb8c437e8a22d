"""A working directory holds one run at a time, as a person meets it: a second
launcher started there by mistake ends at once with one line naming the run
that holds it; a run killed outright never keeps the directory; the report
viewer is never turned away."""
import fcntl
import os
import shutil
import signal
import subprocess
import sys

import pytest

import i18n
from test_report_viewer import view
from test_run import Run, report, round_done, titles, tr, world, write_settings  # noqa: F401

LOCK_FILE = "monitor.lock"


@pytest.mark.parametrize("language", ["en", "zh"])
def test_a_second_run_in_the_directory_ends_at_start_up_naming_the_first(world, language):
    w = world
    write_settings(w, [{"name": "up", "ip": "127.0.0.1", "port": w.up_port}], language)
    first = Run(w)
    first.wait_for(round_done(1, language))

    second = Run(w)
    err = second.finish(timeout=60)
    assert second.child.returncode == 1
    texts = i18n.CATALOGUES[language]
    line = "quorvelta: " + texts["err_run_dir_in_use"] % first.child.pid
    assert err.splitlines() == [line]  # nothing announced, no Chrome looked for
    assert (w.work / LOCK_FILE).read_text() == f"{first.child.pid}\n"

    # The viewer reads the report while the run goes on.
    assert texts["cli_report_no_sessions"] in view(w.work, "\n")

    assert first.interrupt() == 0
    [session] = report(w)
    assert [r["results"] for r in session["rounds"]] == [{"up": True}]
    assert titles(w) == [texts["alert_startup_title"], texts["alert_stop_title"]]


def test_a_run_killed_outright_leaves_a_lock_file_that_holds_nothing(world):
    w = world
    write_settings(w, [{"name": "up", "ip": "127.0.0.1", "port": w.up_port}])
    killed = Run(w)
    killed.wait_for(round_done(1))
    killed.child.send_signal(signal.SIGKILL)
    assert killed.child.wait(timeout=30) == -signal.SIGKILL
    assert (w.work / LOCK_FILE).read_text() == f"{killed.child.pid}\n"

    # The Chrome the killed run started still runs, and holds nothing of it.
    run = Run(w)
    run.wait_for(tr("chrome_port_ready") % f"http://127.0.0.1:{w.cdp_port}")
    run.wait_for(round_done(1))
    assert (w.work / LOCK_FILE).read_text() == f"{run.child.pid}\n"
    assert run.interrupt() == 0
    assert len(report(w)) == 1


def held_without_an_id(path):
    held = open(path, "w")  # kept open, and so locked, until the test ends
    fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
    return held


@pytest.mark.parametrize("make_lock_file, line", [
    (lambda path: path.mkdir(), "无法为本次运行占用此目录：[Errno 21] Is a directory: 'monitor.lock'"),
    (held_without_an_id, "另一个监控运行（进程 ?）正在使用此目录；一个目录同一时间只能有一个运行"),
], ids=["a folder in its place", "held, no id written"])
def test_a_lock_file_the_run_cannot_take_ends_the_start_up_saying_why(world, make_lock_file, line):
    w = world
    write_settings(w, [{"name": "up", "ip": "127.0.0.1", "port": w.up_port}], "zh")
    kept = make_lock_file(w.work / LOCK_FILE)
    run = Run(w)
    err = run.finish(timeout=60)
    assert run.child.returncode == 1 and err.splitlines() == ["quorvelta: " + line]
    assert titles(w) == []
    if kept:
        kept.close()


# As root the test drops the power to write where the modes forbid it.
@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("setpriv") is None, reason="needs root and setpriv")
def test_a_directory_the_run_may_not_write_ends_the_start_up_saying_so(world):
    w = world
    write_settings(w, [{"name": "up", "ip": "127.0.0.1", "port": w.up_port}], "zh")
    w.work.chmod(0o555)
    without = "-dac_override,-dac_read_search"
    try:
        done = subprocess.run(["setpriv", "--bounding-set", without, "--inh-caps", without,
                               sys.executable, "-m", "quorvelta", "monitor"],
                              cwd=w.work, capture_output=True, text=True, timeout=60)
    finally:
        w.work.chmod(0o755)
    assert done.returncode == 1
    assert done.stderr.splitlines() == ["quorvelta: 无法为本次运行占用此目录：[Errno 13] Permission denied: 'monitor.lock'"]
