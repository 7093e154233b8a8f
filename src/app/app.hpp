// The composition root: builds every service of the process once, wires them, starts them
// and stops them in order.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "card/backend.hpp"
#include "card/service.hpp"
#include "config/config.hpp"
#include "esdc/configcache/service.hpp"
#include "esdc/api/server.hpp"
#include "esdc/clock/service.hpp"
#include "esdc/invoice/service.hpp"
#include "esdc/journal/messages.hpp"
#include "esdc/journal/renderer.hpp"
#include "esdc/report/service.hpp"
#include "esdc/status/monitor.hpp"
#include "esdc/status/service.hpp"
#include "esdc/store/store.hpp"
#include "events/bus.hpp"
#include "lib/error/error.hpp"
#include "lib/http/mux.hpp"
#include "lib/http/server.hpp"
#include "logging/handler.hpp"
#include "model/fiscal_time.hpp"
#include "netcheck/monitor.hpp"
#include "taxcore/audit/audit.hpp"
#include "tasks/scheduler.hpp"
#include "ui/notify/hub.hpp"

namespace kvirn::app {

// What the entry point hands to the composition root beside the settings.
struct AppOptions {
    std::shared_ptr<ui::notify::Desktop> Desktop;  // none: no balloons
    std::shared_ptr<card::Backend> Backend;        // none: PC/SC
    // Printer, Printing: the print service joins here.
    std::function<std::vector<std::string>()> ErrorReports;  // the daily "errors" files
    std::shared_ptr<logging::Writer> Exchange;               // the API exchange log, or none
    std::function<void()> Restart;                           // asks the process to restart
    // UpdateOverride: the updater's identity joins here with the updater.

    // Tests: the network monitor's targets (the public resolvers when empty).
    std::vector<std::string> NetTargets;
};

class App {
public:
    // Builds everything; starts no thread.
    App(std::shared_ptr<config::Settings> settings, AppOptions options);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // The listener on server.port, then the services; fails only when the port is taken.
    Result<void> Start();
    // Stops in order; called once after Start succeeded.
    void Stop();

    // The TaxCore base URI of the card certificate, else the last one known.
    std::string BaseURI();
    // The version shown in logs: version, then "-b" and the build number when there is one.
    std::string version() const;
    // The port the listener took (server.port, or the system's choice for port 0).
    uint16_t Port() const;
    // Whether an updater exists (none until it is built).
    bool HasUpdater() const { return false; }

    const std::shared_ptr<config::Settings> Settings;
    const std::shared_ptr<events::Bus> Bus;
    std::shared_ptr<esdc::store::Store> Store;
    std::shared_ptr<esdc::clock::Service> Clock;
    std::unique_ptr<netcheck::Monitor> Net;
    std::shared_ptr<card::Service> Card;
    std::shared_ptr<esdc::configcache::Service> Config;
    // TaxCore: the TaxCore client joins here.
    std::shared_ptr<taxcore::audit::Service> Audit;
    // Commands: the command service joins here.
    std::shared_ptr<esdc::invoice::Service> Invoices;
    std::shared_ptr<esdc::report::Service> Reports;
    std::shared_ptr<esdc::status::Service> Status;
    std::shared_ptr<esdc::status::Monitor> Monitor;
    std::shared_ptr<ui::notify::Hub> Hub;
    std::shared_ptr<tasks::Scheduler> Scheduler;
    std::shared_ptr<esdc::journal::Messages> Messages;
    std::shared_ptr<esdc::journal::Renderer> Renderer;
    std::shared_ptr<esdc::api::Server> API;
    // Agent (POS service), Updater, Local (local audit), UI (web control panel) follow.
    std::unique_ptr<http::Mux> Mux;

    // The fiscal clock's now.
    model::Instant Now() const;

    // The card state handlers (public for tests that drive them).
    void onStateChange(const events::StateChange& e);
    void onSecureToken(const events::SecureToken& e);

    // Task bodies (public for tests).
    Result<void> checkCertificateExpiring();
    Result<void> syncTime();
    Result<void> responseCleanup();
    Result<void> submitPending();

private:
    void registerTasks();
    void initialize();
    std::string versionWithoutBuild() const;

    std::mutex fiscalLock_;
    std::atomic<std::shared_ptr<const std::string>> baseURI_;
    std::unique_ptr<http::Server> server_;
    const bool enableSDC_;
    std::shared_ptr<logging::Writer> exchange_;
    uint64_t offlineRuns_ = 0;  // "SubmitPending" counters, touched on the first worker only
    uint64_t tokenRuns_ = 0;
};

std::unique_ptr<App> New(std::shared_ptr<config::Settings> settings, AppOptions options);

// The host and port the network monitor tests for the TaxCore back end ("host:443" when the
// URI names no port); empty for an empty URI.
std::string hostPort(std::string_view uri);

// Whole days from now's date to the expiry's date, both in the fiscal zone.
int64_t DaysLeft(const model::Instant& expiry, const model::Instant& now);
// The events of a certificate with that many days left, in publishing order.
struct ExpiryNotice {
    bool event = false;                  // CertificateExpiring{days}
    std::vector<events::Notification> notifications;
};
ExpiryNotice CertificateNotices(int64_t daysLeft);

}  // namespace kvirn::app
