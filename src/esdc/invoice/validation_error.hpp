// The failure of an invoice request's field checks: a message and, per property, the
// four-digit codes; the API answers it with 400 and its ModelErrors body.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.hpp"
#include "model/records.hpp"

namespace kvirn::esdc::invoice {

struct ValidationError {
    std::string Message;
    std::vector<model::ModelError> Errors;

    // One entry: a property (absent for the request as a whole) and a single code.
    static ValidationError Single(std::string message, std::optional<std::string> property, std::string_view code);

    // The body sent with status 400.
    model::ModelErrors Body() const;
    // The message, ": " and the entries "property=[code code]" joined with ", ".
    std::string Text() const;
    // An error carrying this value as its payload.
    kvirn::Error ToError() const;
};

}  // namespace kvirn::esdc::invoice
