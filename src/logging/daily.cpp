#include "logging/daily.hpp"

#include <algorithm>
#include <climits>
#include <optional>
#include <cerrno>
#include <cstdio>
#include <ctime>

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

constexpr auto kRetryEvery = std::chrono::seconds(1);

}  // namespace

std::string LocalDate(std::chrono::system_clock::time_point t) { return DateText(LocalYmd(t)); }

Daily::Daily(std::string dir, std::string prefix, int keepDays, int64_t maxSize, Clock now)
    : MaxSize(maxSize), dir_(std::move(dir)), prefix_(std::move(prefix)), keepDays_(keepDays), now_(std::move(now)) {
    if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

Daily::~Daily() { (void)detail::CloseFd(fd_, fdPath_); }

std::shared_ptr<Daily> NewDaily(std::string dir, std::string prefix, int keepDays, int64_t maxSize, Clock now) {
    return std::make_shared<Daily>(std::move(dir), std::move(prefix), keepDays, maxSize, std::move(now));
}

Result<size_t> Daily::Write(std::string_view bytes) {
    std::lock_guard lock(mu_);
    const auto now = now_();
    if (fd_ < 0 || LocalDate(now) != day_) TRY(OpenDay(now));
    if (MaxSize > 0) {
        const int64_t n = static_cast<int64_t>(bytes.size());
        if (size_ > 0 && size_ + n > std::max<int64_t>(1, MaxSize / kDailyParts)) Rotate(now);
        Trim(n);
    }
    auto n = detail::WriteAll(fd_, bytes, fdPath_);
    if (n) size_ += static_cast<int64_t>(*n), total_ += static_cast<int64_t>(*n);
    return n;
}

Result<size_t> Daily::WriteWhole(std::string_view bytes) {
    auto n = Write(bytes);
    std::lock_guard lock(mu_);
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

Result<void> Daily::OpenDay(std::chrono::system_clock::time_point now) {
    const Ymd today = LocalYmd(now);
    const std::string date = DateText(today);
    // With a day's file still open, a folder that cannot be written leaves it in use.
    if (fd_ >= 0 && now < retryAt_) return {};
    const std::string path = fsx::Join({dir_, fmt::format("{}-{}.log", prefix_, date)});
    auto fd = [&]() -> Result<int> {
        TRY(fsx::MkdirAll(dir_, 0755));
        return detail::OpenAppend(path);
    }();
    if (!fd) {
        if (fd_ < 0) return Fail(fd.error());
        retryAt_ = now + kRetryEvery;
        Complain("Log file not opened: the open one is written on", fd.error(), now);
        return {};
    }
    (void)detail::CloseFd(fd_, fdPath_);
    fd_ = *fd;
    day_ = date;
    path_ = fdPath_ = path;
    complained_ = false;
    size_ = detail::FileSize(path);
    RemoveOld(DateText(MinusDays(today, keepDays_)));
    return {};
}

void Daily::Rotate(std::chrono::system_clock::time_point now) {
    if (now < retryAt_) return;
    if (fdPath_ == path_) {
        const std::string part = fmt::format("{}.{}", path_, nextPart_);
        if (::rename(path_.c_str(), part.c_str()) != 0) {
            retryAt_ = now + kRetryEvery;
            Complain("Log file not rotated: it is written on", SysError("rename", path_, errno), now);
            return;
        }
        fdPath_ = part;
        ++nextPart_;
    }
    auto fd = detail::OpenAppend(path_);
    if (!fd) {
        retryAt_ = now + kRetryEvery;
        Complain("Log file not rotated: its part is written on", fd.error(), now);
        return;
    }
    older_.push_back({fdPath_, size_});
    (void)detail::CloseFd(fd_, fdPath_);
    fd_ = *fd;
    fdPath_ = path_;
    size_ = 0;
    complained_ = false;
}

void Daily::Trim(int64_t bytes) {
    while (total_ + bytes > MaxSize && !older_.empty()) {
        if (std::remove(older_.front().path.c_str()) == 0 || errno == ENOENT) total_ -= older_.front().size;
        older_.erase(older_.begin());
    }
}

// Once until a rotation works: a line in the open file itself (the logger's own lines would
// come back here).
void Daily::Complain(std::string_view msg, const kvirn::Error& err, std::chrono::system_clock::time_point now) {
    if (complained_) return;
    complained_ = true;
    const Attr attrs[] = {{"path", fdPath_}, {"err", err}};
    auto n = detail::WriteAll(fd_, FormatRecord(Record{now, Level::Warn, msg, attrs}), fdPath_);
    if (n) size_ += static_cast<int64_t>(*n), total_ += static_cast<int64_t>(*n);
}

void Daily::RemoveOld(const std::string& limit) {
    older_.clear();
    total_ = 0;
    nextPart_ = 1;
    const std::string today = day_;
    for (auto& path : FilesLocked()) {
        auto name = ParseName(fsx::Base(path), prefix_);
        if (!name) continue;  // the kept file
        if (name->date < limit) {
            (void)std::remove(path.c_str());
            continue;
        }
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
