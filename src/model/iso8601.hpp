// The ISO-8601 scanner shared by the readers of the fiscal time types.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "model/fiscal_time.hpp"

namespace kvirn::model {

enum class ScanForm : uint8_t {
    Date,           // the date alone
    DateTimeT,      // date, 'T' or 't', time
    DateTimeBlank,  // date, one blank, time
};

struct Scanned {
    TimeValue fields;  // as written, counted as UTC
    bool hasOffset = false;
    int64_t offset = 0;  // seconds east of UTC, as written (no range test)
};

// The whole text in the given form, or nullopt.
std::optional<Scanned> ScanISO8601(std::string_view text, ScanForm form);

}  // namespace kvirn::model
