#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"

namespace vrel {

// Starting at login: an XDG autostart entry $XDG_CONFIG_HOME/autostart/se.tirva.vrel.desktop
// that runs the program with "--autostart". The file is the setting; nothing else remembers it.

// The entry's path; none when no configuration folder can be found.
std::optional<std::filesystem::path> autostart_entry_path();

// One argument of an Exec line, quoted by the Desktop Entry rules (quoting, then the string
// escapes, then "%%" for a percent sign), so any program path survives a launcher's parsing.
std::string desktop_exec_quote(const std::string& arg);

// The whole entry for a program path.
std::string autostart_entry_text(const std::string& program_path);

// Writes (through a temporary file and a rename) or removes the entry for the running
// program. The error text says what went wrong, for "Inställningen kunde inte sparas ({})."
Status set_autostart_entry(bool enabled);

// Whether the entry exists; any failure to tell reads as false.
bool autostart_entry_exists() noexcept;

// The running program's own path (/proc/self/exe); a test may point it elsewhere.
std::string own_program_path();
void set_own_program_path_for_tests(std::string path);

}  // namespace vrel
