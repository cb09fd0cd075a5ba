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

from harness import (BANNER, GRELMOTA, GRELMOTA_COMMAND, PASSIVE_JOB_SHELL, TIMEOUT,
                     WITHOUT_PROC, Case, Terminal, clean_env, main, missing_input, needs_root,
                     parent_of, process_state, program_stderr, summary, terminal_stream,
                     wait_until, without_proc_unavailable)

PAGE = b"<!-- note -->text"
FINISHED = BANNER + b"." + summary(1, " 13")

# An interpreter whose copy waits until the control file `go` exists, after noting its process
# id, and notes every continue it gets meanwhile; then grelmota-command carries the command out.
WAITING_INTERPRETER = """#!/bin/sh
case "$2" in
copy*)
  trap 'echo continued >> "$CONTROL/continues"' CONT
  echo $$ > "$CONTROL/interpreter"
  while [ ! -e "$CONTROL/go" ]; do sleep 0.02; done
  ;;
esac
exec "$REAL_COMMAND" "$@"
"""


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

    def test_program_stops_only_with_a_stop_of_job_control(self):
        # (signal sent to the interpreter, how the run is started, whether the program stops,
        # who is continued alone). Alone, in a session of its own and without a terminal, only
        # SIGSTOP stops: the system drops the stop signals of job control there.
        self.stop_rows([(signal.SIGSTOP, "alone", False, "interpreter"),
                        (signal.SIGSTOP, "fg", False, "interpreter"),
                        (signal.SIGTTOU, "fg", False, "interpreter"),
                        (signal.SIGTSTP, "fg", True, "interpreter"),
                        (signal.SIGTTIN, "bg", True, "interpreter"),
                        (signal.SIGTSTP, "fg", True, "program")])

    @needs_root("a mount namespace without /proc")
    def test_stop_taken_along_without_proc(self):
        # Without /proc only the stopped program could learn that its interpreter runs again:
        # it goes on once the interpreter has ended, or with the job.
        reason = without_proc_unavailable()
        if reason:
            self.skipTest(reason)
        self.stop_rows([(signal.SIGTSTP, "fg", True, "interpreter"),
                        (signal.SIGTTIN, "bg", True, "interpreter"),
                        (signal.SIGTSTP, "fg", True, "program")], proc=False)

    def stop_rows(self, cases, proc=True):
        for sent, where, stops, continued in cases:
            with self.subTest(signal=sent.name, where=where, continued=continued, proc=proc):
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
                    self.stop_and_continue(sent, where, stops, continued, proc, env, log,
                                           started)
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

    def stop_and_continue(self, sent, where, stops, continued, proc, env, log, started):
        if where == "alone":
            # No terminal at all: standard handles redirected, a session of its own.
            run = subprocess.Popen([GRELMOTA, "page"], cwd=self.dir, env=env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, start_new_session=True)
            started.append(run)
        else:
            program = ([] if proc else WITHOUT_PROC) + [GRELMOTA, "page"]
            term = Terminal(self).start(env=env, argv=[
                sys.executable, "-c", PASSIVE_JOB_SHELL, log, where] + program)
            started.append(term.proc)
        pid_file = os.path.join(self.control, "interpreter")
        wait_until(lambda: os.path.exists(pid_file) and os.path.getsize(pid_file),
                   "the copy never started")
        with open(pid_file) as f:
            interpreter = int(f.read())
        program = parent_of(interpreter)
        started[:0] = [interpreter, program]
        os.kill(interpreter, sent)
        wait_until(lambda: process_state(interpreter) == "T", "the interpreter did not stop")
        if stops:
            wait_until(lambda: process_state(program) == "T",
                       "the program did not stop with its interpreter")
            # The shell learns of a stop only while the job is still stopped when it looks.
            wait_until(lambda: os.path.exists(log), "the shell never saw the job stopped")
        else:
            deadline = time.monotonic() + 0.5
            while time.monotonic() < deadline:
                self.assertNotEqual(process_state(program), "T",
                                    "the program stopped with its interpreter")
                time.sleep(0.01)
        if continued == "interpreter":
            # The interpreter alone is continued: the program goes on with it, while the copy
            # still waits, where /proc shows it the interpreter's state.
            os.kill(interpreter, signal.SIGCONT)
            if stops and proc:
                wait_until(lambda: process_state(program) != "T",
                           "the program did not go on with its interpreter")
        else:
            # The program alone is continued: the interpreter goes on with it.
            os.kill(program, signal.SIGCONT)
            wait_until(lambda: process_state(interpreter) != "T",
                       "the interpreter did not go on with the program")
        # One continue reached the interpreter, not a second from a program that went on with
        # it: that one would have thrown away a stop on its way to the interpreter (a second
        # Ctrl+Z, the halt of a debugger or of the sanitizer runtime's leak check). The pause
        # gives a second one time to come; it is no timing check.
        time.sleep(0.3)
        with open(os.path.join(self.control, "continues")) as f:
            self.assertEqual(f.read(), "continued\n", "continues the interpreter got")
        with open(os.path.join(self.control, "go"), "wb"):
            pass
        if where == "alone":
            stdout, stderr = run.communicate(timeout=TIMEOUT)
            self.assertEqual((run.returncode, program_stderr(stderr)), (0, b""))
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
