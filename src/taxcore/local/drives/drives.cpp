/*
 * Finds removable drives and gives file access below a folder without following symbolic links.
 * List parses the mount table, keeps the mounts that sysfs shows as removable or on USB, and adds
 * label and free space. Watch polls a list function it is handed and compares each result with the
 * previous one. The file functions split the relative path into components, walk to the parent
 * folder through openDir and then act on the last name relative to that open descriptor.
 */
#include "taxcore/local/drives/drives.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <set>

#include <fmt/format.h>

#include "lib/fsx/fsx.hpp"

namespace kvirn::taxcore::local::drives {

namespace {

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
std::string unescapeOctal(std::string_view s) {
    auto oct = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // The length test comes first so that three characters surely follow the backslash. "\040"
        // gives 0, 4 and 0, that is 32, a blank; anything that is not a full escape is copied
        // unchanged.
        if (s[i] == '\\' && i + 4 <= s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
            out += static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += s[i];
    }
    return out;
}

// udev escapes label characters as \xHH.
std::string unescapeHex(std::string_view s) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // "\x20" becomes 2 * 16 + 0 = 32, a blank. An incomplete escape stays as it is.
        if (s[i] == '\\' && i + 4 <= s.size() && s[i + 1] == 'x' && hex(s[i + 2]) >= 0 && hex(s[i + 3]) >= 0) {
            out += static_cast<char>(hex(s[i + 2]) * 16 + hex(s[i + 3]));
            i += 3;
            continue;
        }
        out += s[i];
    }
    return out;
}

// Runs of blanks give no empty fields. The views point into line, so they are valid only as long
// as its text.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> f;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ') ++j;
        if (j > i) f.push_back(line.substr(i, j - i));
        i = j;
    }
    return f;
}

std::string readSmall(const std::string& path) {
    auto r = fsx::ReadFileLimited(path, 4096);
    // A failed read gives empty text, so a missing "removable" flag simply does not equal "1".
    if (!r) return {};
    std::string s = *r;
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

std::string canonical(const std::string& path) {
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf)) return {};
    return buf;
}

// The block device's sysfs folder, its own or its disk's "removable" flag, or a USB path.
bool removable(const Roots& roots, const std::string& majorMinor, std::string& devName) {
    // The entry is a link such as "8:17"; resolving it gives the real device folder, whose last
    // part is the kernel name, for example "sdb1". Mounts with no block device have no such entry
    // and end here.
    std::string dev = canonical(roots.Sys + "/dev/block/" + majorMinor);
    if (dev.empty()) return false;
    devName = fsx::Base(dev);
    if (readSmall(dev + "/removable") == "1") return true;
    // A partition's folder lies inside its disk's folder, and the flag belongs to the disk.
    if (readSmall(fsx::Dir(dev) + "/removable") == "1") return true;
    // USB hard disks often report themselves as not removable, but their device path runs through
    // a USB bus folder.
    return dev.find("/usb") != std::string::npos;
}

std::string label(const Roots& roots, const std::string& devName, const std::string& source) {
    auto entries = fsx::ReadDir(roots.ByLabel);
    if (!entries) return {};
    for (const auto& e : *entries) {
        char buf[PATH_MAX];
        std::string link = roots.ByLabel + "/" + e.name;
        // readlink adds no terminating zero, so the target is built from the returned length.
        // Entries that are not links fail and are skipped.
        ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
        if (n <= 0) continue;
        std::string target(buf, static_cast<size_t>(n));
        std::string base = fsx::Base(target);
        // A link target "../../sdb1" matches the device name "sdb1" or the source "/dev/sdb1". The
        // empty checks keep an unknown name from matching.
        if ((!devName.empty() && base == devName) || (!source.empty() && base == fsx::Base(source)))
            return unescapeHex(e.name);
    }
    return {};
}

Error sysError(std::string_view op, const std::string& path, int err) {
    if (err == ELOOP) return Errorf("drives: {} {}: is a symbolic link", op, path);
    return Errorf("drives: {} {}: {}", op, path, std::strerror(err));
}

// A descriptor that closes itself.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    // The source is left at -1, so exactly one object closes the descriptor.
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd = std::exchange(o.fd, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// "a//./b/" gives "a" and "b", and a leading slash is dropped, so an absolute path is also taken
// below the folder. ".." is kept for openDir to refuse.
std::vector<std::string> components(std::string_view rel) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i <= rel.size()) {
        size_t j = rel.find('/', i);
        if (j == std::string_view::npos) j = rel.size();
        auto c = rel.substr(i, j - i);
        if (!c.empty() && c != ".") out.emplace_back(c);
        i = j + 1;
    }
    return out;
}

// Opens the folder dir/parts[0..n) component by component, creating missing ones when asked.
Result<Fd> openDir(const std::string& dir, const std::vector<std::string>& parts, size_t n, bool create) {
    // Opened without O_NOFOLLOW, so the base folder itself may be a link. With n = 0 it is the
    // result.
    Fd cur(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (cur.fd < 0) return Fail(sysError("open", dir, errno));
    std::string path = dir;
    for (size_t i = 0; i < n; ++i) {
        const auto& c = parts[i];
        path += "/" + c;
        if (c == "..") return Fail(Errorf("drives: open {}: path leaves the folder", path));
        // Opening relative to the held descriptor means that renaming or swapping a folder already
        // passed cannot redirect the walk. The path string serves only the error messages.
        int fd = ::openat(cur.fd, c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && create) {
            // EEXIST is accepted because another process may have created the folder in between;
            // the second open still checks that it is a real folder.
            if (::mkdirat(cur.fd, c.c_str(), 0755) != 0 && errno != EEXIST) return Fail(sysError("mkdir", path, errno));
            fd = ::openat(cur.fd, c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) {
            int err = errno;
            // With O_DIRECTORY, Linux can report a symbolic link as ENOTDIR, so the entry is
            // examined to name the true cause. errno is saved first because fstatat may overwrite
            // it.
            if (err == ENOTDIR) {
                struct stat st{};
                if (::fstatat(cur.fd, c.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) err = ELOOP;
            }
            return Fail(sysError("open", path, err));
        }
        // The move closes the parent, so deep paths do not pile up descriptors.
        cur = Fd(fd);
    }
    return cur;
}

}  // namespace

std::vector<Mount> ParseMountInfo(std::string_view text) {
    std::vector<Mount> out;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find('\n', i);
        if (j == std::string_view::npos) j = text.size();
        auto f = fields(text.substr(i, j - i));
        i = j + 1;
        // id parent maj:min root point options [optional...] - fstype source superoptions
        auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
        // The number of optional fields varies, so the type and source are found from the dash. In
        // "36 25 8:17 / /media/x rw - vfat /dev/sdb1 rw" the dash has index 6, the lowest allowed,
        // and the type and source follow it.
        if (f.size() < 7 || dash == f.end() || dash - f.begin() < 6 || f.end() - dash < 3) continue;
        out.push_back(Mount{std::string(f[2]), unescapeOctal(f[4]), std::string(dash[1]), unescapeOctal(dash[2])});
    }
    return out;
}

std::vector<Drive> List(const Roots& roots) {
    std::vector<Drive> out;
    // An unreadable mount table gives an empty list, not an error.
    auto text = fsx::ReadFileLimited(roots.MountInfo, 16u << 20);
    if (!text) return out;
    std::set<std::string> seen;
    for (const auto& m : ParseMountInfo(*text)) {
        std::string devName;
        if (!removable(roots, m.MajorMinor, devName)) continue;
        struct statvfs vfs{};
        if (::statvfs(m.Point.c_str(), &vfs) != 0) continue;
        // A mount point listed more than once yields a single drive.
        if (!seen.insert(m.Point).second) continue;
        // Blocks available to ordinary users times the fragment size: 1000 * 4096 is 4096000
        // bytes. The cast makes the product 64 bits wide.
        out.push_back(Drive{m.Point, m.Source, label(roots, devName, m.Source),
                            static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize});
    }
    std::sort(out.begin(), out.end(), [](const Drive& a, const Drive& b) { return a.Root < b.Root; });
    return out;
}

std::vector<std::string> RemovableDrives(const Roots& roots) {
    std::vector<std::string> out;
    for (auto& d : List(roots)) out.push_back(std::move(d.Root));
    return out;
}

bool Writable(const std::string& root) {
    std::random_device rd;
    std::string path = fmt::format("{}/.corvanthel-kvirn-{}", root, std::uniform_int_distribution<uint64_t>()(rd));
    // Really creating a file also catches read-only mounts and full volumes. O_EXCL makes an
    // existing file of that name a failure, so nothing of the user's is opened or removed.
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(path.c_str());
    return true;
}

// list and callback run on the calling thread, so a slow callback delays the next listing.
void Watch(std::stop_token stop, std::chrono::milliseconds period,
           const std::function<std::vector<std::string>()>& list,
           const std::function<void(const std::string&)>& callback) {
    auto first = list();
    std::set<std::string> prev(first.begin(), first.end());
    std::mutex mu;
    std::condition_variable_any cv;
    auto next = std::chrono::steady_clock::now() + period;
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(mu);
            // The predicate never holds, so the wait ends only at the deadline or on a stop
            // request and returns false both times. The check after it tells the two apart.
            if (cv.wait_until(lock, stop, next, [] { return false; })) break;
        }
        if (stop.stop_requested()) break;
        next += period;
        auto now = std::chrono::steady_clock::now();
        // Missed rounds are dropped. With a period of 1 s, a next deadline of 11 s and a clock at
        // 14.5 s, the next round is at 15.5 s instead of several at once.
        if (next < now) next = now + period;
        auto cur = list();
        std::set<std::string> set(cur.begin(), cur.end());
        for (const auto& root : set)
            if (!prev.contains(root) && Writable(root)) callback(root);
        // Roots that were not writable are remembered too, so they are tried again only after
        // having been absent from a listing.
        prev = std::move(set);
    }
}

bool IsFile(const std::string& dir, std::string_view rel) {
    auto parts = components(rel);
    if (parts.empty()) return false;
    // Only the parent is opened, and any failure on the way counts as no file.
    auto d = openDir(dir, parts, parts.size() - 1, false);
    if (!d) return false;
    struct stat st{};
    if (::fstatat(d->fd, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return !S_ISDIR(st.st_mode);
}

Result<std::string> ReadFile(const std::string& dir, std::string_view rel, size_t limit) {
    auto parts = components(rel);
    std::string path = fsx::Join({dir, rel});
    if (parts.empty()) return Fail(Errorf("drives: open {}: not a file", path));
    auto d = TRY(openDir(dir, parts, parts.size() - 1, false));
    // O_NONBLOCK keeps the open from hanging on a named pipe, which the file type check then
    // rejects.
    Fd f(::openat(d.fd, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (f.fd < 0) return Fail(sysError("open", path, errno));
    struct stat st{};
    // Asking the open descriptor checks the very file that will be read, even if the name is
    // replaced meanwhile.
    if (::fstat(f.fd, &st) != 0) return Fail(sysError("stat", path, errno));
    if (!S_ISREG(st.st_mode)) return Fail(Errorf("drives: open {}: not a regular file", path));
    if (static_cast<uint64_t>(st.st_size) > limit) return Fail(Errorf("drives: read {}: file too large", path));
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(sysError("read", path, errno));
        }
        if (n == 0) break;
        // Checked again because the file may grow after fstat. Exactly limit bytes still pass.
        if (out.size() + static_cast<size_t>(n) > limit) return Fail(Errorf("drives: read {}: file too large", path));
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

Result<void> MkdirAll(const std::string& dir, std::string_view rel) {
    auto parts = components(rel);
    // An empty rel creates nothing and only checks that dir can be opened.
    TRY(openDir(dir, parts, parts.size(), true));
    return {};
}

Result<void> WriteFile(const std::string& dir, std::string_view rel, std::string_view data) {
    auto parts = components(rel);
    std::string path = fsx::Join({dir, rel});
    if (parts.empty()) return Fail(Errorf("drives: write {}: not a file", path));
    // Missing parents are not created, so call MkdirAll first where they may be absent.
    auto d = TRY(openDir(dir, parts, parts.size() - 1, false));
    const std::string& name = parts.back();
    struct stat st{};
    // The rename would silently replace a link, so it is refused beforehand. A name that does not
    // exist yet passes.
    if (::fstatat(d.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return Fail(sysError("write", path, ELOOP));
        if (S_ISDIR(st.st_mode)) return Fail(sysError("write", path, EISDIR));
    }
    std::random_device rd;
    // The temporary file sits in the target's folder because a rename cannot cross file systems.
    std::string tmp = fmt::format(".{}.{}.tmp", name, std::uniform_int_distribution<uint32_t>()(rd));
    Fd f(::openat(d.fd, tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (f.fd < 0) return Fail(sysError("create", fsx::Join({fsx::Dir(path), tmp}), errno));
    // Takes the error code by value, since closing and unlinking may change errno.
    auto fail = [&](std::string_view op, int err) -> Result<void> {
        f.reset();
        ::unlinkat(d.fd, tmp.c_str(), 0);
        return Fail(sysError(op, path, err));
    };
    size_t off = 0;
    while (off < data.size()) {
        // A write may take only part of the data: if 6 of 10 bytes are accepted, the next round
        // sends the remaining 4 from offset 6.
        ssize_t n = ::write(f.fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write", errno);
        }
        off += static_cast<size_t>(n);
    }
    // Flushed before the rename, so that a power loss does not leave the final name on data that
    // was never written.
    if (::fsync(f.fd) != 0) return fail("sync", errno);
    // The descriptor is given up before closing so that the destructor does not close it again.
    // close can still report a late write error.
    if (::close(std::exchange(f.fd, -1)) != 0) return fail("close", errno);
    if (::renameat(d.fd, tmp.c_str(), d.fd, name.c_str()) != 0) return fail("rename", errno);
    return {};
}

}  // namespace kvirn::taxcore::local::drives
