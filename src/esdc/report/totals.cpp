#include "esdc/report/totals.hpp"

#include <algorithm>

#include "lib/fsx/fsx.hpp"
#include "lib/text/text.hpp"

namespace kvirn::esdc::report {

namespace {
constexpr size_t kDuringLimit = 16384;

bool isCopy(const std::string& name) { return text::AsciiLower(name).ends_with(".json"); }
}  // namespace

Totals::Totals(std::shared_ptr<watch::Watcher> watcher, std::string top)
    : watcher_(std::move(watcher)), top_(std::move(top)) {}

void Totals::process() {
    if (state_ == State::Unknown || !folder_ || !watched_) return;
    auto changes = folder_->Changes();
    if (!changes) {
        if (state_ == State::Known) reset();
        else overflowed_ = true;
        return;
    }
    for (auto& c : *changes) {
        if (!isCopy(c.name)) continue;
        if (c.kind == watch::Change::Kind::MovedIn) {
            if (auto t = told_.find(c.name); t != told_.end()) {
                if (--t->second == 0) told_.erase(t);
                continue;
            }
        }
        if (state_ == State::Known) {
            // A copy removed that is not counted changes nothing (a closing removes its own).
            if (c.kind == watch::Change::Kind::Gone && !names_.contains(c.name)) continue;
            reset();
            return;
        }
        if (during_.size() >= kDuringLimit) {
            overflowed_ = true;
            std::vector<watch::Change>().swap(during_);
        }
        if (!overflowed_) during_.push_back(std::move(c));
    }
}

Result<void> Totals::Save(const std::string& name, const model::InvoiceComplete& copy,
                          const std::function<Result<void>()>& write) {
    std::shared_lock saving(saving_);
    {
        std::lock_guard lock(mu_);
        if (state_ != State::Unknown) ++told_[name];
    }
    auto written = write();
    std::lock_guard lock(mu_);
    if (!written) {
        if (auto t = told_.find(name); t != told_.end() && --t->second == 0) told_.erase(t);
        return written;
    }
    switch (state_) {
        case State::Unknown:
            break;
        case State::Reading:
            aside_.emplace_back(name, copy);
            break;
        case State::Known:
            // The same name again replaced a counted copy: only the copies can tell.
            if (!names_.insert(name).second) {
                reset();
                break;
            }
            sums_.Add(copy);
            break;
    }
    process();
    return written;
}

bool Totals::usable(const std::string& dir, const std::optional<model::TaxGroup>& group,
                    const std::vector<std::string>& skipped) {
    process();
    if (state_ != State::Known || !folder_ || folder_->Path() != fsx::Clean(dir) || !sums_.Exact(group)) return false;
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
    // No save between its telling and its counting: every save told so far has made its event.
    std::unique_lock saving(saving_);
    std::lock_guard lock(mu_);
    if (!folder_ || folder_->Path() != fsx::Clean(dir)) folder_ = watcher_->Watch(top_, dir);
    reset();
    // Watched before it is read, so nothing changed meanwhile goes unseen; what came before
    // is in the reading.
    watched_ = folder_->Arm();
    state_ = State::Reading;
}

bool Totals::Raced() {
    std::lock_guard lock(mu_);
    process();
    return state_ == State::Reading && watched_ && (overflowed_ || !during_.empty());
}

bool Totals::EndRead(Running read, const std::vector<std::string>& names) {
    std::unique_lock saving(saving_);
    std::lock_guard lock(mu_);
    if (state_ != State::Reading) return false;
    process();
    if (!watched_) {
        // Nothing tells whether it stays so: read again at the next report.
        reset();
        return true;
    }
    if (overflowed_ || !during_.empty()) {
        reset();
        return false;
    }
    std::unordered_set<std::string> seen(names.begin(), names.end());
    auto aside = std::move(aside_);
    aside_.clear();
    sums_ = std::move(read);
    names_ = std::move(seen);
    for (auto& [name, copy] : aside)
        if (names_.insert(name).second) sums_.Add(copy);
    state_ = State::Known;
    return true;
}

void Totals::Closed(const std::vector<std::string>& counted) {
    std::unique_lock saving(saving_);
    std::lock_guard lock(mu_);
    if (state_ != State::Reading) return;
    process();
    const std::unordered_set<std::string> gone(counted.begin(), counted.end());
    auto aside = std::move(aside_);
    auto during = std::move(during_);
    const bool lost = overflowed_ || !watched_;
    reset();
    if (lost) return;
    for (auto& [name, copy] : aside)
        if (!gone.contains(name) && names_.insert(name).second) sums_.Add(copy);
    // The closing's own removals are no change; anything else is.
    for (const auto& c : during) {
        if (c.kind == watch::Change::Kind::Gone && !names_.contains(c.name)) continue;
        reset();
        return;
    }
    state_ = State::Known;
}

void Totals::Invalidate() {
    std::lock_guard lock(mu_);
    reset();
}

bool Totals::Stale() {
    std::lock_guard lock(mu_);
    return state_ == State::Unknown && watched_;
}

void Totals::reset() {
    state_ = State::Unknown;
    sums_ = Running{};
    names_.clear();
    aside_.clear();
    told_.clear();
    during_.clear();
    overflowed_ = false;
}

}  // namespace kvirn::esdc::report
