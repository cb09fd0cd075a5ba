// grelmota-command: the small command interpreter that stages grelmota's input.
// Run as `grelmota-command /C "command text"`; see README.md in the folder above.
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <new>

#include "ending_signals.h"
#include "interpreter.h"
#include "messages.h"

namespace {

namespace cmd = grelmota::command;

// Keeps the runtime's own report of an escaped exception off standard error.
[[noreturn]] void onTerminate() noexcept {
  cmd::writeMessage(cmd::os::standardOutput(), cmd::messages::kInternalError);
  std::_Exit(cmd::kExitFailed);
}

}  // namespace

int main(int argc, char** argv) {
  std::set_terminate(onTerminate);
  // A reader that went away or a file-size limit must not kill us: the write just fails.
  // A signal that ends us leaves no temporary file behind.
  grelmota::command::posix::prepareEndingSignals();
  try {
    const char* const* first = argv + 1;
    const std::size_t count = argc > 1 ? static_cast<std::size_t>(argc - 1) : 0;
    return cmd::runArguments({first, count}, cmd::os::standardOutput());
  } catch (const std::bad_alloc&) {
    cmd::writeMessage(cmd::os::standardOutput(), cmd::messages::kOutOfMemory);
  } catch (...) {
    cmd::writeMessage(cmd::os::standardOutput(), cmd::messages::kInternalError);
  }
  return cmd::kExitFailed;
}
