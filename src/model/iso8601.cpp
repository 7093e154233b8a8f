/*
 * Reads a date or date-time from left to right through one Cursor and returns nullopt at the first
 * piece that does not fit. Text left over after the last part fails too. An offset is reported
 * beside the fields, not applied to them.
 */
#include "model/iso8601.hpp"

#include "model/cursor.hpp"

namespace kvirn::model {

std::optional<Scanned> ScanISO8601(std::string_view text, ScanForm form) {
    Cursor c(text);
    int64_t year, month, day, hour = 0, minute = 0, second = 0, nsec = 0;

    bool negative = false, signed_ = c.Eat('+');
    if (!signed_ && c.Eat('-')) negative = signed_ = true;
    const int yearDigits = c.Run(10, year);
    // Four digits pass with or without a sign, five to ten only with one: +12024-01-01 is read,
    // 12024-01-01 is refused.
    if (!(yearDigits == 4 || (signed_ && yearDigits >= 5 && yearDigits <= 10))) return std::nullopt;
    if (negative) year = -year;
    if (!c.Eat('-') || !c.Digits(2, month) || month < 1 || month > 12) return std::nullopt;
    if (!c.Eat('-') || !c.Digits(2, day) || day < 1 || day > DaysInMonth(year, static_cast<int>(month)))
        return std::nullopt;

    Scanned r;
    if (form != ScanForm::Date) {
        const bool sep = form == ScanForm::DateTimeT ? (c.Eat('T') || c.Eat('t')) : c.Eat(' ');
        if (!sep) return std::nullopt;
        if (!c.Digits(2, hour) || hour > 23 || !c.Eat(':') || !c.Digits(2, minute) || minute > 59) return std::nullopt;
        if (c.Eat(':')) {
            if (!c.Digits(2, second) || second > 59) return std::nullopt;
            if (c.Eat('.')) {
                const int n = c.Run(9, nsec);
                if (n < 1 || n > 9) return std::nullopt;
                // Scales the fraction to nanoseconds: ".25" gives n = 2 and 25, and seven steps
                // make it 250000000.
                for (int k = n; k < 9; ++k) nsec *= 10;
            }
        }
        if (c.Eat('Z') || c.Eat('z')) {
            r.hasOffset = true;
        } else if (c.Peek() == '+' || c.Peek() == '-') {
            const int64_t sign = c.Peek() == '-' ? -1 : 1;
            c.Eat(c.Peek());
            int64_t oh, om, os = 0;
            if (!c.Digits(2, oh) || !c.Eat(':') || !c.Digits(2, om)) return std::nullopt;
            if (c.Eat(':') && !c.Digits(2, os)) return std::nullopt;
            r.hasOffset = true;
            // The sign covers all parts, so -05:30 becomes -(18000 + 1800) = -19800.
            r.offset = sign * (oh * 3600 + om * 60 + os);
        }
        // A bracketed suffix is skipped without looking at its content, but it must be closed.
        if (c.Eat('[') && !c.SkipPast(']')) return std::nullopt;
    }
    if (!c.Done()) return std::nullopt;
    r.fields = TimeValue::FromFields(year, month, day, hour, minute, second, nsec);
    return r;
}

}  // namespace kvirn::model
