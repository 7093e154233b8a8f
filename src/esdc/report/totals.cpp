#include "esdc/report/totals.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>

#include "lib/text/text.hpp"

namespace kvirn::esdc::report {

namespace {
constexpr uint32_t kEvents = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF |
                             IN_MOVE_SELF | IN_ONLYDIR;
}

Totals::Totals() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

Totals::~Totals() {
    if (fd_ >= 0) ::close(fd_);
}

void Totals::drain() {
    if (fd_ < 0 || wd_ < 0) {
        reset();  // unwatched: only the copies can tell
        return;
    }
    alignas(inotify_event) char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) return;
        for (ssize_t off = 0; off < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            if (ev->mask & IN_Q_OVERFLOW) {
                reset();
                continue;
            }
            if (ev->wd != wd_) continue;
            if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
                // Watched again on its path by the next reading.
                if (!(ev->mask & IN_IGNORED)) (void)::inotify_rm_watch(fd_, wd_);
                wd_ = -1;
                reset();
                continue;
            }
            if ((ev->mask & IN_ISDIR) || ev->len == 0) continue;
            const std::string name(ev->name);
            if (!text::AsciiLower(name).ends_with(".json") || state_ != State::Known) continue;
            if (ev->mask & (IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO)) {
                auto t = told_.find(name);
                if (t != told_.end() && --t->second >= 0) {
                    if (t->second == 0) told_.erase(t);
                    continue;
                }
                reset();
            } else if (names_.contains(name)) {
                reset();
            }
        }
    }
}

void Totals::Add(const std::string& name, const model::InvoiceComplete& copy) {
    std::lock_guard lock(mu_);
    switch (state_) {
        case State::Unknown:
            return;
        case State::Reading:
            ++told_[name];
            aside_.emplace_back(name, copy);
            return;
        case State::Known:
            // The same name again replaced a counted copy: only the copies can tell.
            if (!names_.insert(name).second) {
                reset();
                return;
            }
            ++told_[name];
            sums_.Add(copy);
            return;
    }
}

bool Totals::usable(const std::string& dir, const std::optional<model::TaxGroup>& group,
                    const std::vector<std::string>& skipped) {
    drain();
    if (dir != dir_ || state_ != State::Known || !sums_.Exact(group)) return false;
    return std::none_of(skipped.begin(), skipped.end(), [&](const std::string& n) { return names_.contains(n); });
}

std::optional<Running> Totals::Sums(const std::string& dir, const std::optional<model::TaxGroup>& group,
                                    const std::vector<std::string>& skipped) {
    std::lock_guard lock(mu_);
    if (!usable(dir, group, skipped)) return std::nullopt;
    return sums_;
}

std::optional<std::pair<Running, std::vector<std::string>>> Totals::Take(const std::string& dir,
                                                                         const std::optional<model::TaxGroup>& group,
                                                                         const std::vector<std::string>& skipped) {
    std::lock_guard lock(mu_);
    if (!usable(dir, group, skipped)) return std::nullopt;
    // In name order, as a listing gives them, so they are removed about in the order they
    // were made rather than in hash order.
    std::vector<std::string> names(names_.begin(), names_.end());
    std::sort(names.begin(), names.end());
    std::pair<Running, std::vector<std::string>> out{std::exchange(sums_, Running{}), std::move(names)};
    names_.clear();
    return out;
}

void Totals::BeginRead(const std::string& dir) {
    std::lock_guard lock(mu_);
    if (fd_ >= 0 && wd_ >= 0 && dir != dir_) (void)::inotify_rm_watch(fd_, wd_);
    dir_ = dir;
    if (fd_ >= 0) {
        // Watched before it is read, so nothing saved meanwhile goes unseen; what came before
        // is in the reading.
        wd_ = ::inotify_add_watch(fd_, dir.c_str(), kEvents);
        alignas(inotify_event) char buf[16384];
        while (::read(fd_, buf, sizeof buf) > 0) {
        }
    }
    reset();
    state_ = State::Reading;
}

void Totals::EndRead(Running read, const std::vector<std::string>& names, bool closed) {
    std::lock_guard lock(mu_);
    if (state_ != State::Reading) return;
    std::unordered_set<std::string> seen(names.begin(), names.end());
    auto aside = std::move(aside_);
    aside_.clear();
    if (closed) {
        sums_ = Running{};
        names_.clear();
    } else {
        sums_ = std::move(read);
        names_ = seen;
    }
    for (auto& [name, copy] : aside) {
        if (seen.contains(name)) continue;
        if (names_.insert(name).second) sums_.Add(copy);
    }
    state_ = State::Known;
}

void Totals::Invalidate() {
    std::lock_guard lock(mu_);
    reset();
}

bool Totals::Unknown() {
    std::lock_guard lock(mu_);
    return state_ == State::Unknown;
}

void Totals::reset() {
    state_ = State::Unknown;
    sums_ = Running{};
    names_.clear();
    aside_.clear();
    told_.clear();
}

}  // namespace kvirn::esdc::report
