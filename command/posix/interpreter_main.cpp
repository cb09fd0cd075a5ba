#include "interpreter_main.h"

#include <cstdlib>
#include <exception>
#include <new>

#include "ending_signals.h"
#include "interpreter.h"
#include "messages.h"

namespace grelmota::command::posix {
namespace {

// Keeps the runtime's own report of an escaped exception off standard error.
[[noreturn]] void onTerminate() noexcept {
  writeMessage(os::standardOutput(), messages::kInternalError);
  std::_Exit(kExitFailed);
}

}  // namespace

int interpreterMain(int argc, char** argv) noexcept {
  std::set_terminate(onTerminate);
  // A reader that went away or a file-size limit must not kill us: the write just fails.
  // A signal that ends us leaves no temporary file behind.
  prepareEndingSignals();
  try {
    const char* const* first = argv + 1;
    const std::size_t count = argc > 1 ? static_cast<std::size_t>(argc - 1) : 0;
    return runArguments({first, count}, os::standardOutput());
  } catch (const std::bad_alloc&) {
    writeMessage(os::standardOutput(), messages::kOutOfMemory);
  } catch (...) {
    writeMessage(os::standardOutput(), messages::kInternalError);
  }
  return kExitFailed;
}

}  // namespace grelmota::command::posix
