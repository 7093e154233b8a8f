// The texts of the A4 documents: journal texts, number patterns and the date-time pattern
// of one locale.
#include "agent/printing/printing.hpp"
#include "esdc/journal/formatter.hpp"
#include "esdc/journal/messages.hpp"
#include "esdc/journal/spec.hpp"
#include "model/date_pattern.hpp"
#include "model/template_values.hpp"

namespace kvirn::agent::printing {
namespace {

// Formatter and date pattern are parsed before construction, so these methods have no failure to
// report while a page is being rendered.
class texts final : public Texts {
public:
    texts(const esdc::journal::Messages* m, esdc::journal::Locale locale, esdc::journal::Formatter f,
          model::DatePattern dateTime)
        : m_(m), locale_(std::move(locale)), f_(std::move(f)), dateTime_(std::move(dateTime)) {}

    std::string Msg(std::string_view key) const override {
        // A missing catalogue, an unknown key and an empty text end the same way: the key itself
        // is shown, so a gap is visible on the page.
        std::string s = m_ ? m_->Get(locale_, key, "") : std::string();
        return s.empty() ? std::string(key) : s;
    }
    std::string Amount(const decimal::Decimal& d) const override { return f_.Amount(tmpl::Value(d)); }
    std::string Price(const decimal::Decimal& d) const override { return f_.Price(tmpl::Value(d)); }
    std::string Qty(const decimal::Decimal& d) const override { return f_.Qty(tmpl::Value(d)); }
    std::string DateTime(const model::CivilTime& t) const override { return dateTime_.Format(t); }

private:
    // Not owned. Whoever creates the object keeps the catalogue alive for as long as the texts are
    // used; null is allowed.
    const esdc::journal::Messages* m_;
    esdc::journal::Locale locale_;
    esdc::journal::Formatter f_;
    model::DatePattern dateTime_;
};

}  // namespace

Result<std::unique_ptr<Texts>> NewTexts(const config::Journal& journal, const esdc::journal::Messages* messages,
                                        esdc::journal::Locale locale) {
    // The locale is read here and moved into the object below, so this order matters.
    esdc::journal::Formatter f = TRY(esdc::journal::NewFormatter(esdc::journal::SpecOf(journal, locale)));
    // A malformed date-time pattern in the settings fails here, before any page is rendered.
    model::DatePattern dateTime = TRY(model::ParseDatePattern(journal.Format.DateTime));
    return std::make_unique<texts>(messages, std::move(locale), std::move(f), std::move(dateTime));
}

Result<std::unique_ptr<Texts>> Service::texts(const config::Config& c) const {
    // A4 documents use Serbian in Cyrillic script regardless of the settings, which supply just
    // the formats.
    return NewTexts(c.Journal, messages_.get(), {"sr", "RS", "Cyrl"});
}

}  // namespace kvirn::agent::printing
