// The fiscal error: a four-digit TaxCore status code (and the card's status word)
// carried through an ordinary error chain.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "lib/error/error.hpp"

namespace kvirn::sdcerr {

// The payload of a fiscal error node. Its cause is the node's cause in the chain.
struct Error {
    std::string Code;  // empty: the error only adds context to its cause
    std::string Msg;
    int SW = 0;        // status word of a card's refusal, 0 when none
};

// "Msg [Code]: cause", without brackets for an empty code.
// Codes come from the catalogue (sdcerr/catalogue.hpp).
kvirn::Error New(std::string_view code, std::string msg);
kvirn::Error Wrap(std::string_view code, std::string msg, kvirn::Error cause);
// A card's refusal: the fiscal error with the card's status word.
kvirn::Error WithSW(std::string_view code, std::string msg, int sw, kvirn::Error cause = {});

template <class... A>
kvirn::Error Newf(std::string_view code, fmt::format_string<A...> f, A&&... args) {
    return New(code, fmt::format(f, std::forward<A>(args)...));
}

// The outermost non-empty code along the chain; empty when none.
std::string Code(const kvirn::Error& err);
// The status word of the first fiscal error along the chain; 0 when none.
int SW(const kvirn::Error& err);

}  // namespace kvirn::sdcerr
