// What a card's folder proves of its counters beyond the files a clean-up removes: how far a
// proof of audit has covered them, and how far the store's check has found each one whole,
// made it whole or told it missing. Kept in the card's root, where no clean-up reaches.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "esdc/store/store.hpp"
#include "lib/error/error.hpp"
#include "lib/json/json.hpp"

namespace kvirn::esdc::store {

inline constexpr std::string_view kMarksFile = "counters.json";

// The counters From to To, both included.
struct Range {
    int64_t From = 0;
    int64_t To = 0;

    static const json::RecordTable& JsonTable();
};

struct Marks {
    int64_t Audited = 0;      // every counter up to it is covered by a proof of audit
    int64_t Checked = 0;      // every counter up to it was found whole, made whole or told
    std::vector<Range> Told;  // told missing (the latest ranges)

    bool IsTold(int64_t counter) const;
    static const json::RecordTable& JsonTable();
};

// The card's marks; none (zeros) when the file is missing or unreadable.
Marks ReadMarks(const Store& in);
// Changes the marks under one lock for the process, then writes them when they changed. The
// marks only move forward: a lower Audited or Checked is not written.
Result<void> UpdateMarks(const Store& in, const std::function<void(Marks&)>& change);
// Raises the audited mark to through.
Result<void> MarkAudited(const Store& in, int64_t through);

}  // namespace kvirn::esdc::store
