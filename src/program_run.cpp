/*
 * Drives one run through its phases: banner, removal of a stale work file, input name, staging,
 * filtering, companion file and report. The keyboard is looked at between phases, so a break takes
 * effect there too. A phase that ends the run throws RunEnded, which unwinds to runProgram; the
 * tally from the filter is what the report prints.
 */
#include "program_run.h"

#include <new>

#include "file_opening.h"
#include "input_name.h"
#include "staging.h"

namespace grelmota {
namespace {

constexpr std::string_view kHolderText = "Die grelmota-Autoren";
constexpr std::string_view kWebPageAddress = "man:grelmota(1)";
constexpr std::string_view kCompanionFileName = "grelmota.DBM";

// The companion file is only made to exist: opened like the work file, then closed.
void touchCompanionFile(RunServices& services) {
  services.checkKeyboard();
  const std::unique_ptr<File> companion = openOrCreateFile(
      services, kCompanionFileName, StopPlace::companionOpen, StopPlace::companionCreate);
  services.checkKeyboard();
  const FileCondition closed = companion->close();
  if (closed != FileCondition::none) services.failFile(closed, StopPlace::companionClose);
}

// Holds the current folder from the start removal until the run's last file is closed, also
// when the run ends early; a key prompt that follows is not waited for with it held.
class FolderHeld {
 public:
  explicit FolderHeld(RunServices& services) : services_(services) {
    // If this throws, the object was never completed, so its destructor does not run and nothing
    // is released.
    services_.reserveCurrentFolder();
  }
  FolderHeld(const FolderHeld&) = delete;
  FolderHeld& operator=(const FolderHeld&) = delete;
  ~FolderHeld() { services_.releaseCurrentFolder(); }

 private:
  RunServices& services_;
};

FilterTally runFilePhases(RunServices& services, std::string_view commandTail) {
  // Declared before all else here, so the folder is given back on return, before the report is
  // printed, or while an exception unwinds.
  const FolderHeld folder(services);
  removeStaleWorkFile(services);
  services.checkKeyboard();
  const std::string inputName = resolveInputName(services, commandTail);
  services.checkKeyboard();
  stageWorkFile(services, inputName);
  services.checkKeyboard();
  const FilterTally tally = runFilter(services);
  touchCompanionFile(services);
  return tally;
}

void runPhases(RunServices& services, std::string_view commandTail) {
  services.checkKeyboard();
  printBanner(services);
  services.checkKeyboard();
  const FilterTally tally = runFilePhases(services, commandTail);
  services.checkKeyboard();
  printReport(services, tally);
}

}  // namespace

void printBanner(RunServices& services) {
  services.printText("", true);
  services.printText("GRELMOTA - Kommentar aus HTML Code entfernen.", true);
  services.printText(std::string(kHolderText) + ", Version 1.0 vom 15. Mai 2006.", true);
  services.printText("Siehe auch " + std::string(kWebPageAddress), true);
}

void printReport(RunServices& services, const FilterTally& tally) {
  // No blank before the number, since numberText brings its own.
  services.printText("Es gab" + numberText(tally.commentCount) + " Kommentar(e) mit", false);
  services.printText(numberText(tally.byteCount) + " Bytes.", true);
  services.printText("Diese wurden entfernt.", true);
}

std::string numberText(std::uint64_t n) {
  std::string digits = std::to_string(n);
  // Past this point there are at least eight digits, so digits[7], which decides the rounding,
  // exists.
  if (n <= 9'999'999) return " " + digits;

  std::size_t exponent = digits.size() - 1;
  std::string significant = digits.substr(0, 7);
  if (digits[7] >= '5') {
    // The carry runs through trailing nines: 19,999,999 keeps 1999999, rounds to 2000000 and ends
    // as " 2E+07".
    std::size_t k = significant.size();
    while (k > 0 && significant[k - 1] == '9') significant[--k] = '0';
    // All seven were nines: 99,999,999 becomes 1000000 with the exponent raised from 7 to 8,
    // giving " 1E+08".
    if (k == 0) {
      significant = "1000000";
      ++exponent;
    } else {
      ++significant[k - 1];
    }
  }
  // The first digit is never zero, so at least one digit stays.
  significant.erase(significant.find_last_not_of('0') + 1);

  std::string text = " ";
  text += significant[0];
  if (significant.size() > 1) {
    text += '.';
    text.append(significant, 1);
  }
  text += "E+";
  if (exponent < 10) text += '0';
  text += std::to_string(exponent);
  return text;
}

int runProgram(Platform& platform, std::string_view commandTail) {
  // Made outside the try block because the handlers still print through it.
  RunServices services(platform);
  try {
    runPhases(services, commandTail);
  } catch (const RunEnded&) {
    // Whoever threw RunEnded has already written its text, so only the prompt is left; a run that
    // completes gets none.
    services.showKeyPromptIfConsole();
  } catch (const std::bad_alloc&) {
    // Unlike RunEnded, exhausted memory arrives unreported, so the failure text is written here
    // first.
    services.reportFailure(Failure::outOfStringSpace, StopPlace::textMemory);
    services.showKeyPromptIfConsole();
  }
  services.flushConsole();
  return 0;
}

}  // namespace grelmota
