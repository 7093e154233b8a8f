// What a point-of-sale program sends to the POS service: the invoice request with its
// journal options, and the body of a text to print.
#pragma once

#include <optional>
#include <string>

#include "esdc/journal/views.hpp"
#include "lib/json/json.hpp"
#include "model/records.hpp"

namespace kvirn::agent {

// The E-SDC invoice request with its keys at the top level, plus "journalOptions".
struct InvoiceRequest : model::InvoiceRequestDTO {
    std::optional<esdc::journal::JournalOptions> JournalOptions;

    static const json::RecordTable& JsonTable();
};

// The body of a print-text call; absent or null "value": nothing to print.
struct Text {
    std::optional<std::string> Value;

    static const json::RecordTable& JsonTable();
};

}  // namespace kvirn::agent
