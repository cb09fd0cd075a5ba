// The interpreter's message texts. ASCII only; each is written as one CR LF line,
// with " - NAME" appended where a name belongs to it.
#pragma once

#include <string_view>

namespace grelmota::command::messages {

// Written together with the next line when /C or its text is missing, or the text is blank.
inline constexpr std::string_view kUsage = "Aufruf: grelmota-command /C Befehl";
inline constexpr std::string_view kUsageCommands =
    "Befehle: COPY Quelle Ziel, DEL Name, ERASE Name";

// The count is fixed text: one COPY takes one source and makes one file.
inline constexpr std::string_view kCopied = "        1 Datei(en) kopiert";
// Shared by COPY, for its source, and DEL.
inline constexpr std::string_view kNotFound = "Datei nicht gefunden";
inline constexpr std::string_view kSourceIsFolder = "Quelle ist ein Verzeichnis";
inline constexpr std::string_view kUnreadable = "Datei kann nicht gelesen werden";
inline constexpr std::string_view kSourceIsOutput = "Quelle ist zugleich die Ausgabe";
// Written without a name, since both operands lead to the same file.
inline constexpr std::string_view kSameFile = "Datei kann nicht auf sich selbst kopiert werden";
inline constexpr std::string_view kDestinationIsFolder = "Ziel ist ein Verzeichnis";
// Also covers a destination that is neither file nor folder, and a finished copy that cannot be
// put in place.
inline constexpr std::string_view kCannotCreate = "Zieldatei kann nicht erstellt werden";
inline constexpr std::string_view kCopyFailed = "Fehler beim Kopieren";
// Umlauts are spelled out ("oe"), which keeps the bytes the same in any ASCII-based code page.
inline constexpr std::string_view kFolderNotDeleted = "Verzeichnis wird nicht geloescht";
inline constexpr std::string_view kCannotDelete = "Datei kann nicht geloescht werden";

// Also the fallback for parse errors without a text of their own.
inline constexpr std::string_view kSyntax = "Syntaxfehler";
inline constexpr std::string_view kUnterminatedQuote = "Anfuehrungszeichen nicht geschlossen";
inline constexpr std::string_view kUnsupported =
    "Pipes, Befehlsketten und Eingabeumleitung werden nicht unterstuetzt";
inline constexpr std::string_view kJoinFiles = "Verbinden von Dateien wird nicht unterstuetzt";
// The refused word follows, as in "Unbekannter Befehl - DIR".
inline constexpr std::string_view kUnknownCommand = "Unbekannter Befehl";
inline constexpr std::string_view kOperandCount = "Falsche Anzahl von Parametern";

// The command has not run when this appears; with the next message it has.
inline constexpr std::string_view kCannotRedirect = "Ausgabe kann nicht umgeleitet werden";
inline constexpr std::string_view kRedirectWriteFailed = "Fehler beim Schreiben der Ausgabe";
inline constexpr std::string_view kOutOfMemory = "Nicht genuegend Speicher";
inline constexpr std::string_view kInternalError = "Interner Fehler";

}  // namespace grelmota::command::messages
