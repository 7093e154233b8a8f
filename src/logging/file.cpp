#include "logging/file.hpp"

#include <cerrno>
#include <cstdio>
#include <optional>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "lib/fsx/fsx.hpp"
#include "logging/file_io.hpp"

namespace kvirn::logging {

namespace {

// Renames from to to unless to is taken: a rename never writes over a copy. False with errno
// set when it does not rename.
bool MoveTo(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL) return false;
    // A file system that cannot rename so.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

File::File(std::string path, int64_t maxSize, int keep, Clock now)
    : path_(std::move(path)), maxSize_(maxSize), keep_(keep), now_(std::move(now)) {
    if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

File::~File() { (void)detail::CloseFd(fd_, path_); }

std::shared_ptr<File> NewFile(std::string path, int64_t maxSize, int keep, Clock now) {
    return std::make_shared<File>(std::move(path), maxSize, keep, std::move(now));
}

Result<size_t> File::Write(std::string_view bytes) { return Put(bytes, false); }

Result<size_t> File::WriteWhole(std::string_view bytes) { return Put(bytes, true); }

Result<size_t> File::Put(std::string_view bytes, bool whole) {
    std::lock_guard lock(mu_);
    const auto now = now_();
    // The count of the lines left out goes first, once they can be written again.
    const std::string owed = out_.Owed(now);
    const int64_t n = static_cast<int64_t>(owed.size() + bytes.size());
    if (fd_ >= 0 && (out_.Stopped() || size_ + n > maxSize_)) Rotate(now);
    if (fd_ < 0) TRY(Open());
    if (!out_.Stopped()) {
        if (!owed.empty() && Append(owed)) out_.Paid();
    } else if (!whole) {
        const Attr attrs[] = {{"path", path_}, {"err", out_.Why()}};
        if (const std::string said = out_.Leave("Log file not rotated: lines are left out", attrs, now); !said.empty())
            (void)Append(said);
        return Fail(detail::Full(path_));
    }
    return Append(bytes);
}

Result<size_t> File::Append(std::string_view bytes) {
    auto n = detail::WriteAll(fd_, bytes, path_);
    if (n) size_ += static_cast<int64_t>(*n);
    return n;
}

Result<void> File::Open() {
    TRY(fsx::MkdirAll(fsx::Dir(path_), 0755));
    const int fd = TRY(detail::OpenAppend(path_));
    struct stat st {};
    (void)detail::CloseFd(fd_, path_);
    fd_ = fd;
    size_ = ::fstat(fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    return {};
}

std::string File::Copy(int n) const { return fmt::format("{}.{}", path_, n); }

// The open file is renamed to copy 0, which the shift makes copy 1, and a new file takes the
// name. When a step fails, the open file stays open and keeps its name; it takes no more lines
// until a rotation, tried again a second later, works. One whose name has gone (its folder
// moved or replaced) stays where it went.
void File::Rotate(Time now) {
    if (!out_.Due(now)) return;
    auto failed = [&](const kvirn::Error& err) {
        out_.Failed(now, err);
        out_.Stop();
    };
    if (detail::Named(fd_, path_)) {
        // A copy 0 left by a rotation cut short goes in first.
        if (Exists(Copy(0)))
            if (auto r = Shift(); !r) return failed(r.error());
        if (!MoveTo(path_, Copy(0))) return failed(SysError("rename", path_, errno));
        if (auto r = Shift(); !r) {
            (void)MoveTo(Copy(0), path_);
            return failed(r.error());
        }
    }
    if (auto r = Open(); !r) return failed(r.error());
    out_.Rotated();
}

// Copy keep goes and the others move up by one, copy 0 to 1; missing numbers are skipped. No
// copy is written over: one that cannot go or move keeps its number, and the next newer one
// goes in its place, but never copy 0: when it cannot move, the error says why.
Result<void> File::Shift() {
    std::optional<kvirn::Error> stuck;
    // Whether the number above the one moved next is free.
    bool free = std::remove(Copy(keep_).c_str()) == 0 || errno == ENOENT;
    if (!free) stuck = SysError("remove", Copy(keep_), errno);
    for (int n = keep_ - 1; n >= 0; --n) {
        const std::string copy = Copy(n);
        if (free) {
            if (MoveTo(copy, Copy(n + 1)) || errno == ENOENT) continue;
            stuck = SysError("rename", copy, errno);
            free = false;
        } else if (n > 0) {
            free = std::remove(copy.c_str()) == 0 || errno == ENOENT;
            if (!free) stuck = SysError("remove", copy, errno);
        }
    }
    if (free) return {};
    return Fail(*stuck);
}

Result<void> File::Close() {
    std::lock_guard lock(mu_);
    return detail::CloseFd(fd_, path_);
}

}  // namespace kvirn::logging
