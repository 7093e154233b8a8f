#include "esdc/invoice/space.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>

#include "esdc/journal/layout.hpp"
#include "lib/json/writer.hpp"

namespace kvirn::esdc::invoice {

namespace {

constexpr uint64_t Base64Bytes(uint64_t n) { return (n + 2) / 3 * 4; }

// For what the estimate cannot see: folder entries, the last-invoice record, a journal or
// QR code longer than the draft's.
constexpr uint64_t kMarginBytes = 256 << 10;
constexpr uint64_t kMarginShare = 8;  // one eighth more

}  // namespace

Result<Room> RoomOf(const std::string& path) {
    struct statvfs st{};
    if (::statvfs(path.c_str(), &st) != 0) return Fail(SysError("statvfs", path, errno));
    Room r;
    r.Block = st.f_frsize ? st.f_frsize : st.f_bsize ? st.f_bsize : 4096;
    r.Free = static_cast<uint64_t>(st.f_bavail) * r.Block;
    return r;
}

uint64_t Blocks(uint64_t bytes, uint64_t block) {
    if (block == 0) return bytes;
    return (bytes + block - 1) / block * block;
}

uint64_t PackageBytes(uint64_t payload) {
    // PKCS#7 adds one to sixteen bytes; each wrapped part is at most 512 bytes.
    constexpr uint64_t kFields = 128;
    return Base64Bytes(payload + 16) + 2 * Base64Bytes(512) + kFields;
}

uint64_t Needed(std::initializer_list<uint64_t> files, uint64_t block) {
    uint64_t sum = 0;
    for (uint64_t f : files)
        if (f > 0) sum += Blocks(f, block);
    return std::max(kFloorBytes, sum + sum / kMarginShare + kMarginBytes);
}

}  // namespace kvirn::esdc::invoice

namespace kvirn::esdc::invoice {

namespace {

// Each value indented: a line break, two blanks a level and the blank after its key; each
// object or array closed on a line of its own.
constexpr uint64_t kIndentPerValue = 2 * (1 + 2 * 5) + 1;

template <class T>
uint64_t Count(const model::List<T>& l) {
    return l ? l->size() : 0;
}

// The characters of a number formatted with the pattern at most: a sign, the integer digits
// (at least the pattern's) with their group symbols, the point and the fraction.
uint64_t NumberBound(const decimal::Pattern& p, std::string_view number) {
    uint64_t digits = 0;
    for (char c : number) {
        if (c == '.') break;
        digits += c >= '0' && c <= '9';
    }
    digits = std::max<uint64_t>({digits, static_cast<uint64_t>(std::max(p.MinInt(), 0)), 1});
    const uint64_t groups = p.Group() > 0 ? (digits - 1) / static_cast<uint64_t>(p.Group()) : 0;
    return 2 + digits + groups + static_cast<uint64_t>(std::max(p.MaxFrac(), 0));
}

uint64_t Runes(std::string_view s) {
    uint64_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// The template calls' output at most, as JSON string content: each line laid out in a row of
// blanks or the fill, lines joined by CR LF and each call ending its template line with one.
class Calls {
public:
    explicit Calls(const JournalShape& s) : s_(s), row_(static_cast<uint64_t>(std::max<long>(s.Row, 1))) {}

    // A call of these texts, locale texts, numbers (with their pattern) and date-times, and
    // of blanks and punctuation the template adds.
    Calls& Add(std::initializer_list<std::string_view> texts, uint64_t msgs = 0,
               std::initializer_list<std::pair<const decimal::Pattern*, std::string_view>> numbers = {},
               uint64_t dates = 0, uint64_t literals = 4) {
        uint64_t runes = literals, quoted = literals, breaks = 0;
        for (auto t : texts) {
            runes += Runes(t);
            quoted += json::QuotedSize(t, true) - 2;
            breaks += static_cast<uint64_t>(std::count(t.begin(), t.end(), '\n'));
        }
        for (const auto& [p, n] : numbers) {
            const uint64_t b = NumberBound(*p, n);
            runes += b;
            quoted += b;
        }
        runes += msgs * s_.TextBytes;
        quoted += msgs * 6 * s_.TextBytes;
        breaks += msgs * s_.TextBreaks;
        // Each letter of the pattern gives at most a month or day name.
        const uint64_t date = 16 * s_.DateBytes + 16;
        runes += dates * date;
        quoted += dates * 6 * date;
        breaks += dates * s_.DateBreaks;
        // A text of one line within the row stays on it; else a word-wrapped line and the
        // next hold more than a row between them.
        const uint64_t lines = breaks == 0 && runes <= row_ ? 1 : 2 * runes / row_ + breaks + 1;
        total_ += quoted + lines * (row_ + 4);
        return *this;
    }
    // A text wrapped to the row, each row padded to it: its rows exactly.
    Calls& Wrapped(std::string_view t) {
        // Each character takes a place in a row; beyond that, what its bytes and escapes add.
        const uint64_t rows = journal::wrappedRows(t, s_.Row);
        total_ += rows * (row_ + 4) + (json::QuotedSize(t, true) - 2 - Runes(t));
        return *this;
    }
    uint64_t Total() const { return total_ + kTemplate; }

private:
    static constexpr uint64_t kTemplate = 1024;  // the line breaks of the template's own lines

    const JournalShape& s_;
    const uint64_t row_;
    uint64_t total_ = 0;
};

std::string_view Of(const std::optional<std::string>& s) { return s ? std::string_view(*s) : std::string_view(); }

}  // namespace

uint64_t Indented(uint64_t compact, uint64_t values) { return compact + values * kIndentPerValue + 1; }

uint64_t ValuesOf(const model::InvoiceRequest& r) {
    uint64_t n = 32 + 4 * Count(r.Payment);
    if (r.Items)
        for (const auto& it : *r.Items) n += 8 + Count(it.Labels);
    return n;
}

uint64_t ValuesOf(const model::InvoiceResponse& r) { return 48 + 8 * Count(r.TaxItems); }

JournalShape ShapeOf(const config::Journal& settings, const journal::Messages& texts, const journal::Locale& locale) {
    const auto& f = settings.Format;
    const auto longest = texts.Longest(locale);
    JournalShape shape{.Row = static_cast<long>(settings.RowLength),
                       .TextBytes = longest.Bytes,
                       .TextBreaks = longest.Breaks,
                       .DateBytes = f.DateTime.size(),
                       .DateBreaks = static_cast<uint64_t>(std::count(f.DateTime.begin(), f.DateTime.end(), '\n'))};
    // A pattern that does not parse gives no journal at all.
    shape.Price = decimal::ParsePattern(f.Price).value_or(decimal::Pattern());
    shape.Qty = decimal::ParsePattern(f.Quantity.empty() ? std::string_view("#,##0.###") : f.Quantity)
                    .value_or(decimal::Pattern());
    shape.Amount = decimal::ParsePattern(f.Amount).value_or(decimal::Pattern());
    shape.Number = decimal::MustParsePattern("###,##0.00");
    return shape;
}

uint64_t JournalBound(const JournalOf& inv, const JournalShape& shape) {
    const auto& q = inv.Request;
    const auto& r = inv.Response;
    const auto* price = &shape.Price;
    const auto* qty = &shape.Qty;
    const auto* amount = &shape.Amount;
    const auto* number = &shape.Number;
    Calls c(shape);
    // Header: the title, the taxpayer, the buyer, cashier and POS fields, each with its label.
    c.Add({}, 1).Add({Of(r.TIN)}).Add({Of(r.BusinessName)}).Add({Of(r.LocationName)}).Add({Of(r.Address)});
    c.Add({Of(r.District)}).Add({});
    c.Add({Of(q.BuyerID)}, 1).Add({Of(q.BuyerCostCenterID)}, 1).Add({Of(q.Cashier)}, 1);
    c.Add({Of(q.InvoiceNumber)}, 1).Add({}, 1, {}, 1).Add({Of(q.ReferentDocumentNumber)}, 1).Add({}, 1, {}, 1);
    c.Add({}, 1).Add({}, 1).Add({}).Add({}, 4, {}, 0, 32);
    // Per item its name with its labels, then its price, quantity and amount.
    std::string line;
    if (q.Items)
        for (const auto& it : *q.Items) {
            line.assign(Of(it.Name));
            line += " (";
            if (it.Labels)
                for (size_t i = 0; i < it.Labels->size(); ++i) (line += i ? "," : "") += (*it.Labels)[i];
            line += ')';
            c.Wrapped(line);
            c.Add({}, 0, {{price, it.UnitPrice.String()}, {qty, it.Quantity.String()}, {amount, it.TotalAmount.String()}},
                  0, 32);
        }
    const std::string total = inv.Amount.String();
    c.Add({}).Add({}, 1, {{amount, total}});
    if (q.Payment)
        for (const auto& p : *q.Payment) c.Add({}, 1, {{amount, p.Amount ? p.Amount->String() : std::string()}});
    c.Add({}).Add({}, 1).Add({}).Add({}, 4, {}, 0, 32);
    std::string tax = total;
    if (r.TaxItems)
        for (const auto& t : *r.TaxItems) {
            c.Add({t.Label, Of(t.CategoryName)}, 0, {{number, t.Rate.String()}, {amount, t.Amount.String()}}, 0, 32);
            if (t.Amount.String().size() > tax.size()) tax = t.Amount.String();
        }
    // The total tax, the card's time, number and counter.
    c.Add({}).Add({}, 1, {{amount, tax + "00"}}).Add({}).Add({}, 1, {}, 1);
    c.Add({Of(r.InvoiceNumber)}, 1).Add({Of(r.InvoiceCounter)}, 1).Add({}).Add({}, 1);
    return c.Total();
}

}  // namespace kvirn::esdc::invoice
