// The journal texts: labels and headings of receipts and reports by language, built in for
// "sr-Cyrl-RS" and "sr-Latin-RS" and completed from the locale folder on first use.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "esdc/journal/locale.hpp"
#include "lib/tmpl/value.hpp"
#include "model/template_values.hpp"

namespace kvirn::esdc::journal {

class Bound;

// One per application. Loading happens once, on the first SupportedLanguages or Get, and
// never fails: a faulty file is skipped with a WARN record. Afterwards every call only reads.
class Messages {
public:
    // dir is the resolved locale folder; empty means none. Nothing is read yet.
    explicit Messages(std::string dir);
    Messages(const Messages&) = delete;
    Messages& operator=(const Messages&) = delete;

    // The tags that have texts, sorted in byte order.
    const std::vector<std::string>& SupportedLanguages() const;
    // The text of key in the bundle of the locale's tag, or def when either is missing.
    // There is no fall-back to another language.
    std::string Get(const Locale& locale, std::string_view key, std::string_view def) const;
    // The texts bound to one locale; the Bound refers to this object, which must outlive it.
    Bound For(const Locale& locale) const;
    // The most bytes and the most line breaks of any one text of the locale's tag.
    struct Extent {
        size_t Bytes = 0;
        size_t Breaks = 0;
    };
    Extent Longest(const Locale& locale) const;

private:
    using Bundle = std::map<std::string, std::string, std::less<>>;

    void load() const;
    void merge(const std::string& tag, std::string_view content, const std::string& file) const;

    std::string dir;
    mutable std::once_flag once;
    mutable std::map<std::string, Bundle, std::less<>> bundles;
    mutable std::vector<std::string> langs;
};

std::shared_ptr<Messages> NewMessages(std::string dir);

// The texts of one locale, as templates use them through msg. A Bound without Messages
// gives the empty text for every key.
class Bound {
public:
    Bound() = default;
    Bound(const Messages* m, Locale locale) : m_(m), locale_(std::move(locale)) {}

    const Locale& GetLocale() const { return locale_; }
    // The text of the key (any value, turned into text as templates print it); empty when
    // the key or the language is missing.
    std::string Get(const tmpl::Value& key) const;

private:
    const Messages* m_ = nullptr;
    Locale locale_;
};

}  // namespace kvirn::esdc::journal
