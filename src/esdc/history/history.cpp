#include "esdc/history/history.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <unordered_set>

#include "lib/fsx/fsx.hpp"
#include "lib/text/text.hpp"
#include "logging/log.hpp"

namespace kvirn::esdc::history {

const Error ErrInvoiceNotFound = Error::Sentinel("history: invoice not found");
const Error ErrNotAdmitted = Error::Sentinel("history: invoice not admitted");

namespace {

constexpr int kDefaultPageSize = 50;
constexpr int kMaxPageSize = 200;
constexpr std::string_view kExt = ".json";

struct source {
    store::Folder folder;
    bool audited;
};
constexpr source historySources[] = {{store::AuditDataDir, false}, {store::ApprovedDir, true}};

bool isInvoice(const store::File& f) { return !f.IsDir && f.Name.ends_with(kExt); }

}  // namespace

std::optional<int64_t> CounterOf(std::string_view text) {
    std::string_view s = text::TrimSpace(text);
    if (auto cut = s.find_last_of("-/"); cut != std::string_view::npos) s.remove_prefix(cut + 1);
    while (!s.empty() && (s.back() < '0' || s.back() > '9')) s.remove_suffix(1);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || n <= 0) return std::nullopt;
    return n;
}

std::string Service::dir(std::string_view uid, store::Folder folder) const {
    return fsx::Join({store_->DataDir(), uid, folder->Path()});
}

Result<std::vector<Service::entry>> Service::entries(std::string_view uid) const {
    auto uids = store_->UIDDirs();
    if (std::find(uids.begin(), uids.end(), uid) == uids.end()) return Fail(ErrInvoiceNotFound);
    std::vector<entry> out;
    std::unordered_set<int64_t> seen;
    for (const auto& src : historySources) {
        auto files = TRY(store::ListDir(dir(uid, src.folder)));
        for (const auto& f : files) {
            if (!isInvoice(f)) continue;
            std::string name = f.Name.substr(0, f.Name.size() - kExt.size());
            auto counter = CounterOf(name);
            if (!counter) continue;
            if (seen.insert(*counter).second) out.push_back({*counter, std::move(name)});
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const entry& a, const entry& b) { return a.counter < b.counter; });
    return out;
}

Result<Invoice> Service::read(std::string_view uid, std::string_view name, const Admit& admit) const {
    Error missing;
    for (const auto& src : historySources) {
        model::AuditData data;
        const std::string path = fsx::Join({dir(uid, src.folder), store::fileName(name)});
        if (admit) {
            std::error_code ec;
            const auto bytes = std::filesystem::file_size(path, ec);
            if (!ec && !admit(bytes)) return Fail(ErrNotAdmitted);
        }
        auto r = store::ReadJSON(path, data);
        if (!r) {
            if (!IsNotExist(r.error())) return Fail(r.error());
            missing = r.error();
            continue;
        }
        if (!data.Request || !data.Result) return Fail(Errorf("history: incomplete invoice {}", name));
        Invoice inv;
        static_cast<model::AuditData&>(inv) = std::move(data);
        inv.Audited = src.audited;
        return inv;
    }
    return Fail(missing);
}

std::vector<std::string> Service::UIDs() const {
    std::vector<std::string> out;
    for (const auto& uid : store_->UIDDirs()) {
        for (const auto& src : historySources) {
            auto files = store::ListDir(dir(uid, src.folder));
            if (files && std::any_of(files->begin(), files->end(), isInvoice)) {
                out.push_back(uid);
                break;
            }
        }
    }
    return out;
}

Result<Page> Service::List(std::string_view uid, std::optional<model::LocalDate> first,
                           std::optional<model::LocalDate> last, int64_t cursor, int size) const {
    const auto all = TRY(entries(uid));
    const auto n = static_cast<ptrdiff_t>(all.size());

    // The smallest index whose date satisfies !before(date), over dates that never decrease.
    auto search = [&](auto before) -> Result<ptrdiff_t> {
        ptrdiff_t lo = 0, hi = n;
        while (lo < hi) {
            ptrdiff_t mid = lo + (hi - lo) / 2;
            auto inv = TRY(read(uid, all[static_cast<size_t>(mid)].name));
            if (before(model::DateOf(inv.Result->SdcDateTime)))
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    };

    ptrdiff_t lo = 0, hi = n;
    if (first) lo = TRY(search([&](const model::LocalDate& d) { return d < *first; }));
    if (last) hi = TRY(search([&](const model::LocalDate& d) { return d <= *last; }));
    if (cursor > 0) {
        auto it = std::lower_bound(all.begin(), all.end(), cursor,
                                   [](const entry& e, int64_t c) { return e.counter < c; });
        hi = std::min(hi, static_cast<ptrdiff_t>(it - all.begin()));
    }
    if (size < 1 || size > kMaxPageSize) size = kDefaultPageSize;
    const ptrdiff_t start = std::max(hi - size, lo);

    Page page;
    if (lo < start) page.Next = all[static_cast<size_t>(start)].counter;
    for (ptrdiff_t i = hi - 1; i >= start; i--) {
        const auto& e = all[static_cast<size_t>(i)];
        auto inv = read(uid, e.name);
        if (!inv) {
            logging::Warn("Couldn't read a stored invoice", {{"uid", uid}, {"invoice", e.name}, {"err", inv.error()}});
            continue;
        }
        page.Invoices.push_back(std::move(*inv));
    }
    return page;
}

Result<Invoice> Service::Find(std::string_view uid, std::string_view text, const Admit& admit) const {
    auto counter = CounterOf(text);
    if (!counter) return Fail(ErrInvoiceNotFound);
    const auto all = TRY(entries(uid));
    auto it = std::lower_bound(all.begin(), all.end(), *counter,
                               [](const entry& e, int64_t c) { return e.counter < c; });
    if (it == all.end() || it->counter != *counter) return Fail(ErrInvoiceNotFound);
    auto inv = read(uid, it->name, admit);
    if (!inv && IsNotExist(inv.error())) return Fail(ErrInvoiceNotFound);
    return inv;
}

}  // namespace kvirn::esdc::history
