/*
 * Keeps the sums and names of the copies in one folder in step with its files, moving between
 * Unknown, Reading and Known. Save writes and counts a copy, while process compares the folder's
 * events with the saves told and drops the totals on one it cannot account for. BeginRead opens a
 * reading that EndRead or Closed concludes; Restore and Keep carry the totals over a restart.
 * Where both locks are needed, saving_ is taken before mu_, and only Save lets go of mu_ in
 * between, during the write.
 */
#include "esdc/report/totals.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "lib/fsx/fsx.hpp"
#include "lib/text/text.hpp"

namespace kvirn::esdc::report {

namespace {
// Bounds the memory a reading can use for untold changes.
constexpr size_t kDuringLimit = 16384;

bool isCopy(const std::string& name) { return text::AsciiLower(name).ends_with(".json"); }

}  // namespace

const json::RecordTable& Kept::JsonTable() {
    using R = Kept;
    static const json::FieldDesc f[] = {
        json::Field<R, &R::Version>("version"),
        json::Field<R, &R::Sums>("sums"),
        json::Field<R, &R::Copies>("copies"),
        json::Field<R, &R::Folder>("folder"),
        json::Field<R, &R::Modified>("modified"),
        json::Field<R, &R::Changed>("changed"),
    };
    static const json::RecordTable t{"report.Kept", f};
    return t;
}

Totals::Totals(std::shared_ptr<watch::Watcher> watcher, std::string top)
    : watcher_(std::move(watcher)), top_(std::move(top)) {}

void Totals::process() {
    // While Unknown, events are left alone: the next BeginRead or Restore arms the folder anew.
    if (state_ == State::Unknown || !folder_ || !watched_) return;
    auto changes = folder_->Changes();
    // No list means that events were lost. Known totals can then no longer be vouched for, and a
    // reading counts as raced.
    if (!changes) {
        if (state_ == State::Known) reset();
        else overflowed_ = true;
        return;
    }
    for (auto& c : *changes) {
        if (!isCopy(c.name)) continue;
        // A told save shows up as its file moved into place; each such event uses up one
        // expectation, and one beyond them is a change from elsewhere.
        if (c.kind == watch::Change::Kind::MovedIn) {
            if (auto t = told_.find(c.name); t != told_.end()) {
                if (--t->second == 0) told_.erase(t);
                continue;
            }
        }
        if (state_ == State::Known) {
            // A copy removed that is not counted changes nothing (a closing removes its own).
            if (c.kind == watch::Change::Kind::Gone && !names_.Contains(c.name)) continue;
            reset();
            return;
        }
        // With 16384 changes held, the next one empties the list and sets the flag; from then on
        // the flag alone says that the reading raced.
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
        // Told before the write, because another thread may process the file's event before this
        // one has mu_ again. It is a count, since one name can be saved more than once before its
        // events arrive.
        if (state_ != State::Unknown) ++told_[name];
    }
    auto written = write();
    std::lock_guard lock(mu_);
    if (!written) {
        // No event is expected from a failed write. The entry may be gone already if a reset came
        // in between.
        if (auto t = told_.find(name); t != told_.end() && --t->second == 0) told_.erase(t);
        return written;
    }
    // The state may have fallen to Unknown during the write, but no reading can have begun or
    // ended, as those need saving_ alone.
    switch (state_) {
        case State::Unknown:
            break;
        case State::Reading:
            aside_.emplace_back(name, copy);
            break;
        case State::Known:
            // The same name again replaced a counted copy: only the copies can tell.
            if (!names_.Insert(name)) {
                reset();
                break;
            }
            sums_.Add(copy);
            break;
    }
    process();
    return written;
}

bool Totals::usable(const std::string& dir, const std::optional<model::TaxGroup>& group, const Names& skipped) {
    // Pending events first, since they may turn Known into Unknown.
    process();
    if (state_ != State::Known || !folder_ || folder_->Path() != fsx::Clean(dir) || !sums_.Exact(group)) return false;
    return !skipped.Overlaps(names_);
}

std::optional<Running> Totals::Sums(const std::string& dir, const std::optional<model::TaxGroup>& group,
                                    const Names& skipped) {
    std::lock_guard lock(mu_);
    if (!usable(dir, group, skipped)) return std::nullopt;
    return sums_;
}

std::optional<std::pair<Running, Names>> Totals::Take(const std::string& dir,
                                                      const std::optional<model::TaxGroup>& group,
                                                      const Names& skipped) {
    std::lock_guard lock(mu_);
    if (!usable(dir, group, skipped)) return std::nullopt;
    // The state stays Known with nothing counted: later saves add to fresh sums, and process
    // ignores the removal of the copies taken because their names are no longer held.
    return std::pair<Running, Names>{std::exchange(sums_, Running{}), std::exchange(names_, Names{})};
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
    // An unwatched folder never counts as raced, as nothing can be told about it.
    return state_ == State::Reading && watched_ && (overflowed_ || !during_.empty());
}

bool Totals::EndRead(Running read, Names names) {
    std::unique_lock saving(saving_);
    std::lock_guard lock(mu_);
    // The reading was given up meanwhile, for instance by Invalidate.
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
    auto aside = std::move(aside_);
    aside_.clear();
    sums_ = std::move(read);
    names_ = std::move(names);
    // A copy saved during the reading may have been read as well: with A and B read, and B and C
    // aside, only C is added.
    for (auto& [name, copy] : aside)
        if (names_.Insert(name)) sums_.Add(copy);
    state_ = State::Known;
    return true;
}

void Totals::Closed(const Names& gone) {
    std::unique_lock saving(saving_);
    std::lock_guard lock(mu_);
    if (state_ != State::Reading) return;
    process();
    // Taken out before reset, which clears both lists and the flags behind lost.
    auto aside = std::move(aside_);
    auto during = std::move(during_);
    const bool lost = overflowed_ || !watched_;
    reset();
    if (lost) return;
    // If the closing removed A and B while B and C were saved, only C is counted; the removals of
    // A and B then pass below, while one of C leaves the totals unknown.
    for (auto& [name, copy] : aside)
        if (!gone.Contains(name) && names_.Insert(name)) sums_.Add(copy);
    // The closing's own removals are no change; anything else is.
    for (const auto& c : during) {
        if (c.kind == watch::Change::Kind::Gone && !names_.Contains(c.name)) continue;
        reset();
        return;
    }
    state_ = State::Known;
}

bool Totals::Restore(const std::string& dir, const Kept& kept, int64_t written) {
    std::unique_lock saving(saving_);
    std::lock_guard lock(mu_);
    if (!folder_ || folder_->Path() != fsx::Clean(dir)) folder_ = watcher_->Watch(top_, dir);
    // Done before the checks, so a refusal leaves the totals Unknown with the folder already
    // watched.
    reset();
    // Watched first: a change from here on is an event, one before moved the folder's times.
    watched_ = folder_->Arm();
    struct stat st {};
    if (!watched_ || kept.Version != Kept::kVersion || ::stat(folder_->Path().c_str(), &st) != 0) return false;
    if (folder_->TakenFlat() != kept.Folder || !fsx::TimesStand(kept.Modified, kept.Changed, st, written)) return false;
    Running sums;
    Names names;
    // Copies of other pairs are named but not summed: never more sums than names.
    if (!Running::Load(kept.Sums, sums) || !Names::Load(kept.Copies, names) ||
        sums.Count() > static_cast<int64_t>(names.Size()))
        return false;
    sums_ = std::move(sums);
    names_ = std::move(names);
    state_ = State::Known;
    return true;
}

std::optional<Kept> Totals::Keep(const std::string& dir) {
    // Held alone so that no save is halfway, its file in the folder but its copy not yet counted.
    std::unique_lock saving(saving_);
    std::lock_guard lock(mu_);
    // The mark first: a change after it moves the times past it, one before it is an event
    // applied here.
    struct stat st {};
    if (::stat(fsx::Clean(dir).c_str(), &st) != 0) return std::nullopt;
    process();
    if (state_ != State::Known || !folder_ || folder_->Path() != fsx::Clean(dir) || !watched_) return std::nullopt;
    Kept k;
    k.Version = Kept::kVersion;
    k.Sums = sums_.Store();
    k.Copies = names_.Store();
    k.Folder = folder_->TakenFlat();
    k.Modified = fsx::Nanos(st.st_mtim);
    k.Changed = fsx::Nanos(st.st_ctim);
    return k;
}

void Totals::Invalidate() {
    std::lock_guard lock(mu_);
    reset();
}

bool Totals::Stale() {
    std::lock_guard lock(mu_);
    // True from the start as well, as watched_ is set before the first attempt to watch.
    return state_ == State::Unknown && watched_;
}

// Leaves folder_ and watched_ alone: they describe the watch, which outlives the totals, and Stale
// relies on them.
void Totals::reset() {
    state_ = State::Unknown;
    sums_ = Running{};
    names_.Clear();
    aside_.clear();
    told_.clear();
    during_.clear();
    overflowed_ = false;
}

}  // namespace kvirn::esdc::report
