// Runs the Windows layer's console and keyboard in a console (wine's, on a pseudo-terminal)
// for tests/windows/console.py, and prints what it saw, one line per step. Steps, in argv:
//   info     whether output and input are the console, the width and the cursor column
//   show     writes an item and a report with an umlaut, then prints the column
//   keys     watches the keyboard until a request comes (after "ready"), prints the requests
//            and then the characters of the keys left in the console's input
//   prompt   after "ready": empties the input once a key has come and waits for one key,
//            then prints the characters of the keys left
//   pause    the same wait without emptying: the keys typed before it stay
//   inject   puts key events into its console's input as a keyboard makes them (an "a", the
//            Pause key, Ctrl+P, a "b", with their releases), then watches as "keys" does
//   command  the same keys while the watch is suspended, as during a command: all stay
#include <windows.h>

#include <iostream>
#include <iterator>
#include <string>

#include "platform/windows/windows_console.h"
#include "platform/windows/windows_keyboard.h"
#include "platform/windows/windows_text.h"

namespace {

using grelmota::KeyRequest;

// How long keys typed into the terminal may take to reach the console's input, in ms. Wine's
// console turns the terminal's bytes into key events late while its desktop starts: 11 s in a
// fresh prefix beside the rest of the suite, and once more than 20 s. console.py allows a row
// more than this.
constexpr int kKeysArriveWithin = 60000;

// The characters of the key presses in the console's input, taken out; none when standard
// input is not the console.
std::string keysLeft() {
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (!::GetConsoleMode(input, &mode)) return {};
  std::wstring typed;
  DWORD count = 0;
  while (::GetNumberOfConsoleInputEvents(input, &count) && count > 0) {
    INPUT_RECORD event{};
    DWORD read = 0;
    if (!::ReadConsoleInputW(input, &event, 1, &read) || read == 0) break;
    const KEY_EVENT_RECORD& key = event.Event.KeyEvent;
    if (event.EventType != KEY_EVENT || !key.bKeyDown || key.uChar.UnicodeChar == 0) continue;
    // A control character shows as ^ and its letter, so that a key the watch should have
    // taken is seen.
    if (key.uChar.UnicodeChar < L' ') {
      typed += L'^';
      typed += static_cast<wchar_t>(key.uChar.UnicodeChar + L'@');
    } else {
      typed += key.uChar.UnicodeChar;
    }
  }
  return grelmota::toUtf8(typed);
}

const char* requestName(KeyRequest request) {
  switch (request) {
    case KeyRequest::breakRun:
      return "break";
    case KeyRequest::pause:
      return "pause";
    case KeyRequest::echo:
      return "echo";
  }
  return "?";
}

// Lines go straight to the console, so that they are not mixed with the layer's own output.
void say(const std::string& line) {
  const std::wstring wide = grelmota::toUtf16("\r\n@" + line + "\r\n");
  DWORD written = 0;
  ::WriteConsoleW(::GetStdHandle(STD_OUTPUT_HANDLE), wide.data(), static_cast<DWORD>(wide.size()),
                  &written, nullptr);
}

INPUT_RECORD keyEvent(WORD virtualKey, wchar_t c, DWORD controls, bool down) {
  INPUT_RECORD event{};
  event.EventType = KEY_EVENT;
  event.Event.KeyEvent.bKeyDown = down;
  event.Event.KeyEvent.wRepeatCount = 1;
  event.Event.KeyEvent.wVirtualKeyCode = virtualKey;
  event.Event.KeyEvent.uChar.UnicodeChar = c;
  event.Event.KeyEvent.dwControlKeyState = controls;
  return event;
}

void injectKeys() {
  const INPUT_RECORD events[] = {
      keyEvent('A', L'a', 0, true),
      keyEvent('A', L'a', 0, false),
      keyEvent(VK_PAUSE, 0, 0, true),
      keyEvent(VK_PAUSE, 0, 0, false),
      keyEvent(VK_CONTROL, 0, LEFT_CTRL_PRESSED, true),
      keyEvent('P', 0x10, LEFT_CTRL_PRESSED, true),
      keyEvent('P', 0x10, LEFT_CTRL_PRESSED, false),
      keyEvent(VK_CONTROL, 0, 0, false),
      keyEvent('B', L'b', 0, true),
      keyEvent('B', L'b', 0, false),
  };
  DWORD written = 0;
  ::WriteConsoleInputW(::GetStdHandle(STD_INPUT_HANDLE), events,
                       static_cast<DWORD>(std::size(events)), &written);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string step = argc > 1 ? argv[1] : "";
  if (step == "keys" || step == "inject") {
    std::string requests;
    {
      grelmota::WindowsKeyboard keyboard;
      say("ready");
      if (step == "inject") injectKeys();
      for (int i = 0; i < kKeysArriveWithin / 10 && keyboard.requestFlag() == 0; ++i) ::Sleep(10);
      ::Sleep(200);
      for (const KeyRequest request : keyboard.takeRequests()) {
        requests += std::string(requests.empty() ? "" : ",") + requestName(request);
      }
    }
    say("requests=" + requests);
    say("left=" + keysLeft());
    return 0;
  }
  grelmota::WindowsKeyboard keyboard;
  grelmota::WindowsConsole console(keyboard);
  if (step == "command") {
    keyboard.suspendWatch();
    injectKeys();
    ::Sleep(300);
    std::string requests;
    for (const KeyRequest request : keyboard.takeRequests()) requests += requestName(request);
    say("requests=" + requests);
    say("left=" + keysLeft());
    keyboard.resumeWatch();
  } else if (step == "info") {
    say("console=" + std::to_string(console.outputIsConsole()) + " input=" +
        std::to_string(console.inputIsConsole()) + " width=" + std::to_string(console.width()) +
        " column=" + std::to_string(console.cursorColumn()));
  } else if (step == "show") {
    say("");
    console.write(
        "Gr\xc3\xbc\xc3\x9f"
        "e ",
        grelmota::TextKind::item);
    console.write("Unzul\x84ssiger", grelmota::TextKind::report);
    console.flush();
    const int column = console.cursorColumn();
    say("column=" + std::to_string(column));
  } else if (step == "prompt" || step == "pause") {
    say("ready");
    // The keys typed before the prompt are there before it empties the input.
    DWORD count = 0;
    for (int i = 0;
         i < kKeysArriveWithin / 10 &&
         ::GetNumberOfConsoleInputEvents(::GetStdHandle(STD_INPUT_HANDLE), &count) && count == 0;
         ++i) {
      ::Sleep(10);
    }
    console.pauseBriefly();
    if (step == "prompt") console.emptyKeyboardBuffer();
    say("waiting");
    console.waitForKey();
    say("left=" + keysLeft());
  }
  return 0;
}
