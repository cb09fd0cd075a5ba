"""Signals that reach a run from outside while its interpreter copies: a stop sent to the
interpreter alone, and a stop that the terminal's job control makes. The program stops with its
interpreter only in the second case, and never stays stopped once the interpreter goes on.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from harness import (BANNER, GRELMOTA, GRELMOTA_COMMAND, PASSIVE_JOB_SHELL, TIMEOUT, Case,
                     Terminal, clean_env, main, missing_input, summary, terminal_stream)

PAGE = b"<!-- note -->text"
FINISHED = BANNER + b"." + summary(1, " 13")

# An interpreter whose copy waits until the control file `go` exists, after noting its process
# id; then grelmota-command carries the command out.
WAITING_INTERPRETER = """#!/bin/sh
case "$2" in
copy*)
  echo $$ > "$CONTROL/interpreter"
  while [ ! -e "$CONTROL/go" ]; do sleep 0.02; done
  ;;
esac
exec "$REAL_COMMAND" "$@"
"""


def process_state(pid):
    """The state letter of a process ("T" when stopped), or None once it has gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return None
    return stat[stat.rindex(")") + 2]


def parent_of(pid):
    with open("/proc/%d/stat" % pid) as f:
        stat = f.read()
    return int(stat[stat.rindex(")") + 2:].split()[1])


class StopsOfTheInterpreter(Case):
    needs_interpreter = True

    def setUp(self):
        super().setUp()
        self.control = tempfile.mkdtemp(prefix="grelmota-e2e-control-")
        self.addCleanup(shutil.rmtree, self.control, True)
        self.script = os.path.join(self.control, "command.sh")
        with open(self.script, "w") as f:
            f.write(WAITING_INTERPRETER)
        os.chmod(self.script, 0o755)

    def wait_until(self, condition, what, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while not condition():
            self.assertLess(time.monotonic(), deadline, what)
            time.sleep(0.01)

    def test_program_stops_only_with_a_stop_of_job_control(self):
        # (signal sent to the interpreter, how the run is started, whether the program stops).
        # Alone, in a session of its own and without a terminal, only SIGSTOP stops: the system
        # drops the stop signals of job control there.
        cases = [(signal.SIGSTOP, "alone", False),
                 (signal.SIGSTOP, "fg", False),
                 (signal.SIGTTOU, "fg", False),
                 (signal.SIGTSTP, "fg", True),
                 (signal.SIGTTIN, "bg", True)]
        for sent, where, stops in cases:
            with self.subTest(signal=sent.name, where=where):
                self.clear()
                for name in os.listdir(self.control):
                    if name != "command.sh":
                        os.unlink(os.path.join(self.control, name))
                self.write("page.htm", PAGE)
                env = clean_env(COMSPEC=self.script, CONTROL=self.control,
                                REAL_COMMAND=GRELMOTA_COMMAND, LANG="C.UTF-8")
                log = os.path.join(self.control, "job.log")
                started = []
                try:
                    self.stop_and_continue(sent, where, stops, env, log, started)
                finally:
                    # A row that failed leaves no process behind to hold the folder.
                    for process in started:
                        if isinstance(process, int):
                            try:
                                os.kill(process, signal.SIGKILL)
                            except ProcessLookupError:
                                pass
                        elif process.poll() is None:
                            process.kill()
                            process.wait()

    def stop_and_continue(self, sent, where, stops, env, log, started):
        if where == "alone":
            # No terminal at all: standard handles redirected, a session of its own.
            run = subprocess.Popen([GRELMOTA, "page"], cwd=self.dir, env=env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, start_new_session=True)
            started.append(run)
        else:
            term = Terminal(self).start(env=env, argv=[
                sys.executable, "-c", PASSIVE_JOB_SHELL, log, where, GRELMOTA, "page"])
            started.append(term.proc)
        pid_file = os.path.join(self.control, "interpreter")
        self.wait_until(lambda: os.path.exists(pid_file) and os.path.getsize(pid_file),
                        "the copy never started")
        with open(pid_file) as f:
            interpreter = int(f.read())
        program = parent_of(interpreter)
        started[:0] = [interpreter, program]
        os.kill(interpreter, sent)
        self.wait_until(lambda: process_state(interpreter) == "T", "the interpreter did not stop")
        if stops:
            self.wait_until(lambda: process_state(program) == "T",
                            "the program did not stop with its interpreter")
        else:
            deadline = time.monotonic() + 0.5
            while time.monotonic() < deadline:
                self.assertNotEqual(process_state(program), "T",
                                    "the program stopped with its interpreter")
                time.sleep(0.01)
        # The interpreter alone is continued: the program goes on with it.
        os.kill(interpreter, signal.SIGCONT)
        with open(os.path.join(self.control, "go"), "wb"):
            pass
        if where == "alone":
            stdout, stderr = run.communicate(timeout=TIMEOUT)
            self.assertEqual((run.returncode, stderr), (0, b""))
            self.assertEqual(stdout, FINISHED)
        else:
            self.assertEqual(term.wait_exit(), 0, "the program stayed stopped")
            self.assertEqual(terminal_stream(term.output()), FINISHED)
            self.assertEqual(os.path.exists(log), stops)
            self.assertEqual(term.settings(), term.settings_before)
        self.assertEqual(self.read("grelmota.out"), b"text")

class InterpreterEndedBySignal(Case):
    needs_interpreter = True

    def test_copy_whose_interpreter_was_ended_is_not_filtered(self):
        # The interpreter copies the whole input and is then ended by a signal: its status
        # says the command failed, so the run does not trust the work file it finds, and leaves
        # it as it is.
        control = tempfile.mkdtemp(prefix="grelmota-e2e-control-")
        self.addCleanup(shutil.rmtree, control, True)
        script = os.path.join(control, "command.sh")
        for sent in (signal.SIGTERM, signal.SIGKILL, signal.SIGXFSZ):
            with self.subTest(signal=sent.name):
                self.clear()
                with open(script, "w") as f:
                    f.write('#!/bin/sh\n"$REAL_COMMAND" "$@"\ncase "$2" in copy*) kill -%d $$;; '
                            'esac\n' % sent)
                os.chmod(script, 0o755)
                self.write("page.htm", PAGE)
                result = self.grelmota("page", env=clean_env(COMSPEC=script,
                                                             REAL_COMMAND=GRELMOTA_COMMAND))
                self.assertEnded(result, BANNER + missing_input(b"PAGE.htm"))
                self.assertFiles({"page.htm": PAGE, "grelmota.inp": PAGE})


if __name__ == "__main__":
    main()
