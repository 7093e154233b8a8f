/*
 * Writes files by way of a temporary file and a rename, reads regular files and folders, and works
 * on slash-separated paths. WriteFileAtomic has writeTemp make the file next to its target, then
 * renames it and syncs the folder; tempsOut counts the temporaries still standing. The file
 * readers get their descriptor from OpenRegular, which turns away whatever is not a regular file.
 * Clean, Join, Dir and Base work on the text alone, and the writer builds its names with them.
 */
#include "lib/fsx/fsx.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <utility>

namespace kvirn::fsx {

namespace {

// 16 hexadecimal digits; O_EXCL catches the rare repeat.
std::string RandomPart() {
    uint64_t v = 0;
    // GRND_NONBLOCK fails instead of waiting while the kernel's random source is not ready.
    // Process id, clock and a counter then stand in, the counter telling apart two calls in the
    // same clock tick.
    if (::getrandom(&v, sizeof v, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof v)) {
        static std::atomic<uint64_t> seq{0};
        v = (static_cast<uint64_t>(::getpid()) << 32) ^
            static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
            (++seq * 0x9E3779B97F4A7C15ULL);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<size_t>(i)] = digits[v & 15];
    return out;
}

// Temporary files made and not yet renamed nor removed.
std::atomic<int64_t> tempsOut{0};

// A file already gone counts as dropped; one that cannot be removed stays in tempsOut. unlink may
// change errno, so callers take the code they need beforehand.
void dropTemp(const std::string& tmp) {
    if (::unlink(tmp.c_str()) == 0 || errno == ENOENT) --tempsOut;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

namespace {

// The temporary file of one write: created, written, flushed and closed. Its flush failure
// apart, so that the caller decides what it means.
struct Written {
    std::string tmp;
    // Set when fsync failed. The temporary file then still exists, and the caller must rename it
    // or drop it.
    Error flush;
};

Result<Written> writeTemp(const std::string& dir, const std::string& base, std::string_view data, bool replaces,
                          mode_t mode) {
    Written w;
    Fd f;
    for (int attempt = 0; attempt < 100 && f.fd < 0; ++attempt) {
        w.tmp = Join({dir, "." + base + "." + RandomPart() + ".tmp"});
        f.fd = ::open(w.tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (f.fd < 0 && errno != EEXIST) return Fail(SysError("open", w.tmp, errno));
    }
    if (f.fd < 0) return Fail(SysError("open", w.tmp, EEXIST));
    // From here on, each way out must end in a rename or in dropTemp, or the count stays too high.
    ++tempsOut;
    Error failed;
    // The umask may have taken bits from a replaced file's mode.
    if (replaces && ::fchmod(f.fd, mode) != 0) failed = SysError("chmod", w.tmp, errno);
    // write may take fewer bytes than offered, so the rest is sent from off; a call interrupted by
    // a signal is repeated.
    for (size_t off = 0; !failed && off < data.size();) {
        const ssize_t n = ::write(f.fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            failed = SysError("write", w.tmp, errno);
        } else {
            off += static_cast<size_t>(n);
        }
    }
    if (!failed && ::fsync(f.fd) != 0) w.flush = SysError("sync", w.tmp, errno);
    // The exchange leaves -1 in f, so its destructor does not close the same number again, which
    // another thread might hold by then.
    const int closed = ::close(std::exchange(f.fd, -1));
    if (closed != 0 && !failed) failed = SysError("close", w.tmp, errno);
    if (failed) {
        dropTemp(w.tmp);
        return Fail(failed);
    }
    return w;
}

}  // namespace

// On success path holds the whole of data. A failure before the rename leaves the old file as it
// was; a failure to sync the folder comes after it, when path already holds the new content.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, const AtomicOptions& options) {
    const std::string dir = Dir(path);
    const std::string base = Base(path);

    // A replaced file keeps its mode; a new one gets options.mode through the umask, which
    // the kernel applies when it creates the temporary file. The temporary file is never
    // more open than the file it becomes.
    struct stat st {};
    const bool replaces = ::stat(path.c_str(), &st) == 0;
    const mode_t mode = replaces ? st.st_mode & 0777 : options.mode & 0777;

    // A flush required and failed: written whole once more, never flushed again as it is.
    for (int round = 0;; ++round) {
        auto w = TRY(writeTemp(dir, base, data, replaces, mode));
        if (w.flush) {
            if (options.flushRequired) {
                dropTemp(w.tmp);
                if (round == 0) continue;
                return Fail(w.flush);
            }
            if (options.onFlushFailure) options.onFlushFailure(w.flush);
        }
        if (::rename(w.tmp.c_str(), path.c_str()) != 0) {
            const int err = errno;
            dropTemp(w.tmp);
            return Fail(SysError("rename", w.tmp + " " + path, err));
        }
        --tempsOut;
        // Make the rename itself durable.
        Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        const int synced = d.fd >= 0 ? ::fsync(d.fd) : 0;
        if (synced != 0 && options.flushRequired) {
            // The rename has used up the temporary file, so the second round writes a new one.
            if (round == 0) continue;
            return Fail(SysError("sync", dir, errno));
        }
        return {};
    }
}

int64_t TemporariesLeft() { return tempsOut.load(); }

int64_t Nanos(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// True if both times are unchanged and written is later than either. Timestamps move in coarse
// ticks, so a second change within the same tick would not show; when written equals modified the
// answer is therefore false.
bool TimesStand(int64_t modified, int64_t changed, const struct stat& now, int64_t written) {
    return Nanos(now.st_mtim) == modified && Nanos(now.st_ctim) == changed && written > std::max(modified, changed);
}

bool IsTemporaryName(std::string_view name) {
    // "." + a name + "." + 16 hexadecimal digits + ".tmp"
    constexpr size_t tail = 1 + 16 + 4;
    // The shortest match has 23 characters: the dot, one for the name and the tail of 21.
    if (name.size() < 1 + 1 + tail || name.front() != '.' || !name.ends_with(".tmp")) return false;
    const std::string_view part = name.substr(name.size() - tail, 17);
    if (part.front() != '.') return false;
    for (char c : part.substr(1))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Returns how many files were removed; a folder that cannot be opened gives 0. The name decides,
// not the age, so a temporary still being written would go too and its rename would fail: call
// this when no writer is at work in dir.
size_t RemoveTemporaries(const std::string& dir) {
    // One pass over the entries, unsorted: a folder of many invoices costs one read of it.
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) return 0;
    const int fd = ::dirfd(d.get());
    size_t n = 0;
    while (dirent* e = ::readdir(d.get())) {
        if (e->d_name[0] != '.' || !IsTemporaryName(e->d_name)) continue;
        struct stat st {};
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            ::unlinkat(fd, e->d_name, 0) == 0)
            ++n;
    }
    return n;
}

// The caller owns the returned descriptor and must close it. The type is asked of the open
// descriptor, not of the path, so the file checked is the file read.
Result<int> OpenRegular(const std::string& path) {
    // Never waits on a FIFO nor takes a terminal; the flag is dropped once it is known a file.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Fail(SysError("open", path, errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return Fail(SysError("stat", path, err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return Fail(Errorf("read {}: not a regular file", path));
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

Result<std::string> ReadFileLimited(const std::string& path, size_t limit) {
    Fd f{TRY(OpenRegular(path))};
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(SysError("read", path, errno));
        }
        if (n == 0) break;
        // Checked before appending, so out does not grow past limit; a file of exactly limit bytes
        // passes.
        if (out.size() + static_cast<size_t>(n) > limit) return Fail(Errorf("read {}: file too large", path));
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Passes on the lines without their newline and returns how many were longer than maxLine and left
// out. With maxLine 5, the lines "abc", "abcdefg" and "xy" give "abc" and "xy" and the result 1.
// The view is valid only during the call, since line is reused.
Result<size_t> ReadLines(const std::string& path, size_t maxLine, const std::function<void(std::string_view)>& each) {
    Fd f{TRY(OpenRegular(path))};
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return Fail(SysError("stat", path, errno));
    // The size at the start bounds the reading, so lines appended meanwhile are not chased.
    uint64_t left = static_cast<uint64_t>(st.st_size);
    size_t skipped = 0;
    bool skipping = false;  // within a line too long
    std::string line;
    char buf[65536];
    while (left > 0) {
        const ssize_t n = ::read(f.fd, buf, static_cast<size_t>(std::min<uint64_t>(sizeof buf, left)));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(SysError("read", path, errno));
        }
        if (n == 0) break;
        left -= static_cast<uint64_t>(n);
        std::string_view chunk(buf, static_cast<size_t>(n));
        while (!chunk.empty()) {
            const size_t nl = chunk.find('\n');
            const std::string_view part = chunk.substr(0, nl);
            // A line may span several reads, so the test is made for each part before it is added:
            // line holds at most maxLine bytes, and skipping makes a long line count once.
            if (!skipping && line.size() + part.size() > maxLine) {
                skipping = true;
                ++skipped;
                line.clear();
                line.shrink_to_fit();
            }
            if (!skipping) line += part;
            if (nl == std::string_view::npos) break;
            chunk.remove_prefix(nl + 1);
            if (!skipping) each(line);
            line.clear();
            skipping = false;
        }
    }
    // A last line without a newline is still passed on; a file ending in a newline adds no empty
    // one.
    if (!skipping && !line.empty()) each(line);
    return skipped;
}

Result<std::string> ReadFile(const std::string& path) { return ReadFileLimited(path, SIZE_MAX); }

Result<std::vector<Entry>> ReadDir(const std::string& path) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(path.c_str()), ::closedir);
    if (!d) return Fail(SysError("open", path, errno));
    std::vector<Entry> out;
    for (;;) {
        errno = 0;  // readdir reports its failures only through errno
        dirent* e = ::readdir(d.get());
        if (!e) {
            if (errno != 0) return Fail(SysError("readdir", path, errno));
            break;
        }
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        bool dir = e->d_type == DT_DIR;
        // Some file systems give no type, and a link's type says nothing of its target, so stat
        // follows it. A dangling link is listed as not a folder.
        if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
            struct stat st {};
            dir = ::stat(Join({path, name}).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        out.push_back({std::move(name), dir});
    }
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return out;
}

Result<void> MkdirAll(const std::string& path, unsigned mode) {
    const std::string clean = Clean(path);
    std::string cur;
    size_t i = 0;
    if (!clean.empty() && clean[0] == '/') {
        cur = "/";
        i = 1;
    }
    while (i <= clean.size()) {
        size_t j = clean.find('/', i);
        if (j == std::string::npos) j = clean.size();
        if (j > i) {
            if (!cur.empty() && cur.back() != '/') cur += '/';
            cur += clean.substr(i, j - i);
            // An existing entry is no failure, so two processes may make the same path at once;
            // the IsDir check then catches a file in the way.
            if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return Fail(SysError("mkdir", cur, errno));
            if (!IsDir(cur)) return Fail(SysError("mkdir", cur, ENOTDIR));
        }
        i = j + 1;
    }
    return {};
}

// stat follows links, so a dangling link counts as absent, as does a path that may not be
// searched.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool IsFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Links are not looked at: empty and "." parts vanish and ".." takes back the part before it.
// "a/./b/../c" gives "a/c", and "a/.." gives ".".
std::string Clean(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path[0] == '/';
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view el = path.substr(i, j - i);
        i = j + 1;
        if (el.empty() || el == ".") continue;
        if (el == "..") {
            // At the root ".." is dropped, so "/../a" is "/a". In a relative path with nothing
            // left to take back it stays, so "../../b" is kept.
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!rooted)
                parts.push_back(el);
            continue;
        }
        parts.push_back(el);
    }
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

std::string Join(std::initializer_list<std::string_view> parts) {
    std::string joined;
    for (auto p : parts) {
        // An empty first part must not make the path absolute: "" and "a" give "a", not "/a".
        if (p.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += p;
    }
    return joined.empty() ? "" : Clean(joined);
}

std::string Base(std::string_view path) {
    if (path.empty()) return ".";
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    const size_t i = path.rfind('/');
    return std::string(i == std::string_view::npos ? path : path.substr(i + 1));
}

// Gives what stands before the last slash, cleaned. A trailing slash matters: "a/b/" gives "a/b"
// here, while Base gives "b" for it.
std::string Dir(std::string_view path) {
    const size_t i = path.rfind('/');
    if (i == std::string_view::npos) return ".";
    return Clean(path.substr(0, i + 1));
}

}  // namespace kvirn::fsx
