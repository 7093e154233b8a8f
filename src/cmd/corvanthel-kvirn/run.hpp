// The program's start-up, wait and stop sequence, and its helpers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.hpp"

namespace kvirn::cmd {

// The whole program; args are those after the program name. Gives the exit code.
int run(const std::vector<std::string>& args);

// The running executable's directory, or "." when it cannot be told.
std::string defaultDir();

// The install-update mode, the root helper of a package installation; gives the exit code.
int installUpdate(const std::string& dir);

// Opens url with xdg-open and waits for it; its failure or a non-zero exit is the error.
Result<void> OpenBrowser(const std::string& url);
// Opens a page of the web control panel on the port; a failure is only logged.
void openPage(int64_t port, std::string_view page);
// Opens the running instance's status page; false when the settings don't load or opening
// fails.
bool showRunning(const std::string& dir, const std::vector<std::string>& overrides);

// Starts a program with a clean signal mask, stdin from /dev/null and no descriptor above
// 2; its pid.
Result<int> Spawn(const std::vector<std::string>& argv, bool searchPath);

}  // namespace kvirn::cmd
