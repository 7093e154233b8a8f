// The report service: keeps a copy of every signed invoice while reports are on, and builds
// the daily report (closing the day or as an overview) and the periodic report over closed
// days, each with its journal.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "esdc/configcache/service.hpp"
#include "esdc/journal/locale.hpp"
#include "esdc/journal/messages.hpp"
#include "esdc/journal/renderer.hpp"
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
    };

    // Fails when a collaborator is missing.
    static Result<std::unique_ptr<Service>> New(Deps deps);
    explicit Service(Deps deps);
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Sums the copies in the background (also begun by a save while the sums are unknown).
    void Warm();
    // Whether reports.enabled is on.
    bool Activated();
    // Switches reports.enabled on in the settings file, keeping its comments.
    Result<void> Activate();
    // Stores the copy of a signed invoice into the folder of its card unless one is there,
    // then runs done while no closing removes copies; whether it saved one. A failure is
    // logged too.
    Result<bool> SaveInvoice(const model::InvoiceRequestDTO& request, const model::InvoiceResponse& response,
                             const std::function<void()>& done);
    // The daily report; with closeDay it is stored as the next closed report and the copies
    // it counted are removed, otherwise it is the overview.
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
    // time, and hands each to add; gives the names of those read.
    Result<std::vector<std::string>> eachCopy(const std::vector<std::string>& skip,
                                              const std::function<void(const model::InvoiceComplete&)>& add);
    // Reads the copies again into the tally, and into the totals when keep; gives their names,
    // or none when they changed while they were read.
    Result<std::optional<std::vector<std::string>>> readCopies(const std::string& dir,
                                                               const std::vector<std::string>& skipped, Tally* tally,
                                                               bool keep);
    void warm();
    Result<std::optional<model::TaxGroup>> activeTaxGroup();
    void fill(model::Report& r, const model::Subject& subject);
    void setJournal(model::Report& r, int rowLength, const journal::Locale& locale);
    Result<void> close(const std::string& uid, model::Report& r, const std::vector<std::string>& counted);

    const std::shared_ptr<config::Settings> settings_;
    const std::shared_ptr<configcache::Service> config_;
    const std::shared_ptr<store::Store> store_;
    const std::shared_ptr<Card> card_;
    const std::function<model::Instant()> now_;
    const std::shared_ptr<journal::Messages> messages_;
    const std::shared_ptr<journal::Renderer> renderer_;
    const std::function<void()> uncopied_;
    std::mutex mu_;  // held for the whole of Daily and Periodic
    std::mutex copies_;  // held from a copy's save to its invoice's done, and while a closing removes copies; after mu_
    Totals totals_;
    std::atomic<bool> warming_{false};
    std::mutex warmMu_;  // held while warm_ is started
    std::jthread warm_;  // last member: joined before the others go
};

}  // namespace kvirn::esdc::report
