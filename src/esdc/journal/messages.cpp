/*
 * Holds one bundle of texts per language tag and answers lookups from them. The first call that
 * needs texts runs load, which merges the built-in bundles and then the folder files, and finally
 * lists the tags. std::call_once guards that step: concurrent first callers wait until it is done,
 * and later calls read the maps without a lock. Bound carries a locale and passes template lookups
 * on to Messages::Get.
 */
#include "esdc/journal/messages.hpp"

#include <algorithm>

#include "lib/embed/embed.hpp"
#include "lib/fsx/fsx.hpp"
#include "lib/text/text.hpp"
#include "lib/yaml/yaml.hpp"
#include "logging/log.hpp"

KVIRN_EMBEDDED(journal_locale_sr_cyrl_rs)
KVIRN_EMBEDDED(journal_locale_sr_latin_rs)

namespace kvirn::esdc::journal {

namespace {
constexpr std::string_view kSuffix = ".yaml";
}

Messages::Messages(std::string dir) : dir(std::move(dir)) {}

std::shared_ptr<Messages> NewMessages(std::string dir) { return std::make_shared<Messages>(std::move(dir)); }

// Decodes the whole content before touching bundles, so a faulty file neither adds a language nor
// changes part of an existing one.
void Messages::merge(const std::string& tag, std::string_view content, const std::string& file) const {
    auto decoded = yaml::DecodeTextMap(content);
    if (!decoded) {
        logging::Warn("Couldn't read journal texts", {{"file", file}, {"err", decoded.error()}});
        return;
    }
    Bundle& bundle = bundles[tag];
    // Later content wins key by key; keys it does not name keep their earlier text.
    for (auto& [key, value] : *decoded) bundle.insert_or_assign(key, std::move(value));
}

// Runs just once, inside call_once. The built-in texts must go in first so that folder files can
// override them.
void Messages::load() const {
    merge("sr-Cyrl-RS", Embedded_journal_locale_sr_cyrl_rs(), "sr-Cyrl-RS.yaml");
    merge("sr-Latin-RS", Embedded_journal_locale_sr_latin_rs(), "sr-Latin-RS.yaml");
    if (!dir.empty()) {
        // A folder that cannot be listed counts as empty.
        auto entries = fsx::ReadDir(dir);
        if (entries) {
            for (const auto& e : *entries) {
                // The suffix is compared with its case, and folders and other names are passed
                // over without a record.
                if (e.dir || !text::HasSuffix(e.name, kSuffix)) continue;
                const std::string path = fsx::Join({dir, e.name});
                const std::string tag = e.name.substr(0, e.name.size() - kSuffix.size());
                if (!ParseTag(tag).second) {
                    logging::Warn("Journal texts file is not named after a language tag (sr-Cyrl-RS.yaml)",
                                  {{"file", path}});
                    continue;
                }
                auto content = fsx::ReadFile(path);
                if (!content) {
                    logging::Warn("Couldn't read journal texts", {{"file", path}, {"err", content.error()}});
                    continue;
                }
                merge(tag, *content, path);
            }
        }
    }
    langs.clear();
    for (const auto& [tag, _] : bundles) langs.push_back(tag);  // std::map keeps byte order
}

const std::vector<std::string>& Messages::SupportedLanguages() const {
    // The returned reference stays valid and unchanged, since langs is written only during load.
    std::call_once(once, [this] { load(); });
    return langs;
}

std::string Messages::Get(const Locale& locale, std::string_view key, std::string_view def) const {
    std::call_once(once, [this] { load(); });
    // The tag must match exactly, so "en-US" does not find the bundle "en".
    auto b = bundles.find(locale.Tag());
    if (b == bundles.end()) return std::string(def);
    auto t = b->second.find(key);
    if (t == b->second.end()) return std::string(def);
    return t->second;
}

Bound Messages::For(const Locale& locale) const { return Bound(this, locale); }

Messages::Extent Messages::Longest(const Locale& locale) const {
    std::call_once(once, [this] { load(); });
    Extent e;
    auto b = bundles.find(locale.Tag());
    if (b == bundles.end()) return e;
    // The two maxima are taken separately and may come from different texts.
    for (const auto& [_, text] : b->second) {
        e.Bytes = std::max(e.Bytes, text.size());
        e.Breaks = std::max(e.Breaks, static_cast<size_t>(std::count(text.begin(), text.end(), '\n')));
    }
    return e;
}

std::string Bound::Get(const tmpl::Value& key) const {
    if (!m_) return {};
    return m_->Get(locale_, tmpl::ToText(key), "");
}

}  // namespace kvirn::esdc::journal
