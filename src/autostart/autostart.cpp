/*
 * Creates, compares and removes the desktop entry that starts the program at login. Enable has
 * EntryText build the wanted text and writes it only when the file differs; Disable unlinks the
 * same path. Both find it through Folder, so they must get the same configHome to meet at the same
 * entry. The command passes two layers in a fixed order: QuoteArgument for each argument, then
 * EscapeValue over the joined line. Nothing is remembered between calls; the file is the only
 * state.
 */
#include "autostart/autostart.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "lib/fsx/fsx.hpp"

namespace kvirn::autostart {

const Error ErrUnsupported = Error::Sentinel("autostart: not supported on this platform");

namespace {

// Characters that make an Exec argument need double quotes.
constexpr std::string_view kReserved = " \t\n\r\"'\\><~|&;$*?#()`";

// An empty argument becomes a pair of quotes, or it would vanish from the command. The percent
// step runs last and over both forms, since a percent sign alone needs no quotes: $5 50% becomes
// "\$5 50%%".
std::string QuoteArgument(std::string_view a) {
    std::string out;
    if (a.empty()) {
        out = "\"\"";
    } else if (a.find_first_of(kReserved) == std::string_view::npos) {
        out = a;
    } else {
        out += '"';
        for (char c : a) {
            // Inside double quotes just these four need a backslash; blanks and the other reserved
            // characters stand as they are.
            if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    // A literal percent sign is "%%" in Exec; a single one would be a field code.
    std::string escaped;
    for (char c : out) {
        escaped += c;
        if (c == '%') escaped += '%';
    }
    return escaped;
}

// Desktop entry string escaping; a leading blank would otherwise be trimmed.
std::string EscapeValue(std::string_view v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        char c = v[i];
        switch (c) {
            // This also doubles the backslashes QuoteArgument added, so \$ ends up as \\$ in the
            // file.
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case ' ': out += i == 0 ? "\\s" : " "; break;
            default: out += c;
        }
    }
    return out;
}

std::string HomeFolder() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    // Backs the strings that pw points to, so pw_dir is copied into the result before it goes. An
    // entry that doesn't fit makes the lookup fail, and the result is empty.
    std::string buf(16384, '\0');
    passwd pw{}, *res = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir) return res->pw_dir;
    return {};
}

// stat follows symbolic links, so a link and its target count as the same.
bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa{}, sb{};
    if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

Result<std::string> Folder(std::string_view configHome) {
    std::string base(configHome);
    if (base.empty()) {
        if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') base = x;
    }
    if (base.empty()) {
        std::string home = HomeFolder();
        if (home.empty()) return Fail(Error::New("autostart: no home folder"));
        base = fsx::Join({home, ".config"});
    }
    return fsx::Join({base, "autostart"});
}

std::string CommandLine(const std::vector<std::string>& arguments) {
    std::string line;
    for (const auto& a : arguments) {
        // Works as a separator test because QuoteArgument never returns an empty text, even for an
        // empty argument.
        if (!line.empty()) line += ' ';
        line += QuoteArgument(a);
    }
    return EscapeValue(line);
}

std::string EntryText(std::string_view name, const std::vector<std::string>& arguments) {
    std::string t = "[Desktop Entry]\n";
    t += "Type=Application\n";
    t += "Name=" + EscapeValue(name) + "\n";
    t += "Exec=" + CommandLine(arguments) + "\n";
    t += "Terminal=false\n";
    t += "X-GNOME-Autostart-enabled=true\n";
    return t;
}

Result<bool> Enable(std::string_view name, const std::vector<std::string>& arguments, std::string_view configHome) {
    std::string folder = TRY(Folder(configHome));
    std::string path = fsx::Join({folder, entryFileName});
    std::string want = EntryText(name, arguments);
    // Compared before any folder is made, so an unchanged entry causes no write at all. A file
    // that can't be read counts as different.
    if (auto have = fsx::ReadFile(path); have && *have == want) return false;
    TRY(fsx::MkdirAll(folder, 0755));
    TRY(fsx::WriteFileAtomic(path, want, {.mode = 0644}));
    return true;
}

Result<bool> Disable(std::string_view, std::string_view configHome) {
    std::string folder = TRY(Folder(configHome));
    std::string path = fsx::Join({folder, entryFileName});
    if (unlink(path.c_str()) == 0) return true;
    // ENOTDIR means that a part of the path is no folder, so no entry can be there either.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return Fail(SysError("remove", path, errno));
}

std::vector<std::string> LoginArguments(const std::string& exe, const std::string& dir) {
    std::vector<std::string> args{exe};
    if (!SameFile(fsx::Dir(exe), dir)) {
        args.push_back("-dir");
        args.push_back(dir);
    }
    args.push_back("-login");
    return args;
}

}  // namespace kvirn::autostart
