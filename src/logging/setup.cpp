/*
 * Opens the log files, puts one handler over them and makes it the default logger, then at
 * shutdown flushes that handler before closing what it writes to.
 */
#include "logging/setup.hpp"

#include <unistd.h>

#include "lib/fsx/fsx.hpp"

namespace kvirn::logging {

Logs Setup(const Options& opt) {
    Logs logs;
    logs.Main = NewFile(fsx::Join({opt.Dir, "kvirn.log"}), kMainLogMaxSize, kMainLogKeep, opt.Now);
    logs.Errors = NewDaily(opt.Dir, "errors", kErrorsKeepDays, kErrorsMaxSize, opt.Now);
    std::shared_ptr<Writer> main = logs.Main;
    if (opt.Console) main = std::make_shared<MultiWriter>(logs.Main, std::make_shared<FdWriter>(STDOUT_FILENO));
    logs.Lines = NewHandler(main, ParseLevel(opt.Level, Level::Info), logs.Errors);
    // Must come before the Info call below, so that its line reaches the new handler.
    SetDefault(logs.Lines);
    if (opt.APIExchange) {
        logs.API = NewDaily(opt.Dir, "api", kAPIKeepDays, kAPIMaxSize, opt.Now);
        Info("API exchange log enabled", {{"dir", opt.Dir}});
    }
    return logs;
}

void Logs::Close() {
    if (Lines) Lines->Flush();
    // Null unless the exchange log was enabled.
    if (API) (void)API->Close();
    if (Errors) (void)Errors->Close();
    if (Main) (void)Main->Close();
}

}  // namespace kvirn::logging
