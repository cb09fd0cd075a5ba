// grelmota on Windows: removes the comments from one HTML file.
#include <windows.h>

#include "platform/windows/windows_platform.h"
#include "program_entry.h"

int main() {
  // A failing disk or a missing medium is reported to the run, not in a window of the system.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  return grelmota::runOnSystem<grelmota::WindowsPlatform>([] {
    // The command tail as the system keeps it; argv would have lost its blanks and quotes.
    return grelmota::commandTailOf(::GetCommandLineW());
  });
}
