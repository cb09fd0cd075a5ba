/*
 * Narrows a view of the command tail to one word, then copies it to build the file name.
 */
#include "input_name.h"

namespace grelmota {

std::string resolveInputName(RunServices& services, std::string_view commandTail) {
  // The length 2 keeps the NUL in the search set; a plain literal would end before it.
  const std::size_t end = commandTail.find_first_of(std::string_view("\r\0", 2));
  std::string_view text = commandTail.substr(0, end);
  const std::size_t start = text.find_first_not_of(' ');
  text = start == std::string_view::npos ? std::string_view() : text.substr(start);
  text = text.substr(0, text.find(' '));

  if (text.empty()) {
    services.printText("", true);
    services.printText("Keinen Dateinamen uebergeben.", true);
    services.printText("Anwendung: grelmota.exe Dateiname[.htm] ", false);
    services.stopRun(StopPlace::usageStop);
  }

  std::string name(text);
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // Runs after the upper-casing, so "page" becomes "PAGE.htm"; the dots in "../page" already rule
  // the suffix out.
  if (name.find('.') == std::string::npos) name += ".htm";
  return name;
}

}  // namespace grelmota
