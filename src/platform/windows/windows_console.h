// The console on Windows, through the console API: a handle is the console when
// GetConsoleMode succeeds on it; width and cursor column come from the screen buffer; text for
// the console goes through WriteConsoleW (reports converted from code page 437, items from
// UTF-8), redirected output gets the bytes. A break ends a write that waits (a pipe nobody
// reads, a paused console) through the keyboard's cancel of the waiting call.
#pragma once

#include <windows.h>

#include <span>
#include <string>

#include "platform/platform.h"

namespace grelmota {

class WindowsKeyboard;

// How `text` shows on the console: a report in code page 437 converted, an item from UTF-8
// with control characters, which would move the cursor, shown as "?".
std::wstring consoleText(std::string_view text, TextKind kind);

class WindowsConsole final : public Console {
 public:
  explicit WindowsConsole(WindowsKeyboard& keyboard);
  WindowsConsole(const WindowsConsole&) = delete;
  WindowsConsole& operator=(const WindowsConsole&) = delete;
  ~WindowsConsole() override { flush(); }

  bool outputIsConsole() override { return outputIsConsole_; }
  bool inputIsConsole() override { return inputIsConsole_; }
  int width() override;
  int cursorColumn() override;
  void write(std::string_view bytes, TextKind kind) override;
  void flush() override;
  void emptyKeyboardBuffer() override;
  void waitForKey() override;
  void pauseBriefly() override;

 private:
  WindowsKeyboard& keyboard_;
  HANDLE output_;
  HANDLE input_;
  bool outputIsConsole_;
  bool inputIsConsole_;
  bool cutByBreak_ = false;  // a break has cut a write to redirected output short
  std::string bytes_;        // gathered for redirected output
  std::wstring shown_;       // gathered for the console
};

}  // namespace grelmota
