"""A target's notices follow its own checks, across any history of settings and
any state files earlier versions left: generated histories of runs of the real
engine (stand-in checks, in process) held against a model of each target's
state.

The model: every target is up or down as its own checks say, and each run
sends one down notice where a checked target goes from up to down, one
recovery where it comes back, and nothing else. Where a target's state stands
before its first check: in its file of its own, where an earlier version saved
that last; else in a file that records it, in the member "name" as the version
before the owner member wrote it ("name" holds a name whose plain file is that
very file; any other "name" is a person's note, which every run keeps as it
stands). A file that records no target (as the first versions wrote them,
shared by every name that gives it) is the state of the first of its names a
run checks ahead of the others, and that target's alone from then on. Any
other target starts where its file of its own left it, one saved before its
plain file, or else up."""
import os
import pathlib
import time

from hypothesis import settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, rule, run_state_machine_as_test

from test_run import neighbours, own_state_file, run_clashing  # noqa: F401  (neighbours: the fixture)

LONG = "웹" * 85  # 255 bytes
# Groups of names that give one state file: they differ only in characters a
# file name drops, or (two files on Linux) only in letter case.
NAMES = ["db main", "db-main", "DB", "db", "서버", "웹", "сервер", LONG, "a\udcff", "a\x01\x1f"]
UP = {"status": "UP", "down_time": ""}
DOWN = {"status": "DOWN", "down_time": "2024-05-01 10:00:00"}
STATES = {"UP": UP, "DOWN": DOWN}
# What a person may have written as "name" in a state file: text in any
# script, a name whose plain file is another one (on Linux, "DB" is not the
# file of "db"), and a value that is not text.
NOTES = ["Web front end", "웹 서버 (본사)\x01", "сервер \udcff", "DB", "서버", "n" * 255, 5]

# Files left before the first run of this version: none; as the first
# versions left them, one file per name that records no target; as the next
# left them, with a file of its own, saved in the same round or since, for a
# target that found its plain file taken, or before, left behind when the
# target went back to its plain file; and as the version before the owner
# member left them, recording its target in "name" (or holding a person's
# "name"), with files of their own as the version before. The runs of this
# version then leave its own files for the runs after them.
HISTORIES = ["none", "first versions", "files of their own", "recorded in name"]


class StateHistory(RuleBasedStateMachine):
    core = n = monkeypatch = own_files = None  # set by the test

    def __init__(self):
        super().__init__()
        for made in pathlib.Path.cwd().glob("*_state.json"):
            made.unlink()
        self.state = {}    # target -> "UP" / "DOWN", for each target whose state the files hold
        self.unowned = {}  # plain file -> "UP" / "DOWN", for a file that records no target yet
        self.left = {}     # target -> "UP" / "DOWN", in a file of its own older than its plain file
        self.notes = {}    # plain file -> the person's "name" it holds
        self.now = time.time_ns()

    def plain(self, name):
        return self.core.get_custom_state_file(name)

    def save(self, path, state, ago):
        self.core.save_state(state, path)
        at = self.now - ago * 10**9
        os.utime(path, ns=(at, at))

    @initialize(history=st.sampled_from(HISTORIES), data=st.data())
    def files(self, history, data):
        if history == "none":
            return
        status = st.sampled_from(sorted(STATES))
        for file in sorted({self.plain(name) for name in NAMES}):
            names = [name for name in NAMES if self.plain(name) == file]
            kinds = ["none", "unrecorded"] + (["recorded", "note"] if history == "recorded in name" else [])
            kind = data.draw(st.sampled_from(kinds), label=file)
            if kind == "none":
                continue
            held = data.draw(status, label=file + " status")
            if kind == "unrecorded":
                self.save(file, STATES[held], 3600)
                self.unowned[file] = held
            elif kind == "recorded":
                owner = data.draw(st.sampled_from(names), label=file + " records")
                self.save(file, dict(STATES[held], name=owner), 3600)
                self.state[owner] = held
            else:
                note = data.draw(st.sampled_from([n for n in NOTES if n not in names]), label=file + " note")
                self.save(file, dict(STATES[held], name=note, note="kept"), 3600)
                self.notes[file] = note
                if not (isinstance(note, str) and self.plain(note) == file):
                    self.unowned[file] = held  # a person's note; otherwise the record of a target not listed
        if history != "first versions":
            saved = st.sampled_from([7200, 3600, 60])  # seconds ago; the plain files 3600
            own = data.draw(st.dictionaries(st.sampled_from(NAMES), st.tuples(status, saved)), label="own files")
            for name, (held, ago) in own.items():
                self.save(self.own_files[name], STATES[held], ago)
                if ago > 3600 and os.path.exists(self.plain(name)):
                    self.left[name] = held
                else:
                    self.state[name] = held

    @rule(settings_list=st.lists(st.tuples(st.sampled_from(NAMES), st.sampled_from(["up", "down", "off"])),
                           min_size=1, unique_by=lambda t: t[0]))
    def run(self, settings_list):
        expected = []
        for name, outcome in settings_list:
            if outcome == "off":
                continue
            held = self.state.get(name)
            if held is None:
                held = self.unowned.pop(self.plain(name), None) or self.left.get(name, "UP")
            now = "UP" if outcome == "up" else "DOWN"
            if (held, now) == ("UP", "DOWN"):
                expected.append("down " + name)
            elif (held, now) == ("DOWN", "UP"):
                expected.append("recovery " + name)
            self.state[name] = now
        assert run_clashing(self.core, self.n, self.monkeypatch, settings_list) == expected

    @invariant()
    def notes_are_kept(self):
        for file, note in self.notes.items():
            state = self.core.load_state(file)
            assert (state["name"], state["note"]) == (note, "kept"), file


def test_each_target_sends_the_notices_its_own_checks_imply(core, neighbours, monkeypatch):
    StateHistory.core, StateHistory.n, StateHistory.monkeypatch = core, neighbours, monkeypatch
    StateHistory.own_files = {name: own_state_file(core, neighbours, monkeypatch, name) for name in NAMES}
    run_state_machine_as_test(StateHistory, settings=settings(max_examples=500, stateful_step_count=10,
                                                                deadline=None))
