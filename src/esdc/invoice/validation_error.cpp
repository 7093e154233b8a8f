/*
 * Builds a field-check failure and renders it as a response body, as one line of text and as a
 * general error that carries the value.
 */
#include "esdc/invoice/validation_error.hpp"

#include "lib/text/text.hpp"

namespace kvirn::esdc::invoice {

ValidationError ValidationError::Single(std::string message, std::optional<std::string> property, std::string_view code) {
    model::ModelError entry;
    entry.Property = std::move(property);
    entry.Errors = std::vector<std::string>{std::string(code)};
    return ValidationError{std::move(message), {std::move(entry)}};
}

model::ModelErrors ValidationError::Body() const {
    return model::ModelErrors{Message, Errors};
}

std::string ValidationError::Text() const {
    std::string out = Message + ": ";
    for (size_t i = 0; i < Errors.size(); ++i) {
        if (i > 0) out += ", ";
        // An absent property prints as nothing, giving "=[2805]", whereas Body passes it on as
        // absent.
        out += Errors[i].Property.value_or("");
        out += '=';
        // Missing codes are treated as an empty list.
        out += text::ListText(Errors[i].Errors.value_or(std::vector<std::string>{}));
    }
    return out;
}

kvirn::Error ValidationError::ToError() const {
    return kvirn::Error::WithPayload(Text(), *this);
}

}  // namespace kvirn::esdc::invoice
