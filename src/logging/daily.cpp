#include "logging/daily.hpp"

#include <algorithm>
#include <climits>
#include <optional>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lib/fsx/fsx.hpp"
#include "lib/text/text.hpp"
#include "logging/file_io.hpp"

namespace kvirn::logging {

namespace {

struct Ymd {
    int y, m, d;
};

Ymd LocalYmd(std::chrono::system_clock::time_point t) {
    time_t tt = std::chrono::system_clock::to_time_t(t);
    struct tm tm {};
    localtime_r(&tt, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

std::string DateText(Ymd v) { return fmt::format("{:04d}-{:02d}-{:02d}", v.y, v.m, v.d); }

Ymd MinusDays(Ymd v, int days) {
    using namespace std::chrono;
    year_month_day ymd{year{v.y}, month{static_cast<unsigned>(v.m)}, day{static_cast<unsigned>(v.d)}};
    year_month_day r{sys_days{ymd} - std::chrono::days{days}};
    return {static_cast<int>(r.year()), static_cast<int>(static_cast<unsigned>(r.month())),
            static_cast<int>(static_cast<unsigned>(r.day()))};
}

// n characters of any kind but '/', as a glob '?' matches them.
bool SkipChars(std::string_view& s, int n) {
    for (int i = 0; i < n; ++i) {
        if (s.empty() || s.front() == '/') return false;
        auto r = text::DecodeRune(s);
        s.remove_prefix(static_cast<size_t>(r.size));
    }
    return true;
}

bool Take(std::string_view& s, std::string_view lit) {
    if (!text::HasPrefix(s, lit)) return false;
    s.remove_prefix(lit.size());
    return true;
}

// prefix-????-??-??.log, and its parts prefix-????-??-??.log.N (N from 1, no leading zero).
struct DailyName {
    std::string date;
    int part = 0;  // 0: the day's file itself
};

std::optional<DailyName> ParseName(std::string_view name, std::string_view prefix) {
    std::string_view s = name;
    if (!(Take(s, prefix) && Take(s, "-") && SkipChars(s, 4) && Take(s, "-") && SkipChars(s, 2) && Take(s, "-") &&
          SkipChars(s, 2) && Take(s, ".log")))
        return std::nullopt;
    const size_t head = prefix.size() + 1, end = name.size() - s.size() - 4;
    DailyName out{std::string(name.substr(head, end - head))};
    if (s.empty()) return out;
    if (!Take(s, ".") || s.empty() || s.size() > 9 || s.front() == '0') return std::nullopt;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        out.part = out.part * 10 + (c - '0');
    }
    return out;
}

// Kept free in a file and in the set for the line that says lines are left out.
constexpr int64_t kNoticeRoom = 1024;

}  // namespace

std::string LocalDate(std::chrono::system_clock::time_point t) { return DateText(LocalYmd(t)); }

Daily::Daily(std::string dir, std::string prefix, int keepDays, int64_t maxSize, Clock now)
    : MaxSize(maxSize),
      part_(std::max<int64_t>(1, maxSize / kDailyParts)),
      room_(std::min(kNoticeRoom, part_ / 8)),
      dir_(std::move(dir)),
      prefix_(std::move(prefix)),
      keepDays_(keepDays),
      now_(std::move(now)) {
    if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

Daily::~Daily() { (void)detail::CloseFd(fd_, fdPath_); }

std::shared_ptr<Daily> NewDaily(std::string dir, std::string prefix, int keepDays, int64_t maxSize, Clock now) {
    return std::make_shared<Daily>(std::move(dir), std::move(prefix), keepDays, maxSize, std::move(now));
}

Result<size_t> Daily::Write(std::string_view bytes) {
    std::lock_guard lock(mu_);
    return Put(bytes, false);
}

Result<size_t> Daily::WriteWhole(std::string_view bytes) {
    std::lock_guard lock(mu_);
    auto n = Put(bytes, true);
    const std::string kept = fsx::Join({dir_, prefix_ + "-kept.log"});
    auto k = [&]() -> Result<size_t> {
        TRY(fsx::MkdirAll(dir_, 0755));
        int fd = TRY(detail::OpenAppend(kept));
        auto w = detail::WriteAll(fd, bytes, kept);
        auto c = detail::CloseFd(fd, kept);
        if (w && !c) return Fail(c.error());
        return w;
    }();
    return n ? k : n;
}

Result<size_t> Daily::Put(std::string_view bytes, bool whole) {
    const auto now = now_();
    if (fd_ < 0 || LocalDate(now) != day_) TRY(OpenDay(now));
    if (MaxSize <= 0) return Append(bytes);
    // The count of the lines left out goes first, once they can be written again.
    const std::string owed = out_.Owed(now);
    const int64_t need = static_cast<int64_t>(owed.size() + bytes.size()) + room_;
    auto fileFull = [&] { return out_.Stopped() || (size_ > 0 && size_ + need > part_); };
    if (fileFull()) Rotate(now);
    Trim(need);
    if (!fileFull() && Fits(need)) {
        if (!owed.empty() && Append(owed)) out_.Paid();
    } else if (!whole) {
        return LeaveOut(fileFull(), now);
    }
    return Append(bytes);
}

Result<size_t> Daily::Append(std::string_view bytes) {
    auto n = detail::WriteAll(fd_, bytes, fdPath_);
    if (n) size_ += static_cast<int64_t>(*n), total_ += static_cast<int64_t>(*n);
    return n;
}

bool Daily::Fits(int64_t bytes) const {
    return (size_ == 0 || size_ + bytes <= part_) && total_ + bytes <= MaxSize;
}

// A line that would take the file past its part size or the set past its cap; the first one
// left out has a line of its own saying so, in the room kept for it. A file that is full takes
// no more lines until it is rotated.
Result<size_t> Daily::LeaveOut(bool fileFull, Time now) {
    if (fileFull) {
        out_.Stop();
        const Attr attrs[] = {{"path", fdPath_}, {"err", out_.Why()}};
        Notice(out_.Leave("Log file not rotated: lines are left out", attrs, now));
    } else {
        const Attr attrs[] = {{"path", stuckPath_}, {"err", removeErr_}};
        Notice(out_.Leave("Log file not removed: lines are left out", attrs, now));
    }
    return Fail(detail::Full(fdPath_));
}

Result<void> Daily::OpenDay(Time now) {
    // With a day's file still open, a folder that cannot be written leaves it in use.
    if (fd_ >= 0 && !out_.Due(now)) return {};
    auto r = Reopen(now);
    if (!r) {
        if (fd_ < 0) return r;
        out_.Wait(now);
        if (!complained_) {
            complained_ = true;
            const Attr attrs[] = {{"path", fdPath_}, {"err", r.error()}};
            Notice(detail::OwnLine("Log file not opened: the open one is written on", attrs, now));
        }
    }
    return {};
}

// Opens the file of now's date in place of the open one, which stays open when it fails.
Result<void> Daily::Reopen(Time now) {
    const Ymd today = LocalYmd(now);
    const std::string date = DateText(today);
    const std::string path = fsx::Join({dir_, fmt::format("{}-{}.log", prefix_, date)});
    TRY(fsx::MkdirAll(dir_, 0755));
    const int fd = TRY(detail::OpenAppend(path));
    (void)detail::CloseFd(fd_, fdPath_);
    fd_ = fd;
    day_ = date;
    path_ = fdPath_ = path;
    complained_ = false;
    out_.Rotated();
    size_ = detail::FileSize(path);
    RemoveOld(DateText(MinusDays(today, keepDays_)));
    return {};
}

void Daily::Rotate(Time now) {
    if (!out_.Due(now)) return;
    if (fdPath_ == path_) {
        // The open file has left its name: it stays where it went, a new one takes the name.
        if (!detail::Named(fd_, path_)) {
            if (auto r = Reopen(now); !r) out_.Failed(now, r.error());
            return;
        }
        const std::string part = fmt::format("{}.{}", path_, nextPart_);
        if (::rename(path_.c_str(), part.c_str()) != 0) return out_.Failed(now, SysError("rename", path_, errno));
        fdPath_ = part;
        ++nextPart_;
    }
    auto fd = detail::OpenAppend(path_);
    if (!fd) return out_.Failed(now, fd.error());
    older_.push_back({fdPath_, size_});
    (void)detail::CloseFd(fd_, fdPath_);
    fd_ = *fd;
    fdPath_ = path_;
    size_ = 0;
    complained_ = false;
    out_.Rotated();
}

// The oldest files and parts go until the set with bytes more fits the cap. One that cannot
// be removed stays counted as it really is and is tried again at the next trim; the next
// oldest goes instead.
void Daily::Trim(int64_t bytes) {
    for (auto it = older_.begin(); it != older_.end() && total_ + bytes > MaxSize;) {
        if (std::remove(it->path.c_str()) != 0 && errno != ENOENT) {
            const int err = errno;
            struct stat st {};
            if (::stat(it->path.c_str(), &st) == 0) {
                total_ += static_cast<int64_t>(st.st_size) - it->size;
                it->size = static_cast<int64_t>(st.st_size);
                stuckPath_ = it->path;
                removeErr_ = SysError("remove", it->path, err).Text();
                ++it;
                continue;
            }
        }
        total_ -= it->size;
        it = older_.erase(it);
    }
}

// A line of the set's own in the open file, when it fits.
void Daily::Notice(const std::string& line) {
    if (!line.empty() && (MaxSize <= 0 || Fits(static_cast<int64_t>(line.size())))) (void)Append(line);
}

void Daily::RemoveOld(const std::string& limit) {
    older_.clear();
    total_ = 0;
    nextPart_ = 1;
    const std::string today = day_;
    for (auto& path : FilesLocked()) {
        auto name = ParseName(fsx::Base(path), prefix_);
        if (!name) continue;  // the kept file
        // One that cannot be removed is counted: it is there.
        if (name->date < limit && (std::remove(path.c_str()) == 0 || errno == ENOENT)) continue;
        if (name->date == today) nextPart_ = std::max(nextPart_, name->part + 1);
        const int64_t size = detail::FileSize(path);
        total_ += size;
        // The write that follows keeps the set within its cap (Trim), the oldest going first.
        if (path != fdPath_) older_.push_back({std::move(path), size});
    }
}

std::vector<std::string> Daily::FilesLocked() const {
    std::vector<std::string> out;
    auto entries = fsx::ReadDir(dir_);
    if (!entries) return out;
    std::vector<std::pair<DailyName, std::string>> found;
    for (const auto& e : *entries) {
        if (e.name == prefix_ + "-kept.log") out.push_back(fsx::Join({dir_, e.name}));
        else if (auto n = ParseName(e.name, prefix_)) found.emplace_back(std::move(*n), e.name);
    }
    // By date, then the parts in the order written, the day's file last.
    auto key = [](const DailyName& n) { return std::pair{std::string_view(n.date), n.part == 0 ? INT_MAX : n.part}; };
    std::sort(found.begin(), found.end(), [&](const auto& a, const auto& b) { return key(a.first) < key(b.first); });
    for (const auto& [n, name] : found) out.push_back(fsx::Join({dir_, name}));
    return out;
}

std::vector<std::string> Daily::Files() {
    std::lock_guard lock(mu_);
    return FilesLocked();
}

Result<void> Daily::Close() {
    std::lock_guard lock(mu_);
    return detail::CloseFd(fd_, fdPath_);
}

}  // namespace kvirn::logging
