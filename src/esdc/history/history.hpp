// A read-only view of the signed invoices stored under every UID folder of the data
// directory, for the invoice browser: the UIDs, pages newest first, lookup by number.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "esdc/store/store.hpp"
#include "lib/error/error.hpp"
#include "lib/watch/watch.hpp"
#include "model/audit_records.hpp"
#include "model/fiscal_time.hpp"

namespace kvirn::esdc::history {

// A stored invoice; Audited when its file lies in audit/approved.
struct Invoice : model::AuditData {
    bool Audited = false;
};

struct Page {
    std::vector<Invoice> Invoices;  // newest first
    int64_t Next = 0;               // cursor of the next, older page; 0 when there is none
};

// "history: invoice not found", compared with Is.
extern const Error ErrInvoiceNotFound;
// "history: invoice not admitted": the caller's admit declined the file.
extern const Error ErrNotAdmitted;

// The counter at the end of an invoice number ("A-B-105", "105", "12/105x"); empty unless
// it reads as a number greater than 0.
std::optional<int64_t> CounterOf(std::string_view text);

class Index;

// Answers from an index of the stored invoices, built on first use (or by Warm) and kept
// current by watching their folders; the files stay the truth (see index.hpp).
class Service {
public:
    // Follows the folders with the watcher (one of its own when none).
    explicit Service(std::shared_ptr<store::Store> store, std::shared_ptr<watch::Watcher> watcher = nullptr);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Builds the index of every UID folder in the background, once (later calls do nothing).
    void Warm();

    // The UID folders that hold at least one stored invoice, by name.
    std::vector<std::string> UIDs() const;
    // Invoices signed from first to last (fiscal dates, both included), older than the
    // cursor when it is above 0; size outside 1..200 means 50.
    Result<Page> List(std::string_view uid, std::optional<model::LocalDate> first,
                      std::optional<model::LocalDate> last, int64_t cursor, int size) const;
    // Asked for the bytes of an invoice's file before it is read; false: it is not read.
    using Admit = std::function<bool(uint64_t bytes)>;
    // The invoice whose counter the text ends with; ErrNotAdmitted when admit declined it.
    Result<Invoice> Find(std::string_view uid, std::string_view text, const Admit& admit = {}) const;

private:
    Result<Page> list(std::string_view uid, std::optional<model::LocalDate> first,
                      std::optional<model::LocalDate> last, int64_t cursor, int size, bool& stale) const;
    Result<Invoice> find(std::string_view uid, int64_t counter, const Admit& admit, bool& stale) const;

    std::shared_ptr<store::Store> store_;
    std::shared_ptr<Index> index_;
    std::mutex warmMu_;
    std::jthread warm_;
};

}  // namespace kvirn::esdc::history
