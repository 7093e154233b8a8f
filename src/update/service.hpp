// The updater: asks the update server for new builds, downloads and verifies them, decides by
// the update mode, the time window and the idle time when to install, and installs in place
// through a restart (Relaunch swaps the files and checks that the new build answers) or through
// the package helper. What must survive a restart is kept in "update/state.json".
//
// Lock: one mutex guards all state; it is never held during an HTTP exchange, a download, the
// restart call or the publishing of notifications.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "events/bus.hpp"
#include "lib/error/error.hpp"
#include "lib/json/json.hpp"
#include "model/json_codecs.hpp"
#include "update/client.hpp"
#include "update/platform.hpp"
#include "update/release.hpp"

namespace kvirn::update {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;

// The identity sent with each check.
struct Device {
    std::string MRC;
    std::string JID;
};

// An installation under way, as persisted.
struct Attempt {
    int64_t From = 0;
    int64_t To = 0;
    model::OffsetTime Started;
    std::vector<std::string> Files;

    static const json::RecordTable& JsonTable();
};

// A failed installation, as persisted.
struct Failure {
    int64_t Build = 0;
    std::string Error;
    model::OffsetTime Time;

    static const json::RecordTable& JsonTable();
};

// "update/state.json".
struct Persisted {
    std::optional<Attempt> Installing;
    std::optional<update::Failure> Failed;
    std::optional<model::OffsetTime> Checked;

    static const json::RecordTable& JsonTable();
};

// The request to the package helper, "update/install".
struct HelperRequest {
    std::string Release;  // the token of the build to install
    std::string File;     // its one file for the platform, the package

    static const json::RecordTable& JsonTable();
};

// The package helper's answer, "update/result.json".
struct HelperAnswer {
    int64_t Build = 0;
    std::string Error;
    model::OffsetTime Time;

    static const json::RecordTable& JsonTable();
};

// A build the server offers: the verified release, the token as received, the files' URL.
struct Offer {
    update::Release Release;
    std::string Token;
    std::string FilesURL;
};

// A complete download ready to install.
struct Staged {
    update::Release Release;
    std::string Token;
};

// What the update page shows.
struct Snapshot {
    std::string Mode;
    std::string Window;
    int64_t Build = 0;
    bool CanInstall = false;
    Time Checked{};  // zero until the first successful check of this run
    std::string CheckError;
    std::optional<update::Release> Release;
    bool Staged = false;
    bool Downloading = false;
    std::string DownloadError;
    bool Installing = false;
    std::optional<update::Failure> Failed;
};

// The operator's install request on an installation that is updated by hand.
extern const Error ErrManualOnly;
// The operator's install request with nothing newer offered or staged.
extern const Error ErrNoNewerBuild;

// The readiness limit of a new build, and the address it answers on.
inline constexpr std::chrono::seconds kReadyLimit{120};

class Service {
public:
    struct Deps {
        update::Key Key;                        // required
        std::string Server;               // the update server's address; empty: none
        std::string Dir;                  // the installation directory; required
        std::string Env;                  // "demo" or "prod"; required
        int64_t Build = 0;                // > 0
        std::string Version;
        update::Platform Platform;
        std::string DownloadPage;         // the maker's download page
        std::function<config::Update()> Settings;  // required
        std::function<update::Device()> Device;
        std::function<Time()> Now;        // the fiscal clock; default: the system clock
        std::function<bool()> Busy;
        std::shared_ptr<events::Bus> Bus;  // required
        std::shared_ptr<update::Client> Client;  // default: the system's trust store
        std::function<void()> Restart;
        // Tests: the system clock of the bookkeeping, and the readiness limit.
        std::function<Time()> SystemNow;
        std::chrono::milliseconds ReadyLimit = kReadyLimit;
    };

    static Result<std::unique_ptr<Service>> New(Deps deps);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Subscribes, restores the state, concludes the previous installation, finds the staged
    // download. Called once.
    void Start();
    // Ends a download that still runs and waits for its thread.
    void Stop();
    // One run of the "Update" task; always succeeds.
    Result<void> Tick();
    // One check now.
    Result<void> Check();
    // The operator's install request.
    Result<void> InstallNow();
    // Before the application starts: true when an in-place installation has begun.
    bool InstallAtStart();
    // An in-place installation is under way (no invoice is signed meanwhile).
    bool Updating();
    Snapshot Info();
    // After the application stopped: swaps in the staged build and starts it, or starts the
    // executable again. An error: not even the previous build could be started.
    Result<void> Relaunch(const std::vector<std::string>& arguments, int64_t port);

    // The user agent of checks and downloads.
    std::string userAgent() const;
    // "update/<build>" under the installation directory.
    std::string buildDir(int64_t build) const;
    std::string updateDir() const;

    // The steps below are public for the tests; each says what lock it needs.
    Result<std::optional<Offer>> ask();                 // no lock
    Result<Staged> download(const Offer& offer);        // no lock
    Result<void> fetch(const std::string& filesURL, const File& f, const std::string& folder);
    Result<void> request(const Staged& staged);         // no lock
    void followHelper();
    void advance(const config::Update& s);

private:
    explicit Service(Deps d);
    Time now() const { return d_.SystemNow(); }
    bool canInstall() const;
    bool save();  // mu_ held; false when the state could not be stored
    std::optional<Staged> loadStaged();  // mu_ held
    bool complete(const std::string& folder, const Release& r) const;
    std::vector<events::Notification> announce(int64_t build);  // mu_ held
    bool checkDue() const;  // mu_ held
    bool autoDue(const config::Update& s, int64_t build) const;  // mu_ held
    void startDownload(Offer offer);
    void runDownload(Offer offer);
    void install(Staged staged);
    void fail(int64_t build, const Error& err);
    void flush();
    void removeOld();
    // Queues a notification unless its key was raised for this build already (mu_ held).
    void raise(std::vector<events::Notification>& out, const std::string& key, std::string text, events::Level level,
               int64_t build, std::vector<events::Value> args);
    void publish(const std::vector<events::Notification>& list);

    Deps d_;
    std::mutex mu_;
    Time started_{};
    Time signed_{};
    Time checked_{};
    Time attempt_{};
    Error checkErr_;
    std::optional<Offer> offer_;
    std::optional<Staged> staged_;
    bool downloading_ = false;
    Time dlAttempt_{};
    Error dlErr_;
    Time installing_{};
    bool installNow_ = false;
    Persisted st_;
    std::map<std::string, int64_t> notified_;
    std::vector<events::Notification> pending_;
    std::vector<std::string> old_;
    struct Download {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;  // set as the thread's last step
    };
    std::vector<Download> threads_;  // download threads: the running one, and ended ones until the next start
    std::atomic<bool> stopping_{false};
};

// Whether the fiscal time lies in the window ("02:00-05:00"; empty: any time).
bool inWindow(std::string_view window, Time t);

// The in-place swap, for the tests.
using Rollback = std::function<Result<void>()>;
Result<Rollback> replace(const std::string& folder, const std::string& source, const std::vector<std::string>& names);
Result<void> moveFile(const std::string& from, const std::string& to);
// The build number the program on the readiness address reports, or 0.
int64_t runningBuild(const std::string& address);

}  // namespace kvirn::update
