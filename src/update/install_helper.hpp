// The package helper: the root side of an installation by the Linux packages. It takes the
// request the service wrote ("update/install"), checks the package against the signed release
// once more, installs a private copy of it with the package manager and, when that fails,
// answers in "update/result.json" for the build.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lib/error/error.hpp"
#include "update/release.hpp"

namespace kvirn::update {

struct HelperDeps {
    std::string Dir;      // the installation directory; required
    update::Key Key;      // the build's update key; required
    std::string Format;   // the package format: "deb" or "rpm"
    // Installs the package at the path (the package manager); tests give their own.
    std::function<Result<void>(const std::string& format, const std::string& package)> Install;
    std::function<std::chrono::system_clock::time_point()> Now;
};

// Installs the requested build. An error that concerns a request is also written to
// "result.json" for its build; the error is returned either way.
Result<int64_t> RunHelper(const HelperDeps& d);

// The package manager's command for a format ("dpkg -i", "rpm -U"), run without a shell.
Result<void> InstallPackage(const std::string& format, const std::string& package);

// Runs the command to its end with stdin from /dev/null, none of the service's descriptors
// above 2 and no blocked signal; a start failure or a non-zero exit is the error.
Result<void> RunPackageManager(const std::vector<std::string>& args);

}  // namespace kvirn::update
