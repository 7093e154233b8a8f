// The composition root: builds every service of the process once, wires them, starts them
// and stops them in order. It holds no behaviour of its own beyond that.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "card/backend.hpp"
#include "config/config.hpp"
#include "lib/error/error.hpp"
#include "logging/handler.hpp"
#include "notify/hub.hpp"
#include "update/platform.hpp"
#include "update/release.hpp"

namespace kvirn::agent {
class Service;
}
namespace kvirn::agent::printing {
class Service;
}
namespace kvirn::card {
class Service;
}
namespace kvirn::esdc::configcache {
class Service;
}
namespace kvirn::esdc::api {
class Server;
}
namespace kvirn::esdc::clock {
class Service;
}
namespace kvirn::esdc::history {
class Service;
}
namespace kvirn::esdc::invoice {
class Service;
}
namespace kvirn::esdc::journal {
class Messages;
class Renderer;
}
namespace kvirn::esdc::report {
class Service;
}
namespace kvirn::esdc::status {
class Service;
class Monitor;
struct State;
}
namespace kvirn::watch {
class Watcher;
}
namespace kvirn::esdc::store {
class Store;
}
namespace kvirn::events {
class Bus;
}
namespace kvirn::http {
class Forwards;
class Mux;
class Server;
}
namespace kvirn::netcheck {
class Monitor;
}
namespace kvirn::taxcore {
class Client;
}
namespace kvirn::taxcore::commands {
class Service;
class Online;
}
namespace kvirn::taxcore::local {
class Service;
}
namespace kvirn::ui::web {
class Server;
}
namespace kvirn::taxcore::audit {
class Service;
class PendingTask;
}
namespace kvirn::tasks {
class Scheduler;
}

namespace kvirn::update {
class Service;
}

namespace kvirn::app {

class CardStateHandler;

// Replaces the updater's identity (tests: two builds of one source tree).
struct UpdateOverride {
    update::Key Key;
    std::string Server;
    int64_t Build = 0;
    update::Platform Platform;
};

// What the entry point hands to the composition root beside the settings.
struct AppOptions {
    std::shared_ptr<ui::notify::Desktop> Desktop;  // none: no balloons
    std::shared_ptr<card::Backend> Backend;        // none: PC/SC
    // The print service, the POS service's Printer and the panel's Printing; none: no printing.
    std::shared_ptr<agent::printing::Service> Printing;
    std::function<std::vector<std::string>()> ErrorReports;  // the daily "errors" files
    std::shared_ptr<logging::Writer> Exchange;               // the API exchange log, or none
    std::function<void()> Restart;                           // asks the process to restart
    std::optional<app::UpdateOverride> UpdateOverride;       // none: the build's own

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
    // After Stop: the offline notice has not ended (TaxCore did not answer in time). Destroying
    // the application then waits for it; a process that ends goes without it.
    bool OfflineNoticePending() const;

    // The TaxCore base URI of the card certificate, else the last one known.
    std::string BaseURI();
    // The version shown in logs: version, then "-b" and the build number when there is one.
    std::string version() const;
    // The port the listener took (server.port, or the system's choice for port 0).
    uint16_t Port() const;
    // Adds a listener of the application state: called at once and on every change.
    void ListenState(std::function<void(const esdc::status::State&)> listener);
    // Whether the POS service exists (pos.enabled).
    bool HasPOS() const { return settings_->Get()->Agent.Enabled; }
    // Whether an updater exists (a build with an update key and a build number).
    bool HasUpdater() const { return updater_ != nullptr; }
    // The updater, or null.
    update::Service* Updater() const { return updater_.get(); }

private:
    // The builders, in the start order; each later service joins the group it belongs to.
    void buildCore(const AppOptions& options);    // store, network, clock, card, configuration
    void buildFiscal(const AppOptions& options);  // journals, invoices, audit, reports, scheduler
    void buildFaces(const AppOptions& options);   // status, hub, E-SDC API and the router
    void registerTasks();
    void setupUpdate(const AppOptions& options);
    void setBaseURI(std::string uri);

    const std::shared_ptr<config::Settings> settings_;
    const std::shared_ptr<events::Bus> bus_;
    std::shared_ptr<esdc::store::Store> store_;
    std::shared_ptr<watch::Watcher> watcher_;  // of the store's folders, for the report totals and the invoice index
    std::shared_ptr<esdc::clock::Service> clock_;
    std::shared_ptr<netcheck::Monitor> net_;
    std::shared_ptr<card::Service> card_;
    std::shared_ptr<esdc::configcache::Service> config_;
    std::shared_ptr<taxcore::Client> taxcore_;
    std::shared_ptr<taxcore::commands::Service> commands_;
    std::shared_ptr<taxcore::commands::Online> online_;
    std::shared_ptr<taxcore::audit::Service> audit_;
    std::shared_ptr<esdc::invoice::Service> invoices_;
    std::shared_ptr<esdc::report::Service> reports_;
    std::shared_ptr<esdc::status::Service> status_;
    std::shared_ptr<esdc::status::Monitor> monitor_;
    std::shared_ptr<ui::notify::Hub> hub_;
    // The POS service when pos.enabled; destroyed after the scheduler that runs its task.
    std::unique_ptr<agent::Service> agent_;
    std::shared_ptr<tasks::Scheduler> scheduler_;
    std::shared_ptr<esdc::journal::Messages> messages_;
    std::shared_ptr<esdc::journal::Renderer> renderer_;
    std::shared_ptr<esdc::api::Server> api_;
    std::shared_ptr<agent::printing::Service> printing_;
    std::shared_ptr<taxcore::local::Service> localAudit_;
    std::shared_ptr<esdc::history::Service> history_;
    std::shared_ptr<ui::web::Server> panel_;
    std::shared_ptr<update::Service> updater_;
    std::unique_ptr<http::Mux> mux_;
    // The tickets of the POS route's forwards to the server's own E-SDC API.
    std::shared_ptr<http::Forwards> forwards_;
    std::unique_ptr<CardStateHandler> cardState_;
    std::unique_ptr<taxcore::audit::PendingTask> pending_;

    std::mutex fiscalLock_;
    std::atomic<std::shared_ptr<const std::string>> baseURI_;
    std::unique_ptr<http::Server> server_;
    const bool enableSDC_;
    std::shared_ptr<logging::Writer> exchange_;
    // The offline notice of Stop; joined first on destruction. offlineSent_ is ready once it ended.
    std::shared_future<void> offlineSent_;
    std::jthread offline_;
};

std::unique_ptr<App> New(std::shared_ptr<config::Settings> settings, AppOptions options);

// The host and port the network monitor tests for the TaxCore back end ("host:443" when the
// URI names no port); empty for an empty URI.
std::string hostPort(std::string_view uri);

}  // namespace kvirn::app
