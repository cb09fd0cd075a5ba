// The platform of a real run on Windows.
#pragma once

#include "platform/platform.h"
#include "platform/windows/windows_console.h"
#include "platform/windows/windows_files.h"
#include "platform/windows/windows_folder.h"
#include "platform/windows/windows_keyboard.h"
#include "platform/windows/windows_processes.h"

namespace grelmota {

// Holds each part by value, so the references handed out are valid only while this object lives.
class WindowsPlatform final : public Platform {
 public:
  WindowsPlatform() : console_(keyboard_) {}

  Files& files() override { return files_; }
  Console& console() override { return console_; }
  Keyboard& keyboard() override { return keyboard_; }
  Printer& printer() override { return printer_; }
  Processes& processes() override { return processes_; }
  FolderReservation& folderReservation() override { return folder_; }

 private:
  // Must stay above console_, whose constructor takes it: members are built in declaration order
  // and destroyed in reverse.
  WindowsKeyboard keyboard_;
  WindowsFiles files_;
  WindowsConsole console_;
  WindowsPrinter printer_;
  WindowsProcesses processes_;
  // Destroyed first as the last member, so a reservation still held is released before the
  // keyboard's watch stops.
  WindowsFolderReservation folder_;
};

}  // namespace grelmota
