// A private desktop session for tests: a session bus of its own, the test's tray watcher, an
// X display and a real notification server, each started and stopped by pid.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program; spawn builds each child's environment from it.
extern char** environ;

namespace kvirn::ui::tray::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls f every 50 ms until it holds or the limit passes. The last call after the deadline catches
// a condition that came true during the final sleep, and means f runs at least once even with a
// limit of zero.
template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return f();
}

// A file that cannot be opened reads as an empty string, so pollers can call this before the file
// exists.
inline std::string ReadFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Children started with spawn's keep flag are recorded in pids_ and stopped by the destructor;
// commands started through Run are waited for at once and never recorded. Output of every child
// lands in files under dir_, which helps when a test fails.
class Session {
public:
    // The directory is wiped first, so it must belong to this session alone. Check Ready() before
    // using the object, since a failed start does not throw from here.
    explicit Session(fs::path dir) : dir_(std::move(dir)) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        address_ = "unix:path=" + (dir_ / "bus").string();
        bus_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_}, "dbus");
        // The socket file can exist before the daemon answers, so a real GetId call must also
        // succeed.
        ready_ = bus_ > 0 && Eventually([&] { return fs::exists(dir_ / "bus"); }, 20s) &&
                 Eventually([&] { return Run({"gdbus", "call", "--address", address_, "--dest", "org.freedesktop.DBus",
                                              "--object-path", "/org/freedesktop/DBus", "--method",
                                              "org.freedesktop.DBus.GetId"}, nullptr) == 0; }, 20s);
    }
    ~Session() {
        // Reverse order of starting, so clients normally end before what they were started on.
        // Entries already stopped are -1 and are passed over.
        for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) stop(*it);
    }

    bool Ready() const { return ready_; }
    const std::string& Address() const { return address_; }
    const fs::path& Dir() const { return dir_; }
    // The environment entries that point a child at this session.
    std::vector<std::string> Env() const {
        std::vector<std::string> env{"DBUS_SESSION_BUS_ADDRESS=" + address_};
        if (!display_.empty()) env.push_back("DISPLAY=" + display_);
        return env;
    }

    // Ends the bus daemon and starts a new one at the same address (the watcher, when wanted,
    // must be started again).
    bool RestartBus() {
        // The watcher goes first because its connection ends with the old daemon.
        KillWatcher();
        stop(bus_);
        // A socket file left by the old daemon would satisfy the wait below before the new one
        // listens.
        fs::remove(dir_ / "bus");
        bus_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_}, "dbus");
        return bus_ > 0 && Eventually([&] { return fs::exists(dir_ / "bus"); }, 20s);
    }

    // The test's watcher; every registration is appended to Registrations().
    bool StartWatcher() {
        // The marker of an earlier watcher is removed, so the wait sees only the one written by
        // this start.
        fs::remove(Registrations().string() + ".ready");
        watcher_ = spawn({std::string(std::getenv("KVIRN_SOURCE_DIR") ? std::getenv("KVIRN_SOURCE_DIR") : ".") +
                              "/src/ui/tray/testing/watcher.py",
                          Registrations().string()},
                         "watcher");
        return watcher_ > 0 && Eventually([&] { return fs::exists(Registrations().string() + ".ready"); }, 20s);
    }
    void KillWatcher() {
        stop(watcher_);
        // Resetting the pid makes a second call harmless: stop ignores values of zero or less.
        watcher_ = -1;
    }
    fs::path Registrations() const { return dir_ / "registrations"; }

    // An X display of its own (Xvfb); its name, empty when it could not start.
    std::string StartDisplay() {
        auto out = dir_ / "xvfb.display";
        // The server picks a free display number and writes it to descriptor 1, which spawn has
        // pointed at the file. The newline shows the number is complete: "99" and a newline give
        // ":99".
        pid_t pid = spawn({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "800x600x24"}, "xvfb", out);
        if (pid <= 0 || !Eventually([&] { return ReadFile(out).find('\n') != std::string::npos; }, 20s)) return {};
        auto text = ReadFile(out);
        // From here on Env() includes DISPLAY, so later children reach this display; ones already
        // running are unaffected.
        display_ = ":" + text.substr(0, text.find('\n'));
        return display_;
    }
    // A real notification server (dunst) on this bus and display; each notification it shows
    // is appended to Notifications() as "urgency|app|summary|body|icon" (the icon's file name
    // without its extension; empty when the theme has none).
    bool StartNotifier() {
        // The notifier needs the display, so StartDisplay must have succeeded first.
        if (display_.empty()) return false;
        auto script = dir_ / "record.sh";
        {
            std::ofstream f(script);
            // The script strips the extension and then the directory from the icon path, so a path
            // ending in /dialog-warning.png is recorded as dialog-warning. Appending keeps earlier
            // notifications in the file.
            f << "#!/bin/sh\nicon=$(basename \"${DUNST_ICON_PATH%.*}\")\n"
                 "printf '%s|%s|%s|%s|%s\\n' \"$DUNST_URGENCY\" \"$DUNST_APP_NAME\" \"$DUNST_SUMMARY\" "
                 "\"$DUNST_BODY\" \"$icon\" >> '"
              << Notifications().string() << "'\n";
        }
        fs::permissions(script, fs::perms::owner_all);
        // Every notification recorded, duplicates too, with the icon of its name.
        std::ofstream(dir_ / "dunstrc") << "[global]\n    font = Monospace 8\n"
                                           "    icon_path = /usr/share/icons/Adwaita/48x48/legacy\n"
                                           "    stack_duplicates = false\n"
                                           "[record]\n    summary = \"*\"\n    script = "
                                        << script.string() << "\n";
        pid_t pid = spawn({"dunst", "-config", (dir_ / "dunstrc").string()}, "dunst");
        // Owning the bus name is the sign that notifications can be delivered, so the wait is on
        // that and not on the process alone.
        return pid > 0 && Eventually([&] { return HasOwner("org.freedesktop.Notifications"); }, 20s);
    }

    fs::path Notifications() const { return dir_ / "notifications"; }

    // A real tray host: an Xfce panel holding only its status tray, which also serves as the
    // watcher. False when the panel is not installed or did not come up.
    bool StartPanel() {
        if (display_.empty() || !fs::exists("/usr/bin/xfce4-panel")) return false;
        auto conf = dir_ / "panel" / "xfce4" / "xfconf" / "xfce-perchannel-xml";
        fs::create_directories(conf);
        // The configuration has to be on disk before xfconfd starts below. The temporary stream
        // closes at the end of this statement, which flushes it.
        std::ofstream(conf / "xfce4-panel.xml") << R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="48"/>
      <property name="plugin-ids" type="array"><value type="int" value="1"/></property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)";
        auto home = (dir_ / "panel").string();
        // Points the configuration, data and cache directories into the session, so the panel
        // neither reads nor changes the settings of the user running the test.
        extra_ = {"XDG_CONFIG_HOME=" + home, "XDG_CONFIG_DIRS=" + home, "XDG_DATA_HOME=" + home,
                  "XDG_CACHE_HOME=" + home};
        // Each step waits for the one before: the settings daemon must own its name before the
        // panel reads its layout from it. The first failure skips the rest, and extra_ is cleared
        // either way.
        bool ok = spawn({"/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd"}, "xfconfd") > 0 &&
                  Eventually([&] { return HasOwner("org.xfce.Xfconf"); }, 20s) &&
                  spawn({"xfce4-panel", "--disable-wm-check"}, "panel") > 0 &&
                  Eventually([&] { return HasOwner("org.kde.StatusNotifierWatcher"); }, 30s);
        extra_.clear();
        return ok;
    }
    // The items the watcher lists.
    std::string RegisteredItems() {
        // Returns the text gdbus prints, not a parsed list, so callers should search it for a
        // service name.
        std::string out;
        Run({"gdbus", "call", "--address", address_, "--dest", "org.kde.StatusNotifierWatcher", "--object-path",
             "/StatusNotifierWatcher", "--method", "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierWatcher",
             "RegisteredStatusNotifierItems"},
            &out);
        return out;
    }
    // A PNG of the whole display.
    bool Screenshot(const fs::path& png) {
        fs::create_directories(png.parent_path());
        // A shell pipeline reports only its last command's status, so the file must also have
        // content. The path is placed in single quotes and therefore must not contain one.
        return Run({"sh", "-c", "xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng > '" + png.string() + "'"},
                   nullptr) == 0 &&
               fs::file_size(png) > 0;
    }

    bool HasOwner(const std::string& name) {
        std::string out;
        // gdbus prints the reply as "(true,)" or "(false,)", so a substring search is enough.
        return Run({"gdbus", "call", "--address", address_, "--dest", "org.freedesktop.DBus", "--object-path",
                    "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name},
                   &out) == 0 &&
               out.find("true") != std::string::npos;
    }

    // Runs a command with this session's environment; its exit code, its output in out.
    int Run(const std::vector<std::string>& args, std::string* out) {
        // Each call overwrites the same file, so calls must not overlap. A result of -1 means the
        // command did not start or was ended by a signal; out is left alone when it did not start.
        auto file = dir_ / "run.out";
        pid_t pid = spawn(args, "run", file, false);
        if (pid <= 0) return -1;
        int st = 0;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        if (out) *out = ReadFile(file);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

private:
    // Starts args[0], looked up in PATH, with the session's variables replacing inherited ones.
    // Returns the pid or -1. With keep false the caller must wait for the child itself.
    pid_t spawn(const std::vector<std::string>& args, const std::string& name, fs::path out = {}, bool keep = true) {
        std::vector<std::string> envs;
        auto own = Env();
        own.insert(own.end(), extra_.begin(), extra_.end());
        for (char** e = environ; *e; ++e) {
            std::string s = *e;
            bool replaced = false;
            // The name is compared with its equals sign, so DISPLAY= replaces only DISPLAY and not
            // a longer name that begins the same way.
            for (const auto& x : own)
                if (s.substr(0, s.find('=') + 1) == x.substr(0, x.find('=') + 1)) replaced = true;
            if (!replaced) envs.push_back(s);
        }
        envs.insert(envs.end(), own.begin(), own.end());
        std::vector<char*> argv, envp;
        // The pointers refer to strings in args and envs, so neither may change before the spawn
        // call.
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        if (out.empty()) out = dir_ / (name + ".out");
        auto err = dir_ / (name + ".err");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Kept children append to their error file, so a restarted daemon keeps its earlier
        // messages. For Run, stderr follows stdout into one file, which requires descriptor 1 to
        // be opened first.
        if (keep) posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        else posix_spawn_file_actions_adddup2(&fa, 1, 2);
        pid_t pid = -1;
        int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) return -1;
        if (keep) pids_.push_back(pid);
        return pid;
    }
    void stop(pid_t pid) {
        if (pid <= 0) return;
        // The entry is cleared before the signal, so the destructor cannot later signal a pid the
        // system has given to another process.
        for (auto& p : pids_)
            if (p == pid) p = -1;
        if (kill(pid, SIGTERM) != 0) return;
        auto end = std::chrono::steady_clock::now() + 5s;
        int st = 0;
        // Zero means still running; reaping the child or an error from waitpid ends the loop.
        // After five seconds SIGKILL is sent, and the wait that follows is blocking.
        while (waitpid(pid, &st, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                kill(pid, SIGKILL);
                waitpid(pid, &st, 0);
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    fs::path dir_;
    std::string address_;
    std::string display_;
    pid_t bus_ = -1;
    pid_t watcher_ = -1;
    bool ready_ = false;
    std::vector<pid_t> pids_;
    std::vector<std::string> extra_;  // for the next spawns only
};

}  // namespace kvirn::ui::tray::testing
