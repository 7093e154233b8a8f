// Start at login: an XDG autostart entry ("corvanthel-kvirn.desktop") in the user's
// configuration folder, written or removed at start.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.hpp"

namespace kvirn::autostart {

// The error of a platform without start at login; this one never gives it.
extern const Error ErrUnsupported;

inline constexpr const char* entryFileName = "corvanthel-kvirn.desktop";

// The autostart folder: configHome/autostart. An empty configHome means $XDG_CONFIG_HOME
// when it is absolute, else $HOME/.config.
Result<std::string> Folder(std::string_view configHome = {});

// The Exec value: each argument quoted as the desktop entry format wants, joined by blanks,
// then escaped as a desktop entry string.
std::string CommandLine(const std::vector<std::string>& arguments);

// The whole entry file for a display name and a command.
std::string EntryText(std::string_view name, const std::vector<std::string>& arguments);

// Writes the entry unless a file with exactly this content is there; true when written.
Result<bool> Enable(std::string_view name, const std::vector<std::string>& arguments,
                    std::string_view configHome = {});
// Removes the entry; a missing entry or folder is no error and reports false.
Result<bool> Disable(std::string_view name, std::string_view configHome = {});

// The arguments of the login start: the executable, then "-dir" and dir when dir is not the
// executable's folder (by file identity; unreadable counts as different), then "-login".
std::vector<std::string> LoginArguments(const std::string& exe, const std::string& dir);

}  // namespace kvirn::autostart
