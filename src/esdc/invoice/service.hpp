// The invoice service: refuses what cannot be signed, computes the taxes, has the card sign
// the invoice under the fiscal lock, stores the signed response and starts the follow-up.
// Built by NewService from the collaborators it needs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "card/cert_info.hpp"
#include "card/sign.hpp"
#include "config/config.hpp"
#include "esdc/configcache/service.hpp"
#include "esdc/invoice/caller.hpp"
#include "esdc/invoice/turns.hpp"
#include "esdc/invoice/unstored.hpp"
#include "esdc/journal/formatter.hpp"
#include "esdc/journal/invoice.hpp"
#include "esdc/journal/locale.hpp"
#include "esdc/journal/messages.hpp"
#include "esdc/store/marks.hpp"
#include "esdc/store/store.hpp"
#include "events/bus.hpp"
#include "lib/watch/watch.hpp"
#include "lib/error/error.hpp"
#include "model/config_records.hpp"
#include "model/fiscal_time.hpp"
#include "model/records.hpp"
#include "tasks/scheduler.hpp"

namespace kvirn::esdc::invoice {

// The fiscal clock.
class Clock {
public:
    virtual ~Clock() = default;
    virtual model::Instant Now() = 0;
    virtual model::Instant NowRoundedToSeconds() = 0;
    // The fiscal clock's offset from the system clock.
    virtual std::chrono::nanoseconds Offset() = 0;
};

// The fiscal clock service (or anything with its operations) as a Clock.
template <class C>
class ClockOf final : public Clock {
public:
    explicit ClockOf(std::shared_ptr<C> c) : c_(std::move(c)) {}
    model::Instant Now() override { return c_->Now(); }
    model::Instant NowRoundedToSeconds() override { return c_->NowRoundedToSeconds(); }
    std::chrono::nanoseconds Offset() override { return c_->Offset(); }

private:
    std::shared_ptr<C> c_;
};

// Keeps the audit record of each signed invoice, in the folders of its own card.
class Auditor {
public:
    virtual ~Auditor() = default;
    virtual Result<void> Create(const model::InvoiceRequest& request, const model::InvoiceResponse& response,
                                const store::Store& into) = 0;
};

template <class A>
class AuditorOf final : public Auditor {
public:
    explicit AuditorOf(std::shared_ptr<A> a) : a_(std::move(a)) {}
    Result<void> Create(const model::InvoiceRequest& request, const model::InvoiceResponse& response,
                        const store::Store& into) override {
        return a_->Create(request, response, into);
    }

private:
    std::shared_ptr<A> a_;
};

// The report copy of each signed invoice.
class ReportStore {
public:
    virtual ~ReportStore() = default;
    virtual bool Activated() = 0;
    // Saves the copy into the folder of the invoice's card unless one is there, then runs
    // done while no closing removes copies; whether it saved one.
    virtual Result<bool> SaveInvoice(const model::InvoiceRequestDTO& request, const model::InvoiceResponse& response,
                                     const std::function<void()>& done) = 0;
};

template <class R>
class ReportStoreOf final : public ReportStore {
public:
    explicit ReportStoreOf(std::shared_ptr<R> r) : r_(std::move(r)) {}
    bool Activated() override { return r_->Activated(); }
    Result<bool> SaveInvoice(const model::InvoiceRequestDTO& request, const model::InvoiceResponse& response,
                             const std::function<void()>& done) override {
        return r_->SaveInvoice(request, response, done);
    }

private:
    std::shared_ptr<R> r_;
};

// Named one-off work: Go on a thread of its own, RunByName for a registered task.
using Runner = tasks::Runner;

// What the service needs of the secure element.
class Card {
public:
    virtual ~Card() = default;
    virtual bool IsCardPresent() const = 0;
    virtual Result<void> CheckPINEntered() const = 0;
    virtual Result<card::CertificateInfo> CertificateInfo() const = 0;
    // Encodes the request and has the card sign it.
    virtual Result<card::SignResponse> SignInvoice(const card::SignRequest& request) = 0;
    virtual Result<model::AmountStatus> AmountStatus() = 0;
};

// The card service (or anything with its operations) as a Card.
template <class S>
class CardOf final : public Card {
public:
    explicit CardOf(std::shared_ptr<S> s) : s_(std::move(s)) {}
    bool IsCardPresent() const override { return s_->IsCardPresent(); }
    Result<void> CheckPINEntered() const override { return s_->CheckPINEntered(); }
    Result<card::CertificateInfo> CertificateInfo() const override { return s_->CertificateInfo(); }
    Result<card::SignResponse> SignInvoice(const card::SignRequest& r) override { return s_->SignInvoice(r); }
    Result<model::AmountStatus> AmountStatus() override { return s_->AmountStatus(); }

private:
    std::shared_ptr<S> s_;
};

// The journal renderer as the service uses it.
class Renderer {
public:
    virtual ~Renderer() = default;
    virtual Result<std::string> RenderInvoice(const std::string& path, const journal::FormatSpec& spec,
                                              const journal::Messages& messages, const journal::Invoice& invoice) = 0;
};

template <class R>
class RendererOf final : public Renderer {
public:
    explicit RendererOf(std::shared_ptr<R> r) : r_(std::move(r)) {}
    Result<std::string> RenderInvoice(const std::string& path, const journal::FormatSpec& spec,
                                      const journal::Messages& messages, const journal::Invoice& invoice) override {
        return r_->RenderInvoice(path, spec, messages, invoice);
    }

private:
    std::shared_ptr<R> r_;
};

class Service {
public:
    struct Deps {
        // The application's one fiscal lock, held only around the card's signature.
        std::mutex& FiscalLock;
        std::shared_ptr<invoice::Card> Card;
        std::shared_ptr<config::Settings> Settings;
        std::shared_ptr<configcache::Service> Config;
        std::shared_ptr<store::Store> Store;
        std::shared_ptr<invoice::Clock> Clock;
        std::shared_ptr<invoice::Auditor> Audit;
        std::shared_ptr<invoice::Runner> Runner;
        std::shared_ptr<events::Bus> Bus;
        std::shared_ptr<journal::Messages> Messages;
        std::shared_ptr<invoice::Renderer> Renderer;
        // The report copies; may be null.
        std::shared_ptr<ReportStore> Reports;
        // True while an update is being installed; may be empty.
        std::function<bool()> Updating;
        // The values of attribute key in the kept log lines of message msg, oldest first; may
        // be empty.
        std::function<std::vector<std::string>(std::string_view msg, std::string_view key)> Kept;
        // Follows the card's folder: with one, the check of every counter runs on a thread of
        // its own at start, when the folder is another, and whenever asked; may be null.
        std::shared_ptr<watch::Watcher> Watcher;
    };
    ~Service();

    // Waits for the caller's turn at the card, signs and stores the invoice; ErrClientGone,
    // with nothing signed or stored, when the caller leaves while it waits or has left by the
    // moment the card would be asked.
    Result<model::InvoiceResponse> CreateInvoice(const model::InvoiceRequestDTO& request,
                                                 const std::optional<std::string>& requestID,
                                                 const journal::Locale& locale, const Caller& caller = {});
    // Asked for the bytes of a stored response before it is read; false: it is not read.
    using Admit = std::function<bool(uint64_t bytes)>;
    // None when no response is stored under the identifier, or admit declined it.
    Result<std::optional<model::InvoiceResponse>> GetInvoice(const std::string& requestID, const Admit& admit = {});
    // True while an invoice is being signed and stored.
    bool InProgress() const { return inProgress_.load(); }
    // Stores a signed invoice that is waiting to be stored, if the store works again; true
    // while one still waits (then invoices are refused with 3006). Does not wait for an
    // invoice being made.
    bool StoreWaiting();
    // A signed invoice is waiting to be stored.
    bool Waiting() const { return waitingFlag_.load(); }
    Result<std::string> Journal(const journal::Invoice& invoice, const journal::Locale& locale);
    // Checks every counter of the card in now: what its audit data can make is stored, what
    // nothing shows is told once. Waits for the invoice being made.
    void Check();
    // Asks the check's thread for a check (without a thread: none).
    void AskCheck();
    // Makes the report copies whose save failed; asked before a closing counts the copies.
    // With none to make it does not wait for the invoice being made (its copy, saved during
    // the closing, is in this closing or the next, as any invoice's then).
    void MakeCopies();
    // What the shop must know of its store: each invoice that cannot be stored, with its path
    // and cause, and the counters nothing shows.
    std::vector<std::string> Problems() const;

private:
    friend Result<std::unique_ptr<Service>> NewService(Deps deps);
    explicit Service(Deps deps);

    // The signing steps, in their order; saved: the POS service will save the request.
    Result<model::InvoiceResponse> sign(const model::InvoiceRequestDTO& dto, const model::InvoiceRequest& request,
                                        std::span<const model::TaxGroup> groups, const std::string& key, bool saved,
                                        const journal::Locale& locale, const Caller& caller);
    card::SignRequest signRequest(const model::InvoiceRequest& request, const model::Subject& subject,
                                  const std::vector<model::InvoiceTaxItem>& taxItems);
    // Under the fiscal lock: ErrClientGone when the caller has left, else the card's signature.
    Result<card::SignResponse> signature(const card::SignRequest& request, const Caller& caller);
    model::InvoiceResponse response(const card::SignResponse& reply, const model::Subject& subject,
                                    const model::TaxGroup& group, const std::vector<model::InvoiceTaxItem>& taxItems,
                                    const journal::Locale& locale);
    void verification(const model::InvoiceRequest& request, const card::SignResponse& reply,
                      model::InvoiceResponse& resp);
    void journalText(const model::InvoiceRequest& request, const model::Subject& subject,
                     const card::SignResponse& reply, const journal::Locale& locale,
                     model::InvoiceResponse& resp);
    journal::Invoice journalInvoice(const model::InvoiceRequest& request, const model::Subject& subject,
                                    const card::SignResponse& reply, const model::InvoiceResponse& resp);

    // 3006 unless what this invoice will write fits on the data folder's file system, sized
    // from a draft of its response with the card's fields at their longest.
    Result<void> checkRoom(const model::InvoiceRequestDTO& dto, const model::InvoiceRequest& request,
                           const card::SignRequest& sr, const model::Subject& subject, const model::TaxGroup& group,
                           const std::string& key, bool saved, bool reports, const journal::Locale& locale);
    // At least the Base64 bytes of the QR code of any URL this long.
    uint64_t qrBytes(const std::string& url, int size, int scale);
    // What the invoice's journal takes at most as JSON string content.
    uint64_t journalBound(const model::InvoiceRequest& request, const model::Subject& subject,
                          const card::SignResponse& longest,
                          const model::InvoiceResponse& draft, const journal::Locale& locale);
    // Records the signed invoice, then stores it whole into the store it gives; on failure it
    // waits in waiting_.
    Result<std::shared_ptr<store::Store>> persist(const SignedParts& s);
    // The store of the invoice's card: the current one when it is in, else a store over its
    // folder.
    Result<std::shared_ptr<store::Store>> storeOf(const std::string& uid);
    // Stores what is missing of the invoice into its card's folders: the audit data and
    // package (never a second package), the response under its key and as the last response,
    // the report copy; then marks its record done. again: a later try. Whether it wrote
    // anything that marks the invoice as newly stored (then "Finalize" follows).
    Result<bool> storeWhole(const SignedParts& s, const std::shared_ptr<store::Store>& into, bool again);
    // What follows a whole store: "Finalize" unless found stored before.
    void stored(const SignedParts& s, const std::shared_ptr<store::Store>& into, bool late, bool wrote);
    // StoreWaiting under mu_.
    bool storeWaiting();
    // Takes up what a run before left: the open records, the record of an earlier version,
    // the kept log lines of invoices not stored.
    void loadWaiting();
    // Adds an invoice to those waiting unless one of its number waits already.
    void wait(SignedInvoice s);
    // The last total counter of the card whose invoices are stored, found once per run (its
    // "last.json", then the counters beyond it that have files); an audit record without its
    // package found beyond it waits to be packaged.
    int64_t lastStored(const std::string& uid, const store::Store& in);
    // mu_ held: the invoice numbers of the answers stored in in, read once a storing pass.
    const std::set<std::string>& answered(const store::Store& in);
    // mu_ held: the invoice of number waits to be stored from its audit data (package, copy);
    // false, logged, when that data is unreadable or incomplete.
    bool waitFromData(const store::Store& in, const std::string& number);
    // Logs the counters the card signed before this one that the store never saw.
    void noteSigned(const SignedParts& s);

    // The check of every counter of the card in (Check without waiting for the thread).
    // False when the card's folder is not there (being put back): nothing is checked.
    bool checkCard();
    void checkLoop(std::stop_token stop);
    // Logs whole once and shows the counters nothing shows, marked told in the folder in (when
    // there is one).
    void told(const std::string& uid, const store::Store* in, const std::vector<store::Range>& ranges);
    // Remembers a report copy whose save failed, to be made later; its record stays open.
    void uncopied(const SignedParts& s, const Error& err);
    // mu_ held: makes the copies still to be made.
    void retryCopies();
    // The shop is told why the invoice cannot be stored (once a run), and shown it.
    void notStored(const std::string& number, const std::string& uid, const Error& err);
    void problem(const std::string& key, std::string text);
    void solved(const std::string& key);

    Result<void> checkTime();
    // The record of the invoice as signed into its card's folder; the time is set here. The
    // amount status is read only for the card in (current).
    Result<void> finalize(model::LastInvoiceInfo last, std::shared_ptr<store::Store> into, bool current);

    Deps d_;
    Turns turns_;  // taken before mu_
    std::mutex mu_;
    std::atomic<bool> inProgress_{false};
    Records records_;                       // guarded by mu_
    std::vector<SignedInvoice> waiting_;    // signed, not yet stored whole; guarded by mu_
    std::map<std::string, int64_t> last_;   // lastStored by UID, once found; guarded by mu_
    std::atomic<bool> waitingFlag_{false};  // waiting_ is not empty
    std::vector<SignedInvoice> uncopied_;   // stored whole but for the report copy; guarded by mu_
    std::atomic<bool> uncopiedFlag_{false}; // uncopied_ is not empty
    std::map<std::string, std::set<std::string>> answered_;  // answered() by the store's root, for one storeWaiting; guarded by mu_
    std::mutex lastMu_;                     // one "last.json" write at a time
    mutable std::mutex problemsMu_;
    std::map<std::string, std::string> problems_;  // what the shop is shown, by invoice or range; guarded by problemsMu_
    std::mutex checkRun_;                   // one check at a time
    std::map<std::string, std::pair<uint64_t, uint64_t>> checkedAt_;  // the folder checked last by UID; guarded by checkRun_
    std::mutex checkMu_;
    std::condition_variable_any checkCv_;
    bool checkAsked_ = true;                // guarded by checkMu_
    std::jthread checker_;                  // last: stops before the rest goes
};

// The service over its collaborators; fails when a required one is missing (all but Reports
// and Updating are required).
Result<std::unique_ptr<Service>> NewService(Service::Deps deps);

// The upper-case hexadecimal MD5 of the identifier's bytes; "null" when there is none.
std::string HashRequestID(const std::optional<std::string>& id);

// A random version-4 UUID in lower case, 8-4-4-4-12.
Result<std::string> newUUID();

// The two-letter counter extension in the locale's script ("ПП"), or the Latin letters.
std::string transactionTypeExt(const journal::Messages& messages, model::InvoiceType invoiceType,
                               model::TransactionType transactionType, const journal::Locale& locale);

}  // namespace kvirn::esdc::invoice
