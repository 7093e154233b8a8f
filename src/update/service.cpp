/*
 * Takes an installation from a newer build on offer to that build running. Start restores
 * state.json and the newest usable download; each Tick then follows the helper, checks for a
 * release when one is due and lets advance begin a download or an installation. Downloads run on
 * their own threads, which put the result in staged_ and may call advance themselves. mu_ guards
 * the shared state: decisions are made under it, while publishing, joining and restarting happen
 * after it is released. The stored attempt outlives the restart, and the next Start compares its
 * target with the running build to tell how it ended.
 */
#include "update/service.hpp"

#include <charconv>
#include <filesystem>

#include "events/events.hpp"
#include "lib/fsx/fsx.hpp"
#include "logging/log.hpp"
#include "update/internal.hpp"

namespace kvirn::update {
namespace log = logging;
using namespace std::chrono_literals;

const Error ErrManualOnly = Error::Sentinel("update: this installation is updated by hand");
const Error ErrNoNewerBuild = Error::Sentinel("update: no newer build");

namespace {

// Accepts a string only if the number fills it: "58" gives 58, while "", "58.tmp" and a value too
// large for int64_t are refused. After a refusal out may still have been written, so callers must
// go by the return value.
bool parseBuild(std::string_view s, int64_t& out) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}


}  // namespace

const json::RecordTable& Attempt::JsonTable() {
    static constexpr json::FieldDesc fields[] = {
        json::Field<Attempt, &Attempt::From>("from"),
        json::Field<Attempt, &Attempt::To>("to"),
        json::Field<Attempt, &Attempt::Started>("started"),
        json::Field<Attempt, &Attempt::Files>("files", json::Omit::Empty),
    };
    static const json::RecordTable t{"update.Attempt", fields};
    return t;
}

const json::RecordTable& Failure::JsonTable() {
    static constexpr json::FieldDesc fields[] = {
        json::Field<Failure, &Failure::Build>("build"),
        json::Field<Failure, &Failure::Error>("error"),
        json::Field<Failure, &Failure::Time>("time"),
    };
    static const json::RecordTable t{"update.Failure", fields};
    return t;
}

const json::RecordTable& Persisted::JsonTable() {
    static constexpr json::FieldDesc fields[] = {
        json::Field<Persisted, &Persisted::Installing>("installing", json::Omit::Absent),
        json::Field<Persisted, &Persisted::Failed>("failed", json::Omit::Absent),
        json::Field<Persisted, &Persisted::Checked>("checked", json::Omit::Absent),
    };
    static const json::RecordTable t{"update.persisted", fields};
    return t;
}

bool inWindow(std::string_view window, Time t) {
    auto w = config::ParseWindow(window);
    // A window that can't be parsed counts as closed, which holds back automatic installation.
    if (!w) return false;
    // Equal ends mean the whole day; the comparisons below would otherwise give an empty window.
    if (w->start == w->end) return true;
    auto local = model::LocalOf(t, model::FiscalOffset(t));
    std::chrono::minutes m = std::chrono::hours(local.Hour()) + std::chrono::minutes(local.Minute());
    if (w->start < w->end) return w->start <= m && m < w->end;
    // The window runs past midnight. For 22:00 to 06:00, 23:30 passes the first test and 05:59 the
    // second, while 06:00 is already outside.
    return m >= w->start || m < w->end;
}

// Refuses to build a service without the values it can't work without, and fills in the rest. Busy
// and Restart may stay unset: a missing Busy counts as not busy, and a missing Restart rules out
// updating in place.
Result<std::unique_ptr<Service>> Service::New(Deps d) {
    if (d.Key.size() != 32) return Fail(Error::New("update: no update key"));
    if (d.Dir.empty()) return Fail(Error::New("update: no installation directory"));
    if (d.Build <= 0) return Fail(Error::New("update: no build number"));
    if (d.Env.empty()) return Fail(Error::New("update: no environment"));
    if (!d.Settings) return Fail(Error::New("update: no settings"));
    if (!d.Bus) return Fail(Error::New("update: no event bus"));
    if (!d.SystemNow) d.SystemNow = [] { return Clock::now(); };
    // Has to follow the line above, since Now falls back to SystemNow.
    if (!d.Now) d.Now = d.SystemNow;
    if (!d.Client) d.Client = std::make_shared<update::Client>();
    return std::unique_ptr<Service>(new Service(std::move(d)));
}

Service::Service(Deps d) : d_(std::move(d)) {}

Service::~Service() { Stop(); }

// Sets stopping_ before it takes the lock, and startDownload tests it under the same lock. A
// download thread is therefore either in the list taken here, or is not started at all.
void Service::Stop() {
    stopping_ = true;
    std::vector<Download> threads;
    {
        std::lock_guard l(mu_);
        threads.swap(threads_);
    }
    // Joins without mu_, because a finishing download needs that lock to store its result and
    // would otherwise wait forever.
    for (auto& d : threads)
        if (d.thread.joinable()) d.thread.join();
}

std::string Service::updateDir() const { return fsx::Join({d_.Dir, "update"}); }
std::string Service::buildDir(int64_t build) const { return fsx::Join({updateDir(), std::to_string(build)}); }
std::string Service::userAgent() const { return "corvanthel-kvirn/" + d_.Version + "-b" + std::to_string(d_.Build); }

// Updating in place needs a Restart callback, as the new build takes over only when the program
// starts again.
bool Service::canInstall() const {
    return d_.Platform.Method == Method::Helper || (d_.Platform.Method == Method::InPlace && d_.Restart);
}

// Writes st_ as it stands, so callers hold mu_. A failure is logged here, and the result tells
// fail whether its record reached the disk.
bool Service::save() {
    auto r = fsx::WriteFileAtomic(fsx::Join({updateDir(), "state.json"}), json::MarshalIndent(st_), {.mode = 0644});
    if (!r) {
        log::Error("Couldn't store the update state", {{"err", r.error()}});
        return false;
    }
    return true;
}

// Works out how the last run's attempt ended, then picks up earlier downloads. It has to run
// before InstallAtStart, which relies on staged_ and on the stored check time. Notifications are
// queued in pending_ since mu_ is held here; the next Tick publishes them.
void Service::Start() {
    d_.Bus->Subscribe<events::AmountStatusChange>([this](events::AmountStatusChange) {
        std::lock_guard l(mu_);
        // The time of the latest status change, from which autoDue measures how long the
        // installation has been idle.
        signed_ = now();
    });
    std::lock_guard l(mu_);
    started_ = now();
    notified_.clear();
    if (auto r = fsx::MkdirAll(updateDir(), 0755); !r)
        log::Error("Couldn't create the update directory", {{"err", r.error()}});
    if (auto text = fsx::ReadFile(fsx::Join({updateDir(), "state.json"}))) {
        if (auto r = json::Unmarshal(*text, st_); !r) log::Warn("Couldn't read the update state", {{"err", r.error()}});
    } else if (!IsNotExist(text.error())) {
        log::Warn("Couldn't read the update state", {{"err", text.error()}});
    }
    if (st_.Installing) {
        // A copy, because st_.Installing is reset below while the file names are still needed.
        const Attempt a = *st_.Installing;
        // The running build is the attempt's target, so the update succeeded. The ".old" files it
        // left are noted here and deleted later by removeOld.
        if (a.To == d_.Build) {
            log::Info("Update installed", {{"from", a.From}, {"build", a.To}});
            pending_.push_back({events::Level::Info, "", "update.installed", {std::to_string(a.To)}});
            st_.Installing.reset();
            for (const auto& name : a.Files) old_.push_back(fsx::Join({d_.Platform.Dir, name + ".old"}));
        } else if (d_.Platform.Method == Method::Helper && a.From == d_.Build) {
            // The old build is running and the helper may still be at work. Restoring the start
            // time marks the installation as under way, so that no second one begins.
            installing_ = sysTime(a.Started);
        } else {
            st_.Installing.reset();
            // The attempt is over without its target running. It is announced as rolled back only
            // if a failure of that same build was recorded.
            if (st_.Failed && st_.Failed->Build == a.To)
                pending_.push_back({events::Level::Error, "", "update.rolled-back", {std::to_string(a.To)}});
        }
        save();
    }
    staged_ = loadStaged();
}

// Looks for each file under its unpacked name and tests presence only, not size or digest. A
// release with no files for this platform counts as incomplete.
bool Service::complete(const std::string& folder, const Release& r) const {
    const auto* files = r.For(d_.Platform.Name);
    if (!files || files->empty()) return false;
    for (const auto& f : *files)
        if (!fsx::Exists(fsx::Join({folder, unpacked(f.Name)}))) return false;
    return true;
}

// Picks the highest usable build among the numbered folders and clears out the others that can't
// be used. With build 58 running, folders 57 and 58 are deleted; if 60 and 61 are both complete,
// 61 is returned and 60 stays on disk. Called with mu_ held.
std::optional<Staged> Service::loadStaged() {
    auto entries = fsx::ReadDir(updateDir());
    if (!entries) return std::nullopt;
    std::optional<Staged> best;
    for (const auto& e : *entries) {
        int64_t n = 0;
        if (!e.dir || !parseBuild(e.name, n)) continue;
        std::string folder = fsx::Join({updateDir(), e.name});
        if (n <= d_.Build) {
            removeAll(folder);
            continue;
        }
        auto token = fsx::ReadFileLimited(fsx::Join({folder, "release.token"}), 1 << 20);
        // A folder without a readable token is passed over but not deleted.
        if (!token) continue;
        auto rel = Parse(d_.Key, *token);
        Error why;
        if (!rel) why = rel.error();
        else if (rel->Build != n || rel->Env != d_.Env || !complete(folder, *rel))
            why = Error::New("update: incomplete or foreign download");
        if (why) {
            log::Warn("Removing an unusable update download", {{"dir", folder}, {"err", why}});
            removeAll(folder);
            continue;
        }
        if (!best || rel->Build > best->Release.Build) best = Staged{*rel, *token};
    }
    return best;
}

void Service::flush() {
    std::vector<events::Notification> list;
    {
        std::lock_guard l(mu_);
        // Takes the list under the lock and publishes after it, so subscribers don't run while mu_
        // is held.
        list.swap(pending_);
    }
    publish(list);
}

void Service::publish(const std::vector<events::Notification>& list) {
    for (const auto& n : list) d_.Bus->Publish(n);
}

void Service::removeOld() {
    std::lock_guard l(mu_);
    // The previous build may still roll back until its readiness wait is over.
    if (now() - started_ < d_.ReadyLimit) return;
    std::vector<std::string> keep;
    for (const auto& p : old_) {
        std::error_code ec;
        std::filesystem::remove(p, ec);
        // A file that couldn't be deleted stays in the list and is tried again on the next Tick;
        // one that is already gone counts as done.
        if (ec && ec != std::errc::no_such_file_or_directory) keep.push_back(p);
    }
    old_.swap(keep);
}

// One round of the periodic work. A failed check is logged and doesn't end the round, since a
// release found earlier can still be downloaded or installed.
Result<void> Service::Tick() {
    flush();
    removeOld();
    config::Update s = d_.Settings();
    // The helper is followed in every mode: an installation it began must still conclude.
    followHelper();
    if (s.Mode == "off") return {};
    bool due;
    {
        std::lock_guard l(mu_);
        due = checkDue();
    }
    if (due)
        if (auto r = Check(); !r) log::Warn("Update check failed", {{"err", r.error()}});
    advance(s);
    return {};
}

// After a good check the next is due 6 hours later. After a failed one, or before the first
// success, the wait is 30 minutes from the last attempt, and with no attempt yet a check is due at
// once. Callers hold mu_.
bool Service::checkDue() const {
    if (!checkErr_ && checked_ != Time{}) return now() - checked_ >= 6h;
    return attempt_ == Time{} || now() - attempt_ >= 30min;
}

// The conditions for installing without being asked; advance calls it with mu_ held, so Busy runs
// under that lock too. A build that failed before is refused until someone asks for it through
// InstallNow.
bool Service::autoDue(const config::Update& s, int64_t build) const {
    if (st_.Failed && st_.Failed->Build == build) return false;
    if (!inWindow(s.Window, d_.Now())) return false;
    // Idle time counts from the later of start and last status change. With IdleMinutes at 30, a
    // start at 10:00 and a change at 10:20, installation is possible from 10:50.
    Time since = std::max(signed_, started_);
    if (now() - since < std::chrono::minutes(s.IdleMinutes)) return false;
    if (d_.Busy && d_.Busy()) return false;
    return true;
}

// Decides under mu_ and acts after releasing it, because startDownload and install take the lock
// themselves. Setting downloading_ or installing_ in the same locked section claims the job, so
// Tick, InstallNow and a finishing download can't begin it twice.
void Service::advance(const config::Update& s) {
    std::optional<Offer> toDownload;
    std::optional<Staged> toInstall;
    {
        std::lock_guard l(mu_);
        // Nothing is fetched if the staged build is at least as new as the offer. A request
        // through InstallNow overrides the mode, an earlier failure and the 30-minute pause
        // between attempts.
        if (offer_ && canInstall() && !downloading_ &&
            !(staged_ && staged_->Release.Build >= offer_->Release.Build) &&
            (installNow_ || (s.Mode != "notify" && !(st_.Failed && st_.Failed->Build == offer_->Release.Build) &&
                             (dlAttempt_ == Time{} || now() - dlAttempt_ >= 30min)))) {
            downloading_ = true;
            dlAttempt_ = now();
            toDownload = *offer_;
        }
        // A staged build waits while a newer one is on offer: with 59 staged and 60 offered, 60 is
        // downloaded first and 59 isn't installed.
        if (staged_ && !(offer_ && offer_->Release.Build > staged_->Release.Build) && canInstall() &&
            installing_ == Time{} && (installNow_ || (s.Mode == "auto" && autoDue(s, staged_->Release.Build)))) {
            installing_ = now();
            // The request is used up here, so it leads to one installation.
            installNow_ = false;
            toInstall = *staged_;
        }
    }
    if (toDownload) startDownload(std::move(*toDownload));
    if (toInstall) install(std::move(*toInstall));
}

void Service::startDownload(Offer offer) {
    // Threads of attempts that have ended are joined here, so that failed attempts repeated
    // every 30 minutes don't pile up until Stop.
    std::vector<Download> ended;
    {
        std::lock_guard l(mu_);
        std::erase_if(threads_, [&](Download& d) {
            // The flag is set as the last act of a thread, so joining it hardly waits. When
            // runDownload reaches this point through advance, its own flag is still false, which
            // keeps a thread from joining itself.
            if (!d.done->load()) return false;
            ended.push_back(std::move(d));
            return true;
        });
    }
    for (auto& d : ended) d.thread.join();
    std::lock_guard l(mu_);
    if (stopping_) {
        // Gives back the claim made in advance, as no thread will run to do it.
        downloading_ = false;
        return;
    }
    // Shared by the thread and its list entry, so the flag stays valid whichever of them goes
    // first.
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::jthread([this, done, offer = std::move(offer)] {
                            runDownload(offer);
                            done->store(true);
                        }),
                        done});
}

// The body of a download thread. Exceptions are caught here because one leaving a thread function
// would end the whole program.
void Service::runDownload(Offer offer) {
    int64_t build = offer.Release.Build;
    Result<Staged> r = Fail(Error::New("update: download failed"));
    try {
        r = download(offer);
    } catch (const std::exception& e) {
        log::Error("Update download failed", {{"panic", e.what()}, {"stack", ""}});
        std::lock_guard l(mu_);
        downloading_ = false;
        return;
    } catch (...) {
        log::Error("Update download failed", {{"panic", "unknown exception"}, {"stack", ""}});
        std::lock_guard l(mu_);
        downloading_ = false;
        return;
    }
    std::vector<events::Notification> note;
    bool operatorAsked = false;
    {
        std::lock_guard l(mu_);
        downloading_ = false;
        dlErr_ = r ? Error() : r.error();
        operatorAsked = installNow_;
        if (!r) {
            // A failed download ends the operator's request, so further attempts follow the mode
            // and the 30-minute pause again.
            installNow_ = false;
        } else {
            staged_ = *r;
            // No "ready" message when the operator asked, since the installation follows directly
            // below.
            if (!operatorAsked) {
                config::Update s = d_.Settings();
                std::string text = "update.ready";
                std::vector<events::Value> args{std::to_string(build)};
                if (s.Mode == "auto" && !s.Window.empty()) {
                    text = "update.ready-auto";
                    args.emplace_back(s.Window);
                } else if (s.Mode == "auto") {
                    text = "update.ready-auto-idle";
                }
                raise(note, "update.ready", text, events::Level::Info, build, std::move(args));
            }
        }
    }
    if (!r) {
        log::Warn("Update download failed", {{"build", build}, {"err", r.error()}});
        return;
    }
    log::Info("Update downloaded", {{"build", build}});
    publish(note);
    // Carries on at once with the requested installation and doesn't wait for the next Tick.
    if (operatorAsked) advance(d_.Settings());
}

// Adds a notification unless the same key was last raised for the same build: a second one for 60
// is dropped, one for 61 goes through. It only appends to out, so that the caller can publish
// after releasing mu_, which it holds here for notified_.
void Service::raise(std::vector<events::Notification>& out, const std::string& key, std::string text,
                    events::Level level, int64_t build, std::vector<events::Value> args) {
    auto it = notified_.find(key);
    if (it != notified_.end() && it->second == build) return;
    notified_[key] = build;
    out.push_back({level, "", std::move(text), std::move(args)});
}

// Expects installing_ to be set already by advance or InstallAtStart. The helper is asked first,
// and the attempt is recorded only once the request went through.
void Service::install(Staged staged) {
    Attempt a;
    {
        std::lock_guard l(mu_);
        a = Attempt{d_.Build, staged.Release.Build, hostTime(installing_), {}};
    }
    if (d_.Platform.Method == Method::InPlace) {
        // These names let the next Start find the ".old" files of this attempt.
        if (const auto* files = staged.Release.For(d_.Platform.Name))
            for (const auto& f : *files) a.Files.push_back(unpacked(f.Name));
    } else if (d_.Platform.Method == Method::Helper) {
        if (auto r = request(staged); !r) {
            fail(staged.Release.Build, r.error());
            return;
        }
    }
    {
        std::lock_guard l(mu_);
        st_.Installing = a;
        save();
    }
    log::Info("Installing update", {{"build", staged.Release.Build}});
    // Comes last, because the restarted program learns of the attempt from the state stored above.
    if (d_.Platform.Method == Method::InPlace && d_.Restart) d_.Restart();
}

// Ends an attempt and records why. Clearing installing_ allows another one, while the recorded
// failure keeps this build from being installed automatically again.
void Service::fail(int64_t build, const Error& err) {
    log::Error("Update installation failed", {{"build", build}, {"err", err}});
    {
        std::lock_guard l(mu_);
        installing_ = {};
        installNow_ = false;
        st_.Installing.reset();
        st_.Failed = Failure{build, err.Text(), hostTime(now())};
        // A failure that cannot be recorded must not lead to the same installation again.
        if (!save() && staged_ && staged_->Release.Build == build) {
            staged_.reset();
            removeAll(buildDir(build));
        }
    }
    d_.Bus->Publish(events::Notification{events::Level::Error, "", "update.failed", {std::to_string(build), err.Text()}});
}

// Notes the operator's wish and starts what is possible now, whatever the mode. With only an offer
// at hand it returns while the download runs, and runDownload then goes on to install. Success
// therefore means the request was accepted, not that the build is installed.
Result<void> Service::InstallNow() {
    if (!canInstall()) return Fail(ErrManualOnly);
    {
        std::lock_guard l(mu_);
        // Asking again during an installation changes nothing and is no error.
        if (installing_ != Time{}) return {};
        if (!offer_ && !staged_) return Fail(ErrNoNewerBuild);
        installNow_ = true;
    }
    advance(d_.Settings());
    return {};
}

// Installs a staged build right after Start, without regard to the window, idle time or Busy. The
// result is true only for an update in place that is under way; with the helper it is false even
// if the request succeeded.
bool Service::InstallAtStart() {
    config::Update s = d_.Settings();
    std::optional<Staged> staged;
    {
        std::lock_guard l(mu_);
        if (s.Mode != "auto" || !staged_ || !canInstall() || installing_ != Time{}) return false;
        if (st_.Failed && st_.Failed->Build == staged_->Release.Build) return false;
        // Requires a stored check less than 72 hours old, so a download kept through a long
        // shutdown isn't installed before a new check.
        if (!st_.Checked || now() - sysTime(*st_.Checked) >= 72h) return false;
        installing_ = now();
        staged = staged_;
    }
    log::Info("Installing the update downloaded before the start", {{"build", staged->Release.Build}});
    install(*staged);
    return Updating();
}

bool Service::Updating() {
    std::lock_guard l(mu_);
    return d_.Platform.Method == Method::InPlace && installing_ != Time{};
}

Snapshot Service::Info() {
    config::Update s = d_.Settings();
    std::lock_guard l(mu_);
    Snapshot v;
    v.Mode = s.Mode;
    v.Window = s.Window;
    v.Build = d_.Build;
    v.CanInstall = canInstall();
    v.Checked = checked_;
    v.CheckError = checkErr_ ? checkErr_.Text() : "";
    // Shows the newer of the two builds, and the staged one on a tie: with 60 staged, an offer of
    // 60 still shows as staged, while an offer of 61 replaces it.
    if (staged_ && !(offer_ && offer_->Release.Build > staged_->Release.Build)) {
        v.Release = staged_->Release;
        v.Staged = true;
    } else if (offer_) {
        v.Release = offer_->Release;
    }
    v.Downloading = downloading_;
    v.DownloadError = dlErr_ ? dlErr_.Text() : "";
    v.Installing = installing_ != Time{};
    v.Failed = st_.Failed;
    return v;
}

}  // namespace kvirn::update
