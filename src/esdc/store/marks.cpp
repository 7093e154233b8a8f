/*
 * Keeps the counter marks, two numbers and a list of ranges, in one file of the store. Reads fall
 * back to default marks on failure, and updates run read, change, tidy and write under one mutex,
 * so concurrent updates in this process cannot lose each other's changes.
 */
#include "esdc/store/marks.hpp"

#include <algorithm>
#include <mutex>

#include "logging/log.hpp"

namespace kvirn::esdc::store {

namespace {
std::mutex marksMu;  // the marks of every card: read, changed and written as one
constexpr size_t kToldRanges = 64;
}  // namespace

const json::RecordTable& Range::JsonTable() {
    using R = Range;
    static const json::FieldDesc f[] = {
        json::Field<R, &R::From>("from"),
        json::Field<R, &R::To>("to"),
    };
    static const json::RecordTable t{"store.Range", f};
    return t;
}

const json::RecordTable& Marks::JsonTable() {
    using R = Marks;
    static const json::FieldDesc f[] = {
        json::Field<R, &R::Audited>("audited"),
        json::Field<R, &R::Checked>("checked"),
        json::Field<R, &R::Told>("told"),
    };
    static const json::RecordTable t{"store.Marks", f};
    return t;
}

// Both ends of a range belong to it.
bool Marks::IsTold(int64_t counter) const {
    return std::any_of(Told.begin(), Told.end(), [&](const Range& r) { return counter >= r.From && counter <= r.To; });
}

Marks ReadMarks(const Store& in) {
    Marks m;
    if (auto r = in.Retrieve(nullptr, kMarksFile, m); !r) {
        if (!IsNotExist(r.error())) logging::Warn("Counter marks unreadable", {{"err", r.error()}});
        // Fresh marks are returned, so nothing half read reaches the caller.
        return Marks{};
    }
    m.Audited = std::max<int64_t>(m.Audited, 0);
    m.Checked = std::max<int64_t>(m.Checked, 0);
    return m;
}

Result<void> UpdateMarks(const Store& in, const std::function<void(Marks&)>& change) {
    // Held while change runs, so change must not call UpdateMarks or MarkAudited itself.
    std::lock_guard lock(marksMu);
    const Marks was = ReadMarks(in);
    Marks m = was;
    change(m);
    // Neither mark can go back, whatever change does.
    m.Audited = std::max(m.Audited, was.Audited);
    m.Checked = std::max(m.Checked, was.Checked);
    std::erase_if(m.Told, [](const Range& r) { return r.From <= 0 || r.From > r.To; });
    // Merging below compares only with the last range and so needs ascending order.
    std::sort(m.Told.begin(), m.Told.end(), [](const Range& a, const Range& b) { return a.From < b.From; });
    std::vector<Range> merged;
    for (const auto& r : m.Told) {
        // Adjacent ranges join as well as overlapping ones: 1-3 and 4-6 become 1-6.
        if (!merged.empty() && r.From <= merged.back().To + 1) merged.back().To = std::max(merged.back().To, r.To);
        else merged.push_back(r);
    }
    // The latest ranges are kept; a log line told each one.
    if (merged.size() > kToldRanges) merged.erase(merged.begin(), merged.end() - kToldRanges);
    m.Told = std::move(merged);
    auto same = [](const Range& a, const Range& b) { return a.From == b.From && a.To == b.To; };
    // Unchanged marks cost no write.
    if (m.Audited == was.Audited && m.Checked == was.Checked &&
        std::equal(m.Told.begin(), m.Told.end(), was.Told.begin(), was.Told.end(), same))
        return {};
    return in.Persist(nullptr, kMarksFile, m);
}

Result<void> MarkAudited(const Store& in, int64_t through) {
    return UpdateMarks(in, [through](Marks& m) { m.Audited = std::max(m.Audited, through); });
}

}  // namespace kvirn::esdc::store
