/*
 * Takes the process from its arguments to its exit code on the main thread: directory, lock,
 * settings and logs first, then printing, desktop and application, then a wait and an orderly
 * stop. Steps build on earlier ones: the lock is held before default files are installed, and the
 * logs need the settings. The restart and quit callbacks only raise a OneShot, which waitForEnd
 * polls, so the stopping stays on the main thread. The install-update and tray modes branch off
 * before the lock is taken. A restart requested during the wait starts the successor only after
 * everything has stopped.
 */
#include "cmd/corvanthel-kvirn/run.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>

#include <fmt/format.h>

#include "agent/a4/a4.hpp"
#include "agent/printing/printing.hpp"
#include "app/app.hpp"
#include "autostart/autostart.hpp"
#include "buildinfo/buildinfo.hpp"
#include "bundle/bundle.hpp"
#include "cmd/corvanthel-kvirn/flags.hpp"
#include "config/config.hpp"
#include "instance/instance.hpp"
#include "lib/codec/codec.hpp"
#include "lib/proc/proc.hpp"
#include "lib/text/text.hpp"
#include "logging/handler.hpp"
#include "logging/log.hpp"
#include "logging/setup.hpp"
#include "ui/desktop/desktop.hpp"
#include "ui/tray/tray.hpp"
#include "update/install_helper.hpp"
#include "update/platform.hpp"
#include "update/release.hpp"
#include "update/service.hpp"

namespace kvirn::cmd {
namespace fs = std::filesystem;
namespace log = logging;

namespace {

// A request that other threads raise once; the main thread polls it while it waits.
class OneShot {
public:
    // Nothing lowers the flag again, so a request raised before the wait begins is still seen, and
    // raising it twice is the same as once.
    void Raise() { raised_.store(true); }
    bool Raised() const { return raised_.load(); }

private:
    std::atomic<bool> raised_{false};
};

// The error message box of other platforms; on this one the message went to standard error.
void fatalDialog(std::string_view /*title*/, std::string_view /*text*/) {}

// The build value is text: anything but exactly "true" counts as false.
bool consoleBuild() { return buildinfo::consoleBuild == "true"; }

// Follows the link the kernel keeps for the running process, so the result doesn't depend on the
// working directory or on argv[0]. A failure gives an empty string, which both callers check for.
std::string exePath() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

// Registers or removes the start at login.
void registerAutostart(bool enabled, const std::string& dir) {
    // A console build neither adds nor removes an entry, whatever the setting says.
    if (consoleBuild()) return;
    std::string name(buildinfo::buildDisplayName);
    if (enabled) {
        std::string exe = exePath();
        if (exe.empty()) {
            log::Warn("Couldn't register the start at login", {{"err", "the executable's path is unknown"}});
            return;
        }
        auto command = autostart::LoginArguments(exe, dir);
        // Three results are told apart: an error is a warning, unless the start at login is
        // unsupported, which passes silently; true is logged; false is neither. Disable below is
        // read the same way.
        auto r = autostart::Enable(name, command);
        if (!r) {
            if (!r.error().Is(autostart::ErrUnsupported))
                log::Warn("Couldn't register the start at login", {{"err", r.error()}});
        } else if (*r) {
            log::Info("Registered the start at login", {{"command", autostart::CommandLine(command)}});
        }
        return;
    }
    auto r = autostart::Disable(name);
    if (!r) {
        if (!r.error().Is(autostart::ErrUnsupported))
            log::Warn("Couldn't remove the start at login", {{"err", r.error()}});
    } else if (*r) {
        log::Info("Removed the start at login");
    }
}

// Waits for a signal, the restart request or the quit request; true for the restart.
bool waitForEnd(const OneShot& restart, const OneShot& quit) {
    // These signals must already be blocked in all threads, as main does before any thread starts.
    // Otherwise one could be delivered in the ordinary way and end the process without the stop
    // sequence. The set has to match the one in main.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    // 100,000,000 ns is 100 ms, so a raised request is noticed within about a tenth of a second.
    // On a time-out sigtimedwait returns -1 and the loop looks at the flags again.
    timespec tick{0, 100'000'000};
    for (;;) {
        // The restart is looked at first, so it wins when both requests are up.
        if (restart.Raised()) return true;
        if (quit.Raised()) return false;
        int sig = sigtimedwait(&set, nullptr, &tick);
        if (sig > 0) {
            // sigabbrev_np gives the name without its prefix, "TERM" for SIGTERM, and null for a
            // number it doesn't know, which is logged as "?".
            log::Info("Signal received", {{"signal", std::string(sigabbrev_np(sig) ? sigabbrev_np(sig) : "?")}});
            // A restart raised while the signal was on its way still counts; otherwise any of the
            // three signals, SIGHUP included, means a plain end.
            return restart.Raised();
        }
    }
}

// Hands over to the successor: the lock released, the arguments of this start with "-login".
int relaunch(update::Service& updater, instance::Lock& lock, int64_t port, const std::vector<std::string>& args,
             bool login) {
    // Released first because the successor takes the lock on the same directory in its own run and
    // would otherwise find this process still holding it.
    lock.Release();
    std::vector<std::string> next = args;
    // The arguments go on unchanged, overrides included: "-dir /x" becomes "-dir /x -login". A
    // start that already had the flag doesn't get it twice.
    if (!login) next.push_back("-login");
    if (auto r = updater.Relaunch(next, port); !r) {
        log::Error("Couldn't start the application after the update", {{"err", r.error()}});
        return 1;
    }
    return 0;
}

}  // namespace

// The executable's own folder: "/opt/k/app" gives "/opt/k".
std::string defaultDir() {
    std::string exe = exePath();
    if (exe.empty()) return ".";
    return fs::path(exe).parent_path().string();
}

// Runs without the lock, the settings or the log files, so it logs to descriptor 2. The checks go
// from the key to the platform; each failure sets err and falls through to the one error line and
// exit code 1.
int installUpdate(const std::string& dir) {
    log::SetDefault(log::NewHandler(std::make_shared<log::FdWriter>(2), log::Level::Info));
    Error err;
    auto key = update::ParseKey(buildinfo::buildUpdateKey);
    auto platform = update::Detect();
    // The key must be known to have parsed before the next branch may look inside it; an empty key
    // is a separate case with its own message.
    if (!key) {
        err = key.error();
    } else if (key->empty()) {
        err = Error::New("this build has no update key");
    } else if (platform.Method != update::Method::Helper) {
        err = Error::New("update: the update helper is for the Linux packages");
    } else {
        auto build = update::RunHelper({.Dir = dir, .Key = *key, .Format = platform.Format,
                                        .Install = update::InstallPackage, .Now = {}});
        if (build) {
            log::Info("Update installed by the package manager", {{"build", *build}});
            return 0;
        }
        err = build.error();
    }
    log::Error("Update installation failed", {{"err", err}});
    return 1;
}

Result<int> Spawn(const std::vector<std::string>& args, bool searchPath) {
    return TRY(proc::Spawn(args, {.SearchPath = searchPath}));
}

// The port is worked out from the settings file and this start's overrides; the running instance
// isn't asked.
bool showRunning(const std::string& dir, const std::vector<std::string>& overrides) {
    auto settings = config::Load(dir, overrides);
    if (!settings) return false;
    return ui::tray::OpenBrowser(ui::desktop::PageURL((*settings)->Port(), "status")).has_value();
}

int run(const std::vector<std::string>& args) {
    const std::string program = "corvanthel-kvirn";
    std::string dir, installDir;
    bool console = false, headless = false, login = false, tray = false;
    // The flag set keeps pointers to the locals above, so they must outlive Parse. Each already
    // holds its default once declared.
    FlagSet flags(program);
    flags.String(&dir, "dir", "",
                 "installation directory (default: the executable's directory; in a macOS app, "
                 "~/Library/Application Support/Corvanthel Kvirn)");
    flags.Bool(&console, "console", consoleBuild(), "also log to the console");
    flags.Bool(&headless, "headless", false, "no tray icon or desktop notifications (servers)");
    flags.Bool(&login, "login", false, "started at login: without a tray icon, don't open the web UI");
    flags.Bool(&tray, "tray", false, "only the tray icon of the service running in -dir (Linux packages)");
    flags.String(&installDir, "install-update", "",
                 "install the update the service requested in this directory (the Linux packages' root helper)");

    // 1. Flags and overrides.
    auto [overrides, rest] = splitOverrides(args);
    // Only the arguments left by splitOverrides are parsed: "--server.port=8990" would be refused
    // here as an undefined flag.
    switch (flags.Parse(rest)) {
        case FlagSet::Outcome::Help:
            std::cerr << flags.Usage() << kOverridesUsage;
            return 0;
        case FlagSet::Outcome::Error:
            std::cerr << flags.error() << "\n" << flags.Usage() << kOverridesUsage;
            return 2;
        case FlagSet::Outcome::Ok:
            break;
    }
    const std::string displayName(buildinfo::buildDisplayName);

    // 2. The install-update mode.
    if (!installDir.empty()) return installUpdate(installDir);
    // 3. The installation directory.
    if (dir.empty()) dir = defaultDir();
    // 4. The tray-only mode.
    if (tray) return ui::desktop::RunServiceTray({.Dir = dir, .Overrides = overrides, .Login = login});
    // 5. Create the directory and make it absolute.
    {
        // A failure to create the directory is printed but doesn't end the start here.
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) std::cerr << fmt::format("mkdir {}: {}\n", dir, ec.message());
        auto abs = fs::absolute(dir, ec);
        // The path is normalised as text, without resolving links: "/opt/./k/" becomes "/opt/k/",
        // and the next line drops the slash. The size check keeps "/" itself from becoming empty.
        // The lock, the settings and the logs below all get this one form.
        if (!ec) dir = abs.lexically_normal().string();
        if (dir.size() > 1 && dir.ends_with('/')) dir.pop_back();
    }
    // 6. The single-instance lock, released when run returns.
    auto lock = instance::Acquire(dir);
    if (!lock) {
        // A second start by a desktop user counts as success if the status page opens. With
        // -headless, or when the page can't be opened, it falls through to the error and exit code
        // 1.
        if (lock.error().Is(instance::ErrAlreadyRunning) && !headless && showRunning(dir, overrides)) return 0;
        std::cerr << lock.error().Text() << "\n";
        fatalDialog(displayName, lock.error().Text());
        return 1;
    }
    // 7. Default files; logged once the logs are open.
    auto installed = bundle::Install(dir);
    // 8. Settings.
    auto loaded = config::Load(dir, overrides);
    if (!loaded) {
        // The logs aren't open yet because they need these settings, so the message goes to
        // standard error.
        std::cerr << "configuration error: " << loaded.error().Text() << "\n";
        fatalDialog(displayName, "Configuration error: " + loaded.error().Text());
        return 1;
    }
    std::shared_ptr<config::Settings> settings = *loaded;
    // This snapshot stays as it is for the rest of run; a later change is published as a new one,
    // seen only through another Get().
    auto cfg = settings->Get();
    // 9. Logs: kvirn.log (and standard output with -console), errors at WARN and above.
    log::Logs logs = log::Setup(log::Options{cfg->Logging.Level, dir + "/log", console, cfg->Logging.APIExchange, {}});
    // Closes the logs on every return from here on. It is declared before printing, the desktop
    // and the application, so it is destroyed after them and their destructors can still log. The
    // default logger is detached first so that nothing logs through it into closed files.
    struct CloseLogs {
        log::Logs& l;
        ~CloseLogs() {
            log::SetDefault(nullptr);
            l.Close();
        }
    } closeLogs{logs};
    for (const auto& p : installed.created) log::Info("Installed default file", {{"path", p}});
    if (installed.error) log::Error("Couldn't install default files", {{"err", installed.error}});
    // 10. The PKCS#11 module.
    if (cfg->SDC.PKCS11Library.empty()) {
        // Reached only when no library is configured. An empty path without an error means there
        // is nothing to record; a path that wasn't newly written is still recorded, just not
        // logged.
        auto m = bundle::PKCS11(dir);
        if (!m) {
            log::Error("Couldn't install the PKCS#11 library", {{"err", m.error()}});
        } else if (!m->path.empty()) {
            if (m->written) log::Info("Installed PKCS#11 library", {{"path", m->path}});
            settings->SetWrittenPKCS11(m->path);
        }
    }
    // 11. The print service with the A4 documents, and the desktop integration.
    std::shared_ptr<agent::printing::Service> printing =
        MUST(agent::printing::New({.Settings = settings,
                                   .InvoicePages = agent::a4::InvoiceFor<agent::printing::A4Invoice>,
                                   .ReportPages = agent::a4::ReportFor<agent::printing::A4Report>}));
    // The callbacks below hold references to these two, so they are declared before the desktop
    // and the application and outlive both.
    OneShot restart, quit;
    // Stays null with -headless, which is why each later use tests it first.
    std::shared_ptr<ui::desktop::Desktop> desktop;
    if (!headless) desktop = std::make_shared<ui::desktop::Desktop>();
    // 12. The application.
    app::AppOptions opts;
    opts.Desktop = desktop;
    // Captures its own copy of the pointer; when it is null the list is simply empty.
    opts.ErrorReports = [errors = logs.Errors] { return errors ? errors->Files() : std::vector<std::string>{}; };
    opts.Exchange = logs.API;
    opts.Restart = [&restart] { restart.Raise(); };
    opts.Printing = printing;
    auto application = app::New(settings, std::move(opts));
    // 13. The print service got its collaborators from the application.
    // 14. An update downloaded before: installed before anything else runs.
    if (auto* u = application->Updater(); u && u->InstallAtStart()) return relaunch(*u, *lock, settings->Port(), args, login);
    // 15. Start.
    if (auto r = application->Start(); !r) {
        // Logged for the files and also printed, since the log reaches the console only with
        // -console.
        log::Error("Startup failed", {{"err", r.error()}});
        std::cerr << r.error().Text() << "\n";
        fatalDialog(displayName, r.error().Text());
        return 1;
    }
    // The printer settings judged once the device answers; what cannot print stops nothing.
    printing->CheckAtStart();
    // 16. Desktop: the tray icon, else the status page is the way in.
    if (desktop) {
        // The listener callback refers to the local application, which is still alive when
        // desktop->Close() runs below.
        desktop->Start({.Settings = settings,
                        .POSEnabled = application->HasPOS(),
                        .ListenState = [&](auto listener) { application->ListenState(std::move(listener)); },
                        .Login = login},
                       [&quit] { quit.Raise(); });
        // Reads the current snapshot rather than cfg, and does so at each start with a desktop, so
        // the login entry is brought into line with the setting every time.
        registerAutostart(settings->Get()->Desktop.Autostart, dir);
    }
    // 17. Wait.
    bool restarting = waitForEnd(restart, quit);
    // 18. Stop.
    application->Stop();
    // The application was given the print service and the desktop in its options, so it stops
    // before them.
    printing->Stop();
    if (desktop) desktop->Close();
    // 19. The successor after an update.
    int code = 0;
    // Comes after the three stops because relaunch gives up the lock, which lets another instance
    // take over the directory. A failed hand-over turns the exit code into 1.
    if (restarting) {
        if (auto* u = application->Updater()) {
            code = relaunch(*u, *lock, settings->Port(), args, login);
        } else {
            log::Error("Couldn't start the application after the update", {{"err", "this build has no updater"}});
            code = 1;
        }
    }
    // An offline notice that TaxCore leaves unanswered would hold the exit for the transport's
    // time-out: the process ends without it, its logs closed and its lock released.
    if (application->OfflineNoticePending()) {
        log::Info("Ending without the answer to the offline notice");
        // _exit runs no destructors and flushes no stdio buffers, so the work of closeLogs, the
        // lock and the normal exit is done by hand, with the logger detached before its files
        // close. After a relaunch this is the second Release, so it has to tolerate being called
        // twice.
        log::SetDefault(nullptr);
        logs.Close();
        lock->Release();
        std::fflush(nullptr);
        _exit(code);
    }
    return code;
}

}  // namespace kvirn::cmd
