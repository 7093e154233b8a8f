/*
 * Answers pages and lookups from an index of invoice counters per UID, and reads each invoice it
 * returns from its file. The private list and find work under the index's lock; List and Find wrap
 * them and, when the index and the folders turn out to disagree, distrust the UID's index and ask
 * exactly once more. Warm fills the index on a background thread, which the destructor joins
 * before it has the index kept for the next start.
 */
#include "esdc/history/history.hpp"

#include <malloc.h>

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "esdc/history/index.hpp"
#include "lib/fsx/fsx.hpp"
#include "lib/text/text.hpp"
#include "logging/log.hpp"

namespace kvirn::esdc::history {

const Error ErrInvoiceNotFound = Error::Sentinel("history: invoice not found");
const Error ErrNotAdmitted = Error::Sentinel("history: invoice not admitted");

namespace {

constexpr int kDefaultPageSize = 50;
constexpr int kMaxPageSize = 200;

struct source {
    store::Folder folder;
    bool audited;
};
// The order matters: a counter stored in both folders is read from the first and so counts as not
// audited.
constexpr source historySources[] = {{store::AuditDataDir, false}, {store::ApprovedDir, true}};


}  // namespace

// Keeps what follows the last dash or slash, then drops trailing non-digits: "12/105ab" becomes
// "105ab" and then 105. "105-" leaves nothing.
std::optional<int64_t> CounterOf(std::string_view text) {
    std::string_view s = text::TrimSpace(text);
    if (auto cut = s.find_last_of("-/"); cut != std::string_view::npos) s.remove_prefix(cut + 1);
    while (!s.empty() && (s.back() < '0' || s.back() > '9')) s.remove_suffix(1);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // What is left has to be digits throughout: "1x2" stops at the x before the end, and a number
    // beyond int64_t sets ec.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || n <= 0) return std::nullopt;
    return n;
}

namespace {

// The stored invoice of that name; Audited from the folder it lies in.
Result<Invoice> read(const Index& index, std::string_view uid, std::string_view name,
                     const Service::Admit& admit = {}) {
    Error missing;
    for (const auto& src : historySources) {
        model::AuditData data;
        const std::string path = fsx::Join({index.Dir(uid, src.audited ? 1 : 0), store::fileName(name)});
        if (admit) {
            std::error_code ec;
            const auto bytes = std::filesystem::file_size(path, ec);
            // When the size can't be had, the admission is skipped and the read below reports what
            // is wrong.
            if (!ec && !admit(bytes)) return Fail(ErrNotAdmitted);
        }
        auto r = store::ReadJSON(path, data);
        if (!r) {
            // Only a missing file leads on to the next folder. A damaged one ends the search, so a
            // copy in the other folder doesn't hide it.
            if (!IsNotExist(r.error())) return Fail(r.error());
            missing = r.error();
            continue;
        }
        // Callers dereference Result without checking it, so they depend on this refusal.
        if (!data.Request || !data.Result) return Fail(Errorf("history: incomplete invoice {}", name));
        Invoice inv;
        static_cast<model::AuditData&>(inv) = std::move(data);
        inv.Audited = src.audited;
        return inv;
    }
    return Fail(missing);
}

// For lower_bound, which needs the entries in ascending order of counter.
bool byCounter(const Index::Entry& e, int64_t c) { return e.counter < c; }

}  // namespace

// index_ is built from store_, so store_ has to stay declared before it.
Service::Service(std::shared_ptr<store::Store> store, std::shared_ptr<watch::Watcher> watcher)
    : store_(std::move(store)),
      index_(std::make_shared<Index>(store_->DataDir(), watcher ? std::move(watcher) : watch::Watcher::New())) {}

Service::~Service() {
    {
        std::lock_guard hold(warmMu_);
        warm_.request_stop();
        // Joined before index_->mu is taken below: the thread takes that lock for each UID, so
        // joining while holding it could wait forever.
        if (warm_.joinable()) warm_.join();
    }
    // An exception leaving a destructor would end the program.
    try {
        std::lock_guard lock(index_->mu);
        index_->Keep();
    } catch (...) {
        // not kept: listed again at the next start
    }
}

void Service::Warm() {
    std::lock_guard hold(warmMu_);
    // A finished thread stays joinable until it is joined, so later calls return here even when
    // the work is done.
    if (warm_.joinable()) return;
    warm_ = std::jthread([this](std::stop_token stop) {
        for (const auto& uid : store_->UIDDirs()) {
            if (stop.stop_requested()) return;
            // Locked for one UID at a time, so that requests can get in between.
            std::lock_guard lock(index_->mu);
            if (auto r = index_->Sync(uid); !r && !r.error().Is(ErrInvoiceNotFound))
                logging::Warn("Couldn't index the stored invoices", {{"uid", uid}, {"err", r.error()}});
        }
        // What the reading freed goes back to the system, not kept by this thread's arena.
        ::malloc_trim(0);
    });
}

std::vector<std::string> Service::UIDs() const {
    std::vector<std::string> out;
    // A failed Sync is passed over: a UID still counts when the index knows entries for it, say
    // from the one folder that could be listed.
    for (auto& uid : store_->UIDDirs()) {
        std::lock_guard lock(index_->mu);
        (void)index_->Sync(uid);
        const Index::UID* u = index_->Known(uid);
        if (u && !u->entries.empty()) out.push_back(std::move(uid));
    }
    return out;
}

Result<Page> Service::list(std::string_view uid, std::optional<model::LocalDate> first,
                           std::optional<model::LocalDate> last, int64_t cursor, int size, bool& stale) const {
    std::lock_guard lock(index_->mu);
    Index::UID* u = TRY(index_->Sync(uid));
    auto& all = u->entries;
    const auto n = static_cast<ptrdiff_t>(all.size());
    // stale also brings something in: true on entry means this is the second try, which may not
    // ask for another.
    const bool retry = !stale;
    stale = false;

    // The day of entry i, read once.
    auto dayAt = [&](ptrdiff_t i) -> Result<int64_t> {
        // A reference, so the day found is kept in the index for later searches.
        auto& e = all[static_cast<size_t>(i)];
        if (e.day != Index::kNoDay) return e.day;
        auto inv = read(*index_, uid, index_->Name(uid, *u, e));
        if (!inv) {
            stale = IsNotExist(inv.error());
            return Fail(inv.error());
        }
        e.day = static_cast<int32_t>(model::DateOf(inv->Result->SdcDateTime).Days());
        return e.day;
    };
    // The smallest index whose day satisfies !before(day), over days that never decrease.
    auto search = [&](auto before) -> Result<ptrdiff_t> {
        ptrdiff_t lo = 0, hi = n;
        while (lo < hi) {
            ptrdiff_t mid = lo + (hi - lo) / 2;
            if (before(TRY(dayAt(mid))))
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    };

    ptrdiff_t lo = 0, hi = n;
    // lo is the first entry on or after the first day, hi the first one after the last day. For
    // days 30, 31, 32, 32, 33 and both bounds 32, lo is 2 and hi is 4.
    if (first) lo = TRY(search([d = first->Days()](int64_t day) { return day < d; }));
    if (last) hi = TRY(search([d = last->Days()](int64_t day) { return day <= d; }));
    if (cursor > 0) {
        auto it = std::lower_bound(all.begin(), all.end(), cursor, byCounter);
        hi = std::min(hi, static_cast<ptrdiff_t>(it - all.begin()));
    }
    // A size out of range becomes 50 and is not clamped: 500 gives 50, not 200.
    if (size < 1 || size > kMaxPageSize) size = kDefaultPageSize;
    // With 120 entries and size 50, start is 70 and Next is that entry's counter, 71, where the
    // following page ends. If hi lies below lo, the loop does not run and Next stays 0.
    const ptrdiff_t start = std::max(hi - size, lo);

    Page page;
    if (lo < start) page.Next = all[static_cast<size_t>(start)].counter;
    for (ptrdiff_t i = hi - 1; i >= start; i--) {
        auto& e = all[static_cast<size_t>(i)];
        const std::string name = index_->Name(uid, *u, e);
        auto inv = read(*index_, uid, name);
        if (!inv) {
            // On the first try a vanished file gives up the page for a new listing. On the second
            // it is logged and skipped, like an unreadable one, so a page can hold fewer than
            // size.
            if (retry && IsNotExist(inv.error())) {
                stale = true;
                return Fail(inv.error());
            }
            logging::Warn("Couldn't read a stored invoice", {{"uid", uid}, {"invoice", name}, {"err", inv.error()}});
            continue;
        }
        // Set even when known, since the file may have been rewritten with another date.
        e.day = static_cast<int32_t>(model::DateOf(inv->Result->SdcDateTime).Days());
        page.Invoices.push_back(std::move(*inv));
    }
    return page;
}

// A file the index does not know of, or one it knows and that is gone, lists the folders
// again and asks once more.
Result<Page> Service::List(std::string_view uid, std::optional<model::LocalDate> first,
                           std::optional<model::LocalDate> last, int64_t cursor, int size) const {
    bool stale = false;
    auto page = list(uid, first, last, cursor, size, stale);
    if (!stale) return page;
    {
        std::lock_guard lock(index_->mu);
        index_->Distrust(uid);
    }
    // stale is still true here, which tells list that this is the last try.
    return list(uid, first, last, cursor, size, stale);
}

Result<Invoice> Service::find(std::string_view uid, int64_t counter, const Admit& admit, bool& stale) const {
    std::lock_guard lock(index_->mu);
    Index::UID* u = TRY(index_->Sync(uid));
    auto it = std::lower_bound(u->entries.begin(), u->entries.end(), counter, byCounter);
    if (it == u->entries.end() || it->counter != counter) {
        // The index doesn't know the counter, but a file under its plain name in either folder
        // proves the index out of date.
        Index::Entry plain{counter};
        for (int f = 0; f < 2; ++f)
            if (fsx::Exists(fsx::Join({index_->Dir(uid, f), store::fileName(index_->Name(uid, *u, plain))})))
                stale = true;
        return Fail(ErrInvoiceNotFound);
    }
    auto inv = read(*index_, uid, index_->Name(uid, *u, *it), admit);
    if (!inv && IsNotExist(inv.error())) {
        stale = true;
        return Fail(ErrInvoiceNotFound);
    }
    return inv;
}

Result<Invoice> Service::Find(std::string_view uid, std::string_view text, const Admit& admit) const {
    auto counter = CounterOf(text);
    if (!counter) return Fail(ErrInvoiceNotFound);
    bool stale = false;
    auto inv = find(uid, *counter, admit, stale);
    if (!stale) return inv;
    {
        std::lock_guard lock(index_->mu);
        index_->Distrust(uid);
    }
    stale = false;
    return find(uid, *counter, admit, stale);
}

}  // namespace kvirn::esdc::history
