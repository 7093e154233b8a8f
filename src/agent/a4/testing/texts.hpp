// Texts for tests: the built-in journal texts of Serbian Cyrillic with the default number
// and date patterns.
#pragma once

#include <string>
#include <string_view>

#include "agent/a4/a4.hpp"
#include "esdc/journal/formatter.hpp"
#include "esdc/journal/messages.hpp"

namespace kvirn::agent::a4::testing {

class JournalTexts final : public Texts {
public:
    // The locale is given twice, to the message lookup and to the formatter; both must name the
    // same one, or words and numbers would come from different locales.
    JournalTexts()
        : messages_(""),
          bound_(messages_.For(esdc::journal::Locale{"sr", "RS", "Cyrl"})),
          f_(MUST(esdc::journal::NewFormatter(
              {40, "#,##0.00", "#,##0.###", "#,##0.00", "dd.MM.yyyy. HH:mm:ss", {"sr", "RS", "Cyrl"}}))) {}

    std::string Amount(const Decimal& d) const override { return f_.Amount(d); }
    std::string DateTime(const model::CivilTime& t) const override {
        // Only the civil fields are passed on, down to the nanosecond.
        return f_.DateTime(model::LocalDateTime::Of(t.year, t.month, t.day, t.hour, t.minute, t.second, t.nanosecond));
    }
    std::string Msg(std::string_view key) const override {
        std::string s = bound_.Get(std::string(key));
        // A key whose text is empty comes back as the key itself, so it shows up in the output.
        return s.empty() ? std::string(key) : s;
    }
    std::string Price(const Decimal& d) const override { return f_.Price(d); }
    std::string Qty(const Decimal& d) const override { return f_.Qty(d); }

private:
    // Must stay declared before bound_, which is made from it: members are initialised in the
    // order of declaration.
    esdc::journal::Messages messages_;
    esdc::journal::Bound bound_;
    esdc::journal::Formatter f_;
};

}  // namespace kvirn::agent::a4::testing
