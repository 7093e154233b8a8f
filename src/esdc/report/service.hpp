// The report service: keeps a copy of every signed invoice while reports are on, and builds
// the daily report (closing the day or as an overview) and the periodic report over closed
// days, each with its journal.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "esdc/configcache/service.hpp"
#include "esdc/journal/locale.hpp"
#include "esdc/journal/messages.hpp"
#include "esdc/journal/renderer.hpp"
#include "esdc/report/names.hpp"
#include "esdc/report/sums.hpp"
#include "esdc/report/totals.hpp"
#include "esdc/store/store.hpp"
#include "lib/error/error.hpp"
#include "lib/watch/watch.hpp"
#include "model/config_records.hpp"
#include "model/fiscal_time.hpp"
#include "model/records.hpp"
#include "model/report.hpp"

namespace kvirn::esdc::report {

// What reports need of the secure element.
class Card {
public:
    virtual ~Card() = default;
    virtual Result<void> CheckCardPresence() = 0;
    virtual Result<model::Subject> Subject() = 0;
};

// The card service (or anything with its operations) as a Card.
template <class S>
class CardOf final : public Card {
public:
    explicit CardOf(std::shared_ptr<S> s) : s_(std::move(s)) {}
    Result<void> CheckCardPresence() override { return s_->CheckCardPresence(); }
    Result<model::Subject> Subject() override { return s_->Subject(); }

private:
    std::shared_ptr<S> s_;
};

class Service {
public:
    struct Deps {
        std::shared_ptr<config::Settings> Settings;
        std::shared_ptr<configcache::Service> Config;  // TaxCore's configuration
        std::shared_ptr<store::Store> Store;
        std::shared_ptr<report::Card> Card;
        std::function<model::Instant()> Now;  // the fiscal clock
        std::shared_ptr<journal::Messages> Messages;
        std::shared_ptr<journal::Renderer> Renderer;
        std::shared_ptr<watch::Watcher> Watcher;  // of the store's folders; one of its own when none
        // Makes the copies whose save failed, before a closing counts the copies; may be empty.
        std::function<void()> Uncopied;
        // The file whose flush makes durable what marks the invoices of counted copies stored
        // whole, before a closing removes the copies; empty: the data folder's file system.
        std::string Marks;
        // Whether an invoice is being signed and stored: a closing's removals wait meanwhile,
        // so that its durable writes do not queue behind them. None: never.
        std::function<bool()> Busy;
    };

    // Fails when a collaborator is missing.
    static Result<std::unique_ptr<Service>> New(Deps deps);
    explicit Service(Deps deps);
    // Stops a reading and a removal where they are, and keeps the sums when they are current.
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Takes the kept sums when they stand for the copies as they are, otherwise sums the copies,
    // in the background (also begun by a save while the sums are unknown).
    void Warm();
    // Waits until a closing has removed the copies it counted (or given up).
    void Settled();
    // Stops a closing's removals where they are (what is left stays recorded).
    void stopRemoval();
    // Whether reports.enabled is on.
    bool Activated();
    // Switches reports.enabled on in the settings file, keeping its comments.
    Result<void> Activate();
    // Stores the copy of a signed invoice into the folder of its card unless one is there,
    // then runs done before any closing that counts the copy removes it; whether it saved
    // one. A failure is logged too.
    Result<bool> SaveInvoice(const model::InvoiceRequestDTO& request, const model::InvoiceResponse& response,
                             const std::function<void()>& done);
    // The daily report; with closeDay it is stored as the next closed report and the copies
    // it counted are then removed in the background, otherwise it is the overview.
    Result<model::Report> Daily(bool closeDay, int rowLength, const journal::Locale& locale);
    // The closed reports of the UID (empty: the card's) whose dates lie in the range.
    Result<model::Report> Periodic(const std::string& uid, std::optional<model::LocalDate> start,
                                   std::optional<model::LocalDate> end, int rowLength,
                                   const journal::Locale& locale);
    Result<std::string> Journal(const model::Report& report, int rowLength, const journal::Locale& locale);
    // The UID folders of the data directory holding at least one closed report.
    std::vector<std::string> UIDs();

private:
    // Reads the copies of the report folder except the skipped ones, in name order, one at a
    // time, and hands each to add (only what the sums need of it when slim); gives the names
    // of those read. A stop ends it with a failure.
    Result<Names> eachCopy(const Names& skip, bool slim, std::stop_token stop,
                           const std::function<void(const model::InvoiceComplete&)>& add);
    // Reads the copies again into the tally, and into the totals when keep; gives their names,
    // or none when they changed while they were read.
    Result<std::optional<Names>> readCopies(const std::string& dir, const Names& skipped, Tally* tally, bool keep,
                                            std::stop_token stop = {});
    void warm();
    // The kept sums of the card's folder taken when they stand for it as it is.
    bool restore(const std::string& root);
    // The sums written beside the copies when known and current.
    void keep();
    // Removes the copies a closing counted, after their invoices' marks are on the disk.
    void remove(std::stop_token stop, const std::string& dir, const std::string& closedDir, int64_t number, Names counted);
    Result<std::optional<model::TaxGroup>> activeTaxGroup();
    void fill(model::Report& r, const model::Subject& subject);
    void setJournal(model::Report& r, int rowLength, const journal::Locale& locale);
    Result<void> close(const std::string& uid, model::Report& r, Names counted);

    const std::shared_ptr<config::Settings> settings_;
    const std::shared_ptr<configcache::Service> config_;
    const std::shared_ptr<store::Store> store_;
    const std::shared_ptr<Card> card_;
    const std::function<model::Instant()> now_;
    const std::shared_ptr<journal::Messages> messages_;
    const std::shared_ptr<journal::Renderer> renderer_;
    const std::function<void()> uncopied_;
    const std::string marks_;
    const std::function<bool()> busy_;
    std::mutex mu_;  // held for the whole of Daily and Periodic
    std::mutex copies_;  // held from a copy's save to its invoice's done (a closing waits for it before removing); after mu_
    Totals totals_;
    std::mutex removalMu_;  // held while removal_ is started or joined; after mu_
    std::jthread removal_;  // of the copies the last closing counted
    std::atomic<bool> warming_{false};
    std::mutex warmMu_;  // held while warm_ is started
    std::jthread warm_;  // last member: joined before the others go
};

}  // namespace kvirn::esdc::report
