// The in-place swap: the staged build's files replace the program's, the new build is started
// and must answer with its build number, else the previous files are put back.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "lib/fsx/fsx.hpp"
#include "lib/proc/proc.hpp"
#include "lib/text/text.hpp"
#include "logging/log.hpp"
#include "update/internal.hpp"
#include "update/service.hpp"

namespace kvirn::update {
namespace log = logging;
using namespace std::chrono_literals;

namespace {

// One file's progress in replace. Both flags start false, so a step that failed before changing
// anything gives rollback nothing to undo.
struct step {
    std::string target;
    bool kept = false;
    bool moved = false;
};

// Undoes the steps last to first and goes on after an error, so one file that can't be restored
// doesn't keep the others from being restored; the errors are returned joined. A kept step needs
// no unlink, because rename puts the ".old" file over the new one in a single operation. A step
// that is only moved had no predecessor, so its file is removed, and one already gone is no error.
Result<void> rollback(const std::vector<step>& steps) {
    std::vector<Error> errs;
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        if (it->kept) {
            std::string old = it->target + ".old";
            if (::rename(old.c_str(), it->target.c_str()) != 0) errs.push_back(SysError("rename", old, errno));
        } else if (it->moved) {
            if (::unlink(it->target.c_str()) != 0 && errno != ENOENT) errs.push_back(SysError("remove", it->target, errno));
        }
    }
    if (auto e = Error::Join(errs)) return Fail(e);
    return {};
}

// The exit result as the log shows it: "<nil>", "exit status 1", "signal: killed".
std::string exitText(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st) == 0 ? "<nil>" : fmt::format("exit status {}", WEXITSTATUS(st));
    if (WIFSIGNALED(st)) {
        // sigdescr_np returns null for a number it doesn't know, and the number is shown instead.
        // Signal 9 is described as "Killed" and comes out as "signal: killed".
        const char* d = sigdescr_np(WTERMSIG(st));
        std::string s = d ? d : fmt::format("signal {}", WTERMSIG(st));
        if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
        return "signal: " + s;
    }
    return "unknown exit status";
}

Result<pid_t> start(const std::string& executable, const std::vector<std::string>& arguments) {
    std::vector<std::string> args{executable};
    args.insert(args.end(), arguments.begin(), arguments.end());
    auto pid = proc::Spawn(args, {.NullOutputWhenClosed = true});
    if (!pid) return Fail(SysError("fork/exec", executable, pid.error().As<Errno>()->code));
    return *pid;
}

// Alternates between two questions until the limit: has the child ended, and does the address
// report the wanted build? The first request goes out after one second. An answer with another
// build number counts as not ready yet, and any end of the child is a failure, even with exit
// status 0.
Result<void> waitReady(pid_t pid, int64_t port, int64_t build, std::chrono::milliseconds limit) {
    std::string address = fmt::format("http://127.0.0.1:{}/ui/api/state", port);
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto next = std::chrono::steady_clock::now() + 1s;
    for (;;) {
        int st = 0;
        pid_t w = ::waitpid(pid, &st, WNOHANG);
        if (w == pid) return Fail(Errorf("the new build ended: {}", exitText(st)));
        auto t = std::chrono::steady_clock::now();
        if (t >= deadline) {
            ::kill(pid, SIGKILL);
            // The killed child is reaped before returning, so it is gone when Relaunch puts the
            // previous files back and starts the previous build. A wait interrupted by a signal is
            // repeated.
            while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
            return Fail(Errorf("the new build didn't answer in {}", text::DurationText(limit)));
        }
        if (t >= next) {
            // The schedule advances from the planned time, not from now. After a request that took
            // 3 s, the next ones follow without a pause until the schedule has caught up.
            next += 1s;
            if (runningBuild(address) == build) return {};
            continue;
        }
        // Both differences are positive here, since t is before next and before deadline. With 40
        // ms left to the next request it sleeps 40 ms; otherwise at most 100 ms pass before the
        // child is looked at again.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>({next - t, deadline - t, 100ms}));
    }
}

}  // namespace

// Every failure gives 0: no connection, a status other than 200, a body that isn't a JSON object.
// The build must be a JSON string, so {"build":"58"} gives 58 and {"build":58} gives 0.
int64_t runningBuild(const std::string& address) {
    Client c;
    std::string body;
    auto r = c.Do(HTTPRequest{"GET", address, {}, {}, 3s}, Collect(body, 64 * 1024));
    if (!r || r->Code != 200) return 0;
    auto doc = json::Parse(body);
    if (!doc || !doc->Root().IsObject()) return 0;
    json::Value b = doc->Root().Find("build");
    if (!b.Found() || !b.IsString()) return 0;
    std::string_view s = b.Text();
    int64_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // from_chars stops at the first character that isn't part of the number, so the end is
    // compared as well: "58x" gives 0, not 58.
    if (ec != std::errc() || p != s.data() + s.size()) return 0;
    return n;
}

// Tries a rename and falls back to a copy when it fails for whatever reason, as it does between
// two volumes. The two differ on an existing target: rename replaces it, the copy refuses it. The
// source is removed last, so a failed copy leaves it whole.
Result<void> moveFile(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    Error renameErr = SysError("rename", from, errno);
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return Fail(renameErr);
    // O_EXCL makes sure that the target was created by this call, so the unlink after a failed
    // copy can't remove somebody else's file.
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (out < 0) {
        Error e = SysError("open", to, errno);
        ::close(in);
        return Fail(Error::Join({renameErr, e}));
    }
    Error copyErr;
    if (auto c = copyFile(in, from, out, to); !c) copyErr = c.error();
    // A write error may show only at close, so its result decides too, while an earlier copy error
    // keeps precedence.
    if (::close(out) != 0 && !copyErr) copyErr = SysError("close", to, errno);
    ::close(in);
    if (copyErr) {
        ::unlink(to.c_str());
        return Fail(Error::Join({renameErr, copyErr}));
    }
    ::unlink(from.c_str());
    return {};
}

// Moves each target aside to ".old" and the staged file into its place. At the first error the
// steps done so far are rolled back before it returns. On success the ".old" files stay, because
// the returned Rollback needs them.
Result<Rollback> replace(const std::string& folder, const std::string& source, const std::vector<std::string>& names) {
    auto steps = std::make_shared<std::vector<step>>();
    for (const auto& name : names) {
        // The step is recorded before anything is changed, so rollback also sees a file that got
        // only halfway. The reference below holds until the next push_back, which may move the
        // vector's elements.
        steps->push_back(step{fsx::Join({folder, name})});
        step& s = steps->back();
        std::string old = s.target + ".old";
        ::unlink(old.c_str());
        struct stat prev{};
        // The mode is read before the rename, since afterwards nothing is left under the target's
        // name.
        bool existed = ::stat(s.target.c_str(), &prev) == 0;
        if (::rename(s.target.c_str(), old.c_str()) != 0) {
            // A missing target is no error: the file is new in this build, kept stays false, and a
            // rollback deletes it.
            if (errno != ENOENT) {
                Error e = SysError("rename", s.target, errno);
                auto rb = rollback(*steps);
                return Fail(Error::Join({e, rb ? Error() : rb.error()}));
            }
        } else {
            s.kept = true;
        }
        std::string from = fsx::Join({source, name});
        if (auto m = moveFile(from, s.target); !m) {
            auto rb = rollback(*steps);
            return Fail(Error::Join({m.error(), rb ? Error() : rb.error()}));
        }
        s.moved = true;
        // An installed file keeps the mode of the file it replaces; a new one is executable.
        ::chmod(s.target.c_str(), existed ? (prev.st_mode & 07777) : 0755);
    }
    return Rollback([steps] { return rollback(*steps); });
}

// Returns success as soon as some build runs, including the previous one after a failed update;
// that failure goes into the log and the persisted state.
Result<void> Service::Relaunch(const std::vector<std::string>& arguments, int64_t port) {
    std::string exe = ExecutablePath();
    if (exe.empty()) return Fail(Error::New("update: couldn't find the executable"));
    std::string target = fsx::Join({d_.Platform.Dir.empty() ? fsx::Dir(exe) : d_.Platform.Dir, fsx::Base(exe)});
    std::optional<Staged> staged;
    {
        std::lock_guard l(mu_);
        // Works on a copy, so the lock isn't held while files are swapped and the new build is
        // awaited, which can take up to ReadyLimit.
        staged = staged_;
    }
    if (!staged) {
        TRY(start(target, arguments));
        return {};
    }
    int64_t build = staged->Release.Build;
    std::vector<std::string> names;
    if (const auto* files = staged->Release.For(d_.Platform.Name))
        for (const auto& f : *files) names.push_back(unpacked(f.Name));
    Error failure;
    auto rb = replace(d_.Platform.Dir, buildDir(build), names);
    if (!rb) {
        // No rollback is needed on this path, as replace has already undone its own steps.
        failure = rb.error();
    } else {
        auto pid = start(target, arguments);
        Result<void> ready = pid ? waitReady(*pid, port, build, d_.ReadyLimit) : Result<void>(Fail(pid.error()));
        if (ready) {
            log::Info("Update started", {{"build", build}});
            return {};
        }
        failure = ready.error();
        // A failed rollback is added to the recorded error, and the start below is still attempted
        // with the files as they are.
        if (auto back = (*rb)(); !back) failure = Error::Join({failure, Wrap(back.error(), "putting the previous build back")});
    }
    log::Error("The update didn't start; starting the previous build again", {{"build", build}, {"err", failure}});
    {
        std::lock_guard l(mu_);
        st_.Failed = Failure{build, failure.Text(), hostTime(now())};
        // A failure that cannot be recorded must not lead to the same installation at every start.
        if (!save()) removeAll(buildDir(build));
    }
    TRY(start(target, arguments));
    return {};
}

}  // namespace kvirn::update
