// The files the program writes at start when they are missing: the default files of the
// installation directory, and the check for the PKCS#11 module. Nothing that exists is replaced.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.hpp"

namespace kvirn::bundle {

// One carried default file: its path below the installation directory ("/"-separated).
struct DefaultFile {
    std::string_view path;
    std::string_view bytes;
};
// The carried default files in lexical order of their paths.
const std::vector<DefaultFile>& defaultFiles();

struct InstallResult {
    std::vector<std::string> created;  // the paths written, in order
    Error error;                       // the failure that ended the walk, if any
};
// Writes every default file that does not exist under dir yet.
InstallResult Install(const std::string& dir);
// The same over the given files, in their order.
InstallResult Install(const std::string& dir, std::span<const DefaultFile> files);

// Creates path with bytes unless it exists (then nothing is written and it is no error).
// Parent folders are made with mode 0755, the file with 0644; a failed write leaves no file.
Result<void> writeNew(const std::string& path, std::string_view bytes);

struct Module {
    std::string path;
    bool written = false;
};

// The OpenSC PKCS#11 module of the system's opensc-pkcs11 package.
std::string OpenSCModule();

// Makes sure a PKCS#11 module exists and says where. This platform writes no module of its
// own: the system's OpenSC module is checked, and its absence is the status query's error.
Result<Module> PKCS11(const std::string& dir);
Result<Module> PKCS11(const std::string& dir, const std::string& module);

}  // namespace kvirn::bundle
