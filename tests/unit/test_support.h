// Helpers for in-process runs on the fake platform.
#pragma once

#include <string>
#include <string_view>

#include "fake_platform.h"
#include "program_run.h"

namespace grelmota::test {

inline constexpr std::string_view kBanner =
    "\r\nGRELMOTA - Kommentar aus HTML Code entfernen.\r\n"
    "Die grelmota-Autoren, Version 1.0 vom 15. Mai 2006.\r\n"
    "Siehe auch man:grelmota(1)\r\n";
inline constexpr std::string_view kReportTail =
    " in Zeile Keine Zeilennummer in Modul GRELMOTA an Adresse ";

// The report line of a failure or a stop, with the stop location of `place`.
inline std::string reportLine(std::string_view message, StopPlace place) {
  return std::string(message) + std::string(kReportTail) + std::string(stopLocation(place));
}

// Plays the two commands the program gives its interpreter, on the fake files: the deletion
// of the work file and the copy of the input to it, which fails (exit status 1) when there is
// no input.
inline void playInterpreter(FakePlatform& platform) {
  platform.fakeProcesses.interpreter = [&files = platform.fakeFiles](const InterpreterCall& call) {
    const std::string& text = call.commandText;
    if (text == "del grelmota.inp >nul") {
      files.entries.erase("grelmota.inp");
    } else if (text.starts_with("copy \"")) {
      const std::size_t end = text.rfind("\" grelmota.inp >nul");
      std::string source;
      for (std::size_t i = 6; i < end; ++i) {
        source += text[i];
        if (text[i] == '"') ++i;  // a doubled quote stands for one
      }
      if (!files.exists(source)) return InterpreterRun{StartResult::ran, 1};
      files.entries["grelmota.inp"].content = files.content(source);
    }
    return InterpreterRun{};
  };
}

// A whole run on the fake platform with `input` as the file INDEX.htm.
inline void runWithInput(FakePlatform& platform, std::string_view input) {
  platform.fakeFiles.entries["INDEX.htm"].content = std::string(input);
  playInterpreter(platform);
  runProgram(platform, " index\r");
}

}  // namespace grelmota::test
