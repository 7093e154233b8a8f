/*
 * Holds a set of file names compactly, folding names that share one prefix into runs of
 * consecutive counters and keeping the rest as strings. The first name that splits into prefix and
 * counter fixes the prefix for the whole set. Insert keeps the runs disjoint and never touching,
 * which Contains and Overlaps rely on to look at few runs. Store flattens the set for JSON, and
 * Load rebuilds it only if the same rules hold.
 */
#include "esdc/report/names.hpp"

#include <optional>
#include <utility>

namespace kvirn::esdc::report {

namespace {

constexpr std::string_view kExt = ".json";

struct Split {
    std::string_view prefix;
    int64_t counter;
};

// "PREFIX<counter>.json" with a prefix ending in '-' and a counter without leading zeros.
std::optional<Split> split(std::string_view name) {
    if (!name.ends_with(kExt)) return std::nullopt;
    const std::string_view stem = name.substr(0, name.size() - kExt.size());
    const size_t dash = stem.rfind('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view digits = stem.substr(dash + 1);
    // Eighteen digits stay below 10^18, so neither the sum below nor a later counter + 1 can
    // overflow. A leading zero is refused because a run rebuilds names from the number:
    // "A-007.json" would come back as "A-7.json".
    if (digits.empty() || digits.size() > 18 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
    int64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    // "AB-12-345.json" gives "AB-12-" and 345. The prefix is a view into the caller's name and
    // lives no longer than it.
    return Split{stem.substr(0, dash + 1), n};
}

}  // namespace

bool Names::Insert(std::string_view name) {
    auto s = split(name);
    if (s && prefix_.empty()) prefix_ = std::string(s->prefix);
    if (!s || s->prefix != prefix_) {
        if (!others_.emplace(name).second) return false;
        ++size_;
        return true;
    }
    const int64_t c = s->counter;
    auto next = runs_.upper_bound(c);  // the first run starting after c
    if (next != runs_.begin()) {
        auto prev = std::prev(next);
        if (prev->second >= c) return false;
        if (prev->second == c - 1) {
            prev->second = c;
            // The new counter may close a gap: with runs 3-5 and 7-9, adding 6 extends the first
            // to 6, then joins both into 3-9.
            if (next != runs_.end() && next->first == c + 1) {
                prev->second = next->second;
                runs_.erase(next);
            }
            ++size_;
            return true;
        }
    }
    // Runs are keyed by their first counter, so growing one downwards means replacing it: 6 added
    // to 7-9 gives 6-9.
    if (next != runs_.end() && next->first == c + 1) {
        const int64_t to = next->second;
        runs_.erase(next);
        runs_.emplace(c, to);
    } else {
        runs_.emplace(c, c);
    }
    ++size_;
    return true;
}

bool Names::Contains(std::string_view name) const {
    auto s = split(name);
    if (!s || s->prefix != prefix_) return others_.contains(name);
    auto next = runs_.upper_bound(s->counter);
    return next != runs_.begin() && std::prev(next)->second >= s->counter;
}

bool Names::Overlaps(const Names& other) const {
    const Names& small = other.size_ < size_ ? other : *this;
    const Names& large = &small == this ? other : *this;
    bool found = false;
    if (small.prefix_ == large.prefix_) {
        // Runs against runs, both in order.
        auto a = small.runs_.begin(), b = large.runs_.begin();
        while (!found && a != small.runs_.end() && b != large.runs_.end()) {
            // The run that ends first cannot meet any later run of the other set, so it is passed
            // over: 1-4 against 6-8 moves a on.
            if (a->second < b->first) ++a;
            else if (b->second < a->first) ++b;
            else found = true;
        }
        for (const auto& n : small.others_)
            if (!found && large.Contains(n)) found = true;
        return found;
    }
    // With different prefixes, a name in one set's runs can sit among the other's single names, so
    // the smaller set is spelled out name by name.
    small.Each([&](const std::string& n) { found = found || large.Contains(n); });
    return found;
}

void Names::Merge(const Names& other) {
    other.Each([&](const std::string& n) { Insert(n); });
}

std::vector<std::string> Names::List() const {
    std::vector<std::string> out;
    out.reserve(size_);
    Each([&](std::string n) { out.push_back(std::move(n)); });
    return out;
}

const json::RecordTable& Names::Stored::JsonTable() {
    using R = Stored;
    static const json::FieldDesc f[] = {
        json::Field<R, &R::Prefix>("prefix"),
        json::Field<R, &R::Runs>("runs"),
        json::Field<R, &R::Others>("copies"),
    };
    static const json::RecordTable t{"report.Names", f};
    return t;
}

Names::Stored Names::Store() const {
    Stored s;
    s.Prefix = prefix_;
    // Runs 1-4 and 7-7 are stored flat as 1, 4, 7, 7.
    for (const auto& [from, to] : runs_) s.Runs.insert(s.Runs.end(), {from, to});
    s.Others.assign(others_.begin(), others_.end());
    return s;
}

bool Names::Load(const Stored& s, Names& out) {
    out = Names{};
    Names n;
    if (s.Prefix.empty() && s.Runs.empty()) {
        // Names listed one by one (as older records keep them).
        for (const auto& o : s.Others) n.Insert(o);
        out = std::move(n);
        return true;
    }
    if (s.Runs.size() % 2 != 0) return false;
    n.prefix_ = s.Prefix;
    // Starts at -2 so that a first run from 0 passes the test against last + 1. After 1-4, a run
    // from 5 is refused, since Insert would have joined them.
    int64_t last = -2;
    for (size_t i = 0; i < s.Runs.size(); i += 2) {
        const int64_t from = s.Runs[i], to = s.Runs[i + 1];
        // In order, apart, and the prefix one that names take.
        if (from < 0 || to < from || from <= last + 1 || !split(s.Prefix + std::to_string(from) + ".json")) return false;
        n.runs_.emplace(from, to);
        n.size_ += static_cast<size_t>(to - from + 1);
        last = to;
    }
    for (const auto& o : s.Others)
        if (n.others_.emplace(o).second) ++n.size_;
    // A name of the prefix's form belongs to the runs.
    for (const auto& o : n.others_)
        if (auto sp = split(o); sp && sp->prefix == n.prefix_) return false;
    out = std::move(n);
    return true;
}

}  // namespace kvirn::esdc::report
