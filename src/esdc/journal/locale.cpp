/*
 * Converts between a locale and its tag text, where the tag order (language, variant, country)
 * differs from the field order of Locale.
 */
#include "esdc/journal/locale.hpp"

#include <vector>

namespace kvirn::esdc::journal {

std::string Locale::Tag() const {
    std::string out;
    for (const std::string* part : {&Language, &Variant, &Country}) {
        if (part->empty()) continue;
        if (!out.empty()) out += '-';
        out += *part;
    }
    return out;
}

std::pair<Locale, bool> ParseTag(std::string_view text) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    // Runs one step past the end so that the end of the text closes the last part just as "-"
    // does; this also rejects "" and "sr-" as having an empty part.
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '-') {
            char c = text[i];
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return {Locale{}, false};
            continue;
        }
        if (i == start) return {Locale{}, false};  // empty part
        parts.push_back(text.substr(start, i - start));
        if (parts.size() > 3) return {Locale{}, false};
        start = i + 1;
    }
    Locale l;
    l.Language = std::string(parts[0]);
    if (parts.size() > 1) l.Variant = std::string(parts[1]);
    if (parts.size() > 2) l.Country = std::string(parts[2]);
    return {std::move(l), true};
}

// Initialised in field order: language, country, variant.
Locale DefaultLocale() { return Locale{"sr", "RS", "Cyrl"}; }

}  // namespace kvirn::esdc::journal
