/*
 * Works out, for one card, which counters its folders can account for. ScanCounters refuses to
 * judge while an audit folder is away, then takes the marks, finds the highest counter, and sorts
 * what lies between into shown, makeable from audit data, or missing. It either lists the folders
 * once or looks up file names one at a time, and both ways apply the same tests. NumberOf and
 * CounterOfFile translate between a counter and its file name for all of this. AnsweredNumbers and
 * ReceivedOf read back stored answers and requests. Nothing here writes to the store.
 */
#include "esdc/invoice/check.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "lib/fsx/fsx.hpp"
#include "model/config_records.hpp"

namespace kvirn::esdc::invoice {

namespace {

// Looked at one by one up to this many counters; beyond, the folders are listed.
constexpr int64_t kOneByOne = 2048;
// One check looks at most this many counters; the next goes on from its mark.
constexpr int64_t kMostCounters = 50'000'000;

// A file in one of these is enough to show a counter. Audit data is left out on purpose: it shows
// that a package can be made, not that one was, so HasData asks for it separately.
constexpr store::Folder kProving[] = {store::PendingDir, store::UnapprovedDir, store::RejectedDir, store::ApprovedDir};

bool In(const store::Store& in, store::Folder folder, const std::string& number) {
    // A look that fails counts as not there, which is why ScanCounters checks the folders before
    // it judges a counter.
    return in.Exists(folder, number).value_or(false);
}

// The counters of the card's regular files in the folder, ascending.
std::vector<int64_t> Listed(const store::Store& in, store::Folder folder, std::string_view uid) {
    std::vector<int64_t> out;
    auto files = in.Files(folder);
    if (!files) return out;
    for (const auto& f : *files) {
        if (f.IsDir) continue;
        // Files of another card, or with another kind of name, come back as 0 and drop out.
        if (int64_t n = CounterOfFile(uid, f.Name); n > 0) out.push_back(n);
    }
    // Has searches by halves and ScanCounters takes front and back as lowest and highest, so the
    // order matters.
    std::sort(out.begin(), out.end());
    return out;
}

// The list must be ascending. A counter that lies in two folders stands in it twice, which does no
// harm here.
bool Has(const std::vector<int64_t>& sorted, int64_t n) { return std::binary_search(sorted.begin(), sorted.end(), n); }

}  // namespace

std::string NumberOf(std::string_view uid, int64_t counter) { return fmt::format("{}-{}-{}", uid, uid, counter); }

int64_t CounterOfFile(std::string_view uid, std::string_view name) {
    if (!name.ends_with(".json")) return 0;
    name.remove_suffix(5);
    const std::string prefix = fmt::format("{}-{}-", uid, uid);
    if (!name.starts_with(prefix)) return 0;
    name.remove_prefix(prefix.size());
    int64_t n = 0;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
    // The digits must fill the rest of the name: for the card AB12CD34,
    // "AB12CD34-AB12CD34-57.json" gives 57, while "57a", "-5", no digits or a number too big for
    // 64 bits give 0.
    return ec == std::errc() && p == name.data() + name.size() && n > 0 ? n : 0;
}

bool Proven(const store::Store& in, std::string_view uid, int64_t counter, const store::Marks& marks) {
    // Up to this mark no file is needed, since audited counters may have had theirs cleared.
    if (counter <= marks.Audited) return true;
    const std::string number = NumberOf(uid, counter);
    return std::any_of(std::begin(kProving), std::end(kProving), [&](store::Folder f) { return In(in, f, number); });
}

bool HasData(const store::Store& in, std::string_view uid, int64_t counter) {
    return In(in, store::AuditDataDir, NumberOf(uid, counter));
}

std::set<std::string> AnsweredNumbers(const store::Store& in) {
    std::set<std::string> out;
    auto files = in.Files(store::PosResponseDir);
    if (!files) return out;
    // The text is searched, not parsed, so this must match the stored spacing exactly, with one
    // space after the colon. The first match in a file counts.
    constexpr std::string_view field = "\"invoiceNumber\": \"";
    for (const auto& f : *files) {
        // Files above 4 MiB are passed over unread.
        if (f.IsDir || f.Size > (4 << 20)) continue;
        auto data = fsx::ReadFile(f.Path);
        if (!data) continue;
        const size_t at = data->find(field);
        if (at == std::string::npos) continue;
        const size_t from = at + field.size(), to = data->find('"', from);
        if (to != std::string::npos) out.insert(data->substr(from, to - from));
    }
    return out;
}

int64_t LastRecorded(const store::Store& in, std::string_view uid) {
    model::LastInvoiceInfo last;
    if (!in.Retrieve(nullptr, "last.json", last)) return 0;
    const std::string number = last.Number.value_or("");
    // A record of another card fails the prefix test, and one without a number becomes ".json";
    // both give 0.
    return CounterOfFile(uid, number + ".json");
}

bool AuditFoldersReadable(const store::Store& in) {
    for (auto f : {store::AuditDataDir, store::PendingDir, store::UnapprovedDir, store::RejectedDir, store::ApprovedDir}) {
        auto p = in.DirPath(f);
        // Missing (being put back, or renamed away a moment) counts as unreadable too: a package
        // not seen there would be made again.
        if (!p || !fsx::IsDir(*p)) return false;
    }
    return true;
}

CounterScan ScanCounters(const store::Store& in, std::string_view uid, int64_t known, bool whole) {
    CounterScan out;
    if (!AuditFoldersReadable(in)) {
        out.readable = false;
        return out;
    }
    out.marks = store::ReadMarks(in);
    const int64_t from = whole ? 0 : out.marks.Checked;  // the counters above it are looked at
    int64_t top = std::max({LastRecorded(in, uid), known, out.marks.Audited, out.marks.Checked});
    std::vector<int64_t> proving, data;
    // With the mark at 100 and 105 known, five counters are looked up singly; with 5000 known, the
    // folders are listed. They are also listed when nothing at all is known, as then the files
    // alone can tell the highest counter.
    const bool listed = top - from > kOneByOne || (from == 0 && top == 0);
    if (listed) {
        for (auto f : kProving) {
            auto l = Listed(in, f, uid);
            proving.insert(proving.end(), l.begin(), l.end());
        }
        // Four ascending lists joined end to end are not ascending as a whole.
        std::sort(proving.begin(), proving.end());
        data = Listed(in, store::AuditDataDir, uid);
        if (!proving.empty()) top = std::max(top, proving.back());
        if (!data.empty()) top = std::max(top, data.back());
    } else {
        // Stored beyond what the device knows (a run stopped before its record of it): its
        // files tell.
        while (top < std::numeric_limits<int64_t>::max() &&
               (Proven(in, uid, top + 1, out.marks) || HasData(in, uid, top + 1)))
            ++top;
    }
    int64_t base = from;
    // A folder audited before the marks were kept: the oldest counter there shows where the
    // audited ones, their files cleared, end.
    if (listed && from == 0 && out.marks.Checked == 0 && out.marks.Audited == 0 && in.Exists(store::AuditDir, "end-audit").value_or(false)) {
        // With packages from 501 and audit data from 498, the oldest is 498 and the audited ones
        // end at 497. Without files it stays at top, so that the top counter alone is judged.
        int64_t oldest = top;
        if (!proving.empty()) oldest = std::min(oldest, proving.front());
        if (!data.empty()) oldest = std::min(oldest, data.front());
        base = std::max<int64_t>(0, oldest - 1);
        // Changed in the returned marks; nothing is stored here.
        out.marks.Audited = base;
    }
    top = std::min(top, base + kMostCounters);
    out.top = top;
    for (int64_t n = base + 1; n <= top && n > 0; ++n) {
        const bool shown = listed ? (n <= out.marks.Audited || Has(proving, n)) : Proven(in, uid, n, out.marks);
        if (shown) continue;
        // Audit data is asked before a counter is called missing, as its package can still be
        // made.
        if (listed ? Has(data, n) : HasData(in, uid, n)) {
            out.fromData.push_back(n);
            continue;
        }
        // A counter already told is not reported again.
        if (!out.marks.IsTold(n)) out.missing.push_back(n);
    }
    return out;
}

model::InvoiceRequestDTO ReceivedOf(const model::InvoiceRequest& r) {
    using model::Text;
    // An absent field becomes a default Text. Dates and numbers are written anew from their typed
    // values, so their spelling may differ from what was received.
    auto text = [](const std::optional<std::string>& s) { return s ? Text::Of(*s) : Text{}; };
    model::InvoiceRequestDTO d;
    if (r.DateAndTimeOfIssue) d.DateAndTimeOfIssue = Text::Of(r.DateAndTimeOfIssue->String());
    d.Cashier = text(r.Cashier);
    d.BuyerID = text(r.BuyerID);
    d.BuyerCostCenterID = text(r.BuyerCostCenterID);
    d.InvoiceType = Text::Of(std::string(model::Name(r.InvoiceType)));
    d.TransactionType = Text::Of(std::string(model::Name(r.TransactionType)));
    d.InvoiceNumber = text(r.InvoiceNumber);
    d.ReferentDocumentNumber = text(r.ReferentDocumentNumber);
    if (r.ReferentDocumentDT) d.ReferentDocumentDT = Text::Of(r.ReferentDocumentDT->String());
    if (r.Items) {
        // An empty list stays a present, empty list; an absent one stays absent.
        auto& items = d.Items.emplace();
        for (const auto& it : *r.Items) {
            model::ItemDTO i;
            i.GTIN = text(it.GTIN);
            i.Name = text(it.Name);
            i.Quantity = Text::Of(it.Quantity.String());
            i.UnitPrice = Text::Of(it.UnitPrice.String());
            i.TotalAmount = Text::Of(it.TotalAmount.String());
            if (it.Labels) {
                auto& labels = i.Labels.emplace();
                for (const auto& l : *it.Labels) labels.push_back(Text::Of(l));
            }
            items.push_back(std::move(i));
        }
    }
    if (r.Payment) {
        auto& pays = d.Payment.emplace();
        for (const auto& p : *r.Payment) pays.push_back({p.Amount, Text::Of(std::string(model::Name(p.PaymentType)))});
    }
    d.Options = r.Options;
    return d;
}

}  // namespace kvirn::esdc::invoice
