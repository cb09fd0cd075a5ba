// grelmota-command's whole program as one call: what its `main` does, for a process that runs
// the interpreter without starting it anew (grelmota's forked child).
#pragma once

namespace grelmota::command::posix {

// Runs the interpreter as a program started with `argc` and `argv` (its name, "/C" and the
// command text) and returns its exit status. It sets up the process-wide state a started
// interpreter has (the ending signals, the handler of an escaped exception) and never lets an
// exception out.
int interpreterMain(int argc, char** argv) noexcept;

}  // namespace grelmota::command::posix
