// The log files of the program and the default handler over them.
#pragma once

#include <memory>
#include <string>

#include "logging/daily.hpp"
#include "logging/file.hpp"

namespace kvirn::logging {

struct Options {
    std::string Level;         // logging.level; a text that is no level means INFO
    std::string Dir;           // the log folder ("log" under the installation directory)
    bool Console = false;      // copy the main log to standard output
    bool APIExchange = false;  // make the daily "api" writer for the API exchange log
    Clock Now;                 // the log files' clock (the daily files' dates); the system clock when empty
};

// The open log files; the handler over them is the default one once Setup returns.
struct Logs {
    std::shared_ptr<File> Main;     // kvirn.log
    std::shared_ptr<Daily> Errors;  // errors-YYYY-MM-DD.log with its parts and errors-kept.log, WARN and above
    std::shared_ptr<Daily> API;     // api-YYYY-MM-DD.log with its parts; null unless APIExchange
    std::shared_ptr<Handler> Lines;  // the default handler over Main and Errors

    // Writes what the handler still owes (its sweeper joined), then closes the files in
    // reverse order: api, errors, kvirn.log.
    void Close();
};

// Makes the log files, installs the handler as the default logger and, with APIExchange,
// logs "API exchange log enabled". Called once, right after the settings are loaded.
Logs Setup(const Options& opt);

}  // namespace kvirn::logging
