#include "logging/daily.hpp"

#include <algorithm>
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

// prefix-????-??-??.log
bool IsDailyName(std::string_view name, std::string_view prefix) {
    std::string_view s = name;
    return Take(s, prefix) && Take(s, "-") && SkipChars(s, 4) && Take(s, "-") && SkipChars(s, 2) &&
           Take(s, "-") && SkipChars(s, 2) && s == ".log";
}

}  // namespace

std::string LocalDate(std::chrono::system_clock::time_point t) { return DateText(LocalYmd(t)); }

Daily::Daily(std::string dir, std::string prefix, int keepDays, int64_t maxSize, Clock now)
    : MaxSize(maxSize), dir_(std::move(dir)), prefix_(std::move(prefix)), keepDays_(keepDays), now_(std::move(now)) {
    if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

Daily::~Daily() { (void)detail::CloseFd(fd_, path_); }

std::shared_ptr<Daily> NewDaily(std::string dir, std::string prefix, int keepDays, int64_t maxSize, Clock now) {
    return std::make_shared<Daily>(std::move(dir), std::move(prefix), keepDays, maxSize, std::move(now));
}

Result<size_t> Daily::Write(std::string_view bytes) {
    std::lock_guard lock(mu_);
    auto now = now_();
    Ymd today = LocalYmd(now);
    std::string date = DateText(today);
    if (fd_ < 0 || date != day_) {
        std::string path = fsx::Join({dir_, fmt::format("{}-{}.log", prefix_, date)});
        (void)detail::CloseFd(fd_, path_);
        TRY(fsx::MkdirAll(dir_, 0755));
        fd_ = TRY(detail::OpenAppend(path));
        day_ = date;
        path_ = path;
        RemoveOld(DateText(MinusDays(today, keepDays_)), path);
    }
    if (MaxSize > 0) Fit(static_cast<int64_t>(bytes.size()));
    auto n = detail::WriteAll(fd_, bytes, path_);
    if (n) size_ += static_cast<int64_t>(*n), total_ += static_cast<int64_t>(*n);
    return n;
}

void Daily::Fit(int64_t bytes) {
    while (total_ + bytes > MaxSize && !older_.empty()) {
        if (std::remove(older_.front().path.c_str()) == 0 || errno == ENOENT) total_ -= older_.front().size;
        older_.erase(older_.begin());
    }
    if (size_ + bytes <= MaxSize) return;
    const int64_t keep = std::max<int64_t>(0, std::min(MaxSize / 2, MaxSize - bytes - 256));  // 256: the head line
    auto head = [this](int64_t dropped) {
        const Attr attrs[] = {{"bytes", dropped}};
        return FormatRecord(Record{now_(), Level::Warn, "Log file cut: its oldest records were removed", attrs});
    };
    auto cut = detail::KeepTail(path_, size_, keep, head);
    // Should the file not be cut, it is emptied: the cap holds either way.
    if (!cut && ::ftruncate(fd_, 0) == 0) cut = 0;
    if (!cut) return;
    total_ -= size_ - *cut;
    size_ = *cut;
}

void Daily::RemoveOld(const std::string& limit, const std::string& current) {
    std::vector<Kept> kept;
    int64_t total = 0;
    const size_t head = prefix_.size() + 1, tail = 4;  // "prefix-" and ".log"
    for (auto& path : FilesLocked()) {
        std::string name = fsx::Base(path);
        std::string date = name.substr(head, name.size() - head - tail);
        if (date < limit) {
            (void)std::remove(path.c_str());
            continue;
        }
        int64_t size = detail::FileSize(path);
        total += size;
        kept.push_back({std::move(path), size});
    }
    older_.clear();
    size_ = detail::FileSize(current);
    // The write that follows keeps the set within its cap (Fit), the oldest going first.
    for (auto& k : kept)
        if (k.path != current) older_.push_back(std::move(k));
    total_ = total;
}

std::vector<std::string> Daily::FilesLocked() const {
    std::vector<std::string> out;
    auto entries = fsx::ReadDir(dir_);
    if (!entries) return out;
    for (const auto& e : *entries)
        if (IsDailyName(e.name, prefix_)) out.push_back(fsx::Join({dir_, e.name}));
    return out;
}

std::vector<std::string> Daily::Files() {
    std::lock_guard lock(mu_);
    return FilesLocked();
}

Result<void> Daily::Close() {
    std::lock_guard lock(mu_);
    return detail::CloseFd(fd_, path_);
}

}  // namespace kvirn::logging
