// The language of a journal rendering, written as a language tag such as "sr-Cyrl-RS".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kvirn::esdc::journal {

struct Locale {
    std::string Language;
    std::string Country;
    std::string Variant;

    // The non-empty parts joined by "-" in the order language, variant, country.
    std::string Tag() const;

    bool operator==(const Locale&) const = default;
};

// One to three parts of ASCII letters separated by "-": language, variant, country, in
// that order. The second value is false when the text is not such a tag.
std::pair<Locale, bool> ParseTag(std::string_view text);

// "sr-Cyrl-RS".
Locale DefaultLocale();

}  // namespace kvirn::esdc::journal
