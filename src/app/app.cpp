/*
 * Wires the whole application together and runs it. The constructor builds the parts in layers,
 * handing each the earlier ones as shared pointers or small callbacks; callbacks that capture the
 * app itself read members which may be set later. Start wraps the routes in their outer handlers,
 * listens, and only then starts the background parts; Stop sends the offline notice and then shuts
 * the parts down, the server first. TaxCore's address is shared state: it is learnt from the card,
 * kept as the last known one, and followed by the network monitor.
 */
#include "app/app.hpp"

#include "agent/pos/printer.hpp"
#include "agent/pos/service.hpp"
#include "agent/printing/printing.hpp"
#include "app/built.hpp"
#include "app/card_state.hpp"
#include "card/service.hpp"
#include "esdc/configcache/service.hpp"
#include "esdc/history/history.hpp"
#include "esdc/api/middleware.hpp"
#include "esdc/api/server.hpp"
#include "esdc/clock/service.hpp"
#include "esdc/clock/sntp.hpp"
#include "esdc/invoice/service.hpp"
#include "esdc/invoice/unstored.hpp"
#include "lib/fsx/fsx.hpp"
#include "esdc/journal/messages.hpp"
#include "esdc/journal/renderer.hpp"
#include "esdc/report/service.hpp"
#include "esdc/status/monitor.hpp"
#include "esdc/status/service.hpp"
#include "esdc/store/store.hpp"
#include "events/bus.hpp"
#include "lib/http/forwards.hpp"
#include "lib/http/mux.hpp"
#include "lib/http/server.hpp"
#include "lib/watch/watch.hpp"
#include <future>

#include "logging/log.hpp"
#include "netcheck/monitor.hpp"
#include "taxcore/audit/audit.hpp"
#include "taxcore/audit/pending_task.hpp"
#include "taxcore/client/client.hpp"
#include "taxcore/commands/executors.hpp"
#include "taxcore/commands/online.hpp"
#include "taxcore/commands/service.hpp"
#include "taxcore/local/service.hpp"
#include "tasks/scheduler.hpp"
#include "notify/notify.hpp"
#include "ui/web/server.hpp"
#include "update/service.hpp"

namespace kvirn::app {
namespace log = logging;
using namespace std::chrono_literals;

// The installation's folder of carried TaxCore roots: every certificate file in it is trusted.
constexpr std::string_view kCarriedRoots = "roots";

// Reduces an address to the host:port form the network monitor is given, with 443 when no port is
// named, whatever the scheme. "host/x" becomes "host:443" and "host:8443/x" becomes "host:8443";
// an address with no host gives an empty string.
std::string hostPort(std::string_view uri) {
    for (std::string_view prefix : {"https://", "http://"})
        if (uri.starts_with(prefix)) uri.remove_prefix(prefix.size());
    uri = uri.substr(0, uri.find('/'));
    if (uri.empty()) return {};
    if (uri.front() == '[') {
        auto close = uri.find(']');
        if (close != std::string_view::npos && uri.find('[', 1) == std::string_view::npos) {
            // "[v6]" gets the port; "[v6]:port" is already whole.
            if (close + 1 == uri.size()) return std::string(uri) + ":443";
            if (uri[close + 1] == ':' && uri.find(':', close + 2) == std::string_view::npos) return std::string(uri);
        }
    } else if (auto c = uri.find(':'); c != std::string_view::npos && uri.find(':', c + 1) == std::string_view::npos &&
                                       uri.find_first_of("[]") == std::string_view::npos) {
        return std::string(uri);
    }
    // No port was recognised. A bare IPv6 address gets here because it has more than one colon,
    // and it needs brackets before the port: "::1" becomes "[::1]:443".
    std::string host(uri);
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return host + ":443";
}

App::App(std::shared_ptr<config::Settings> settings, AppOptions options)
    : settings_(std::move(settings)),
      bus_(events::NewBus()),
      enableSDC_(settings_->Get()->SDC.Enabled),
      exchange_(std::move(options.Exchange)) {
    // Set before anything is built: callbacks handed out below call BaseURI(), which dereferences
    // the stored pointer without a null test.
    baseURI_.store(std::make_shared<const std::string>());
    // The order matters: parts are handed shared pointers as they stand at that moment, so one
    // built too early would get an empty one. buildFiscal uses the store, clock and card of
    // buildCore, and buildFaces uses the parts of both.
    buildCore(options);
    buildFiscal(options);
    // Printing is optional. It is bound after buildFiscal, which makes messages_, and set before
    // buildFaces, which gives it to the panel and the POS service.
    if ((printing_ = options.Printing)) printing_->Bind(bus_, messages_);
    buildFaces(options);
    cardState_ = Built(CardStateHandler::New({
        .Bus = bus_,
        .FiscalLock = fiscalLock_,
        .Card = std::make_shared<StateCardOf<card::Service>>(card_),
        .Store = std::make_shared<StateStoreOf<esdc::store::Store>>(store_),
        .Config = std::make_shared<StateConfigOf<esdc::configcache::Service>>(config_),
        .Audit = std::make_shared<StateAuditOf<taxcore::audit::Service>>(audit_),
        .TaxCore = std::make_shared<StateTaxCoreOf<taxcore::Client>>(taxcore_),
        .Commands = std::make_shared<StateCommandsOf<taxcore::commands::Online>>(online_),
        .Runner = scheduler_,
        .Submit = [scheduler = scheduler_](std::string name, std::function<Result<void>()> fn) {
            scheduler->Submit(std::move(name), std::move(fn));
        },
        .Advance = [scheduler = scheduler_](std::string_view name) { scheduler->Advance(name); },
        .ProductionBuild = [s = settings_] { return s->Env() == "prod"; },
        .Version = [s = settings_] { return s->Version(); },
        .TestPIN = [s = settings_] { return s->SmartcardPIN(); },
        .SetBaseURI = [this](std::string uri) { setBaseURI(std::move(uri)); },
        .Loaded = [this] {
            invoices_->StoreWaiting();
            reports_->Warm();  // the reports' running sums read from the copies now, not at the first report
        },
    }));
    registerTasks();
    setupUpdate(options);
}

// Most callbacks here capture a part by value, which needs that part to be set already: net_ comes
// before clock_, and clock_ before card_ and taxcore_. Only the address is asked through the app,
// because BaseURI() reads card_, set after net_; the monitor must not ask for it before then.
void App::buildCore(const AppOptions& options) {
    store_ = std::make_shared<esdc::store::Store>(settings_->DataDir());
    watcher_ = watch::Watcher::New();
    // The network monitor, with TaxCore's host as its last target.
    net_ = Built(netcheck::Monitor::New({
        .OnResult = [bus = bus_](bool available) { bus->Publish(events::InternetStatus{available}); },
        .TaxCore = [this] { return hostPort(BaseURI()); },
        .Targets = options.NetTargets,
    }));
    clock_ = Built(esdc::clock::Service::New({
        .Bus = bus_,
        .IsOnline = [net = net_] { return net->Available(); },
        .Exchange = esdc::clock::sntpOffset,
    }));
    card_ = Built(card::NewService({
        .Backend = options.Backend,
        .Events = std::make_shared<card::BusPublisher>(bus_),
        .Now = [clock = clock_] { return clock->Now(); },
    }));
    // TaxCore's configuration and the device serial number.
    config_ = Built(esdc::configcache::New({
        .Settings = settings_,
        .Store = store_,
        .Bus = bus_,
        .CardPresence = [card = card_] { return card->CheckCardPresence(); },
    }));
    config_->Init();
    taxcore_ = Built(taxcore::Client::New({
        .Bus = bus_,
        .Now = [clock = clock_] { return clock->Now(); },
        .Online = [net = net_] { return net->Available(); },
        .BaseURI = [this] { return BaseURI(); },
        .Card = std::make_shared<taxcore::CardOf<card::Service>>(card_),
        .PKCS11Paths = [s = settings_] { return s->PKCS11Paths(); },
        .RootsDir = settings_->Path(kCarriedRoots),
        .SystemNow = {},
    }));
}

// The invoice service is built last but is needed by parts made earlier. Those hold the shared
// cell invoicing, a weak pointer filled at the end of this function, or ask through the app. A
// strong pointer could close an ownership ring, as the invoice service is itself handed the report
// service; with the weak one the callbacks do nothing while it is not there.
void App::buildFiscal(const AppOptions& options) {
    auto cfg = settings_->Get();
    messages_ = esdc::journal::NewMessages(settings_->Path(cfg->Journal.LocaleDir));
    renderer_ = std::make_shared<esdc::journal::Renderer>();
    commands_ = Built(taxcore::commands::Service::New({
        .Store = store_,
        .Reporter = std::make_shared<taxcore::commands::ReporterOf<taxcore::Client>>(taxcore_),
        .Now = [clock = clock_] { return clock->Now(); },
        .Refresh = [config = config_] { config->Refresh(); },
        .IsConnectionProblem = taxcore::IsConnectionProblem,
    }));
    // The invoice service, once built; none once it goes.
    auto invoicing = std::make_shared<std::weak_ptr<esdc::invoice::Service>>();
    auto commandCard = std::make_shared<taxcore::commands::CardOf<card::Service>>(card_);
    // Executors are registered in steps: the one for TaxCore's public key has to wait for audit_,
    // which is itself built with commands_.
    commands_->Register(taxcore::commands::ConfigExecutors(store_));
    commands_->Register({
        Built(taxcore::commands::NewSecureElement(commandCard)),
        Built(taxcore::commands::NewEndAudit({
            .Card = commandCard,
            .Store = store_,
            .Bus = bus_,
            .Now = [clock = clock_] { return clock->Now(); },
            .FiscalLock = fiscalLock_,
            .KeepDays = [s = settings_] { return s->Get()->Audit.KeepDays; },
            .Cleared = [invoicing] {
                if (auto s = invoicing->lock()) s->AskCheck();
            },
        })),
    });
    online_ = Built(taxcore::commands::Online::New({
        .TaxCore = std::make_shared<taxcore::commands::LinkOf<taxcore::Client>>(taxcore_),
        .Commands = commands_,
        .ConfigComplete = [config = config_] { return config->Check().has_value(); },
        .IsConnectionProblem = taxcore::IsConnectionProblem,
    }));
    // The same fiscalLock_ goes to the end-of-audit executor, this service, the invoice service,
    // the local audit and the card-state handler; a separate lock for one of them would let its
    // guarded work overlap with that of the others.
    audit_ = Built(taxcore::audit::Service::New({
        .Card = std::make_shared<taxcore::audit::CardOf<card::Service>>(card_),
        .TaxCore = std::make_shared<taxcore::audit::TaxCoreOf<taxcore::Client>>(taxcore_),
        .Commands = std::make_shared<taxcore::audit::CommandsOf<taxcore::commands::Service>>(commands_),
        .Store = store_,
        .FiscalLock = fiscalLock_,
        // The invoice service is built just below; the test is asked only once tasks run.
        .InProgress = [this] { return invoices_ && invoices_->InProgress(); },
        .Params = [config = config_] { return config->AuditParams(); },
        .Now = [clock = clock_] { return clock->Now(); },
    }));
    // A raw pointer: the audit service holds the command service.
    commands_->Register({Built(taxcore::commands::NewTaxCorePublicKey([audit = audit_.get()] { audit->Clear(); }))});
    reports_ = Built(esdc::report::Service::New({
        .Settings = settings_,
        .Config = config_,
        .Store = store_,
        .Card = std::make_shared<esdc::report::CardOf<card::Service>>(card_),
        .Now = [clock = clock_] { return clock->Now(); },
        .Messages = messages_,
        .Renderer = renderer_,
        .Watcher = watcher_,
        .Uncopied = [invoicing] {
            if (auto s = invoicing->lock()) s->MakeCopies();
        },
        // Its "done" marks (or its emptying) say which invoices have their report copies.
        .Marks = fsx::Join({store_->DataDir(), std::string(esdc::invoice::kRecordsFile)}),
        .Busy = [invoicing] {
            auto s = invoicing->lock();
            return s && s->InProgress();
        },
    }));
    // The scheduler is the invoice service's Runner; it asks the invoice service only once started.
    scheduler_ = Built(tasks::NewScheduler({
        .InProgress = [this] { return invoices_->InProgress(); },
        .Now = [clock = clock_] { return clock->Now().SysTime(); },
    }));
    // Comes after the audit, report and scheduler parts because it takes all three. Filling the
    // invoicing cell right afterwards is what brings the earlier parts' callbacks to life.
    invoices_ = Built(esdc::invoice::NewService({
        .FiscalLock = fiscalLock_,
        .Card = std::make_shared<esdc::invoice::CardOf<card::Service>>(card_),
        .Settings = settings_,
        .Config = config_,
        .Store = store_,
        .Clock = std::make_shared<esdc::invoice::ClockOf<esdc::clock::Service>>(clock_),
        .Audit = std::make_shared<esdc::invoice::AuditorOf<taxcore::audit::Service>>(audit_),
        .Runner = scheduler_,
        .Bus = bus_,
        .Messages = messages_,
        .Renderer = std::make_shared<esdc::invoice::RendererOf<esdc::journal::Renderer>>(renderer_),
        .Reports = std::make_shared<esdc::invoice::ReportStoreOf<esdc::report::Service>>(reports_),
        // Invoices are refused while an installation is under way; no test without an updater.
        .Updating = [this] { return updater_ && updater_->Updating(); },
        // The invoices the store could not take, as the error log keeps them.
        .Kept = [reports = options.ErrorReports](std::string_view msg, std::string_view key) {
            std::vector<std::string> out;
            if (!reports) return out;
            // Each matching file replaces the list, so with several of them the last one's values
            // are returned.
            for (const auto& f : reports())
                if (f.ends_with("-kept.log")) out = logging::ValuesIn(f, msg, key);
            return out;
        },
        .Watcher = watcher_,
    }));
    *invoicing = invoices_;
}

// Builds what outside callers and the user meet. status_ and hub_ come before the API and the
// panel, which are given both, and api_ comes before the POS service, which is handed the API
// server itself.
void App::buildFaces(const AppOptions& options) {
    status_ = Built(esdc::status::Service::New({
        .Settings = std::make_shared<esdc::status::SettingsOf<config::Settings>>(settings_),
        .Config = std::make_shared<esdc::status::ConfigOf<esdc::configcache::Service>>(config_),
        .Card = std::make_shared<esdc::status::CardOf<card::Service>>(card_),
        .Store = std::make_shared<esdc::status::StoreOf<esdc::store::Store>>(store_),
        .Now = [clock = clock_] { return clock->Now(); },
        .Online = [net = net_] { return net->Available(); },
        .Languages = [messages = messages_] { return messages->SupportedLanguages(); },
        .BaseURI = [this] { return BaseURI(); },
        .FreeMB = {},
        .Unstored = [this] { return invoices_->StoreWaiting(); },
        .Problems = [this] { return invoices_->Problems(); },
        .Bus = bus_,
    }));
    monitor_ = esdc::status::NewMonitor(*bus_);
    // Without a desktop sink under headless.
    hub_ = ui::notify::NewHub(options.Desktop);
    hub_->Listen(*bus_);
    api_ = Built(esdc::api::Server::New({
        .Settings = settings_,
        .Config = std::make_shared<esdc::api::ConfigOf<esdc::configcache::Service>>(config_),
        .Card = std::make_shared<esdc::api::CardOf<card::Service>>(card_),
        .Invoices = std::make_shared<esdc::api::InvoicesOf<esdc::invoice::Service>>(invoices_),
        .Status = std::make_shared<esdc::api::StatusOf<esdc::status::Service>>(status_),
        .Reports = std::make_shared<esdc::api::ReportsOf<esdc::report::Service>>(reports_),
        .Messages = messages_,
        .Hub = hub_,
        .Bus = bus_,
    }));
    // Routes in this order: the E-SDC API, then the POS service and the web control panel.
    mux_ = std::make_unique<http::Mux>();
    // A failed registration is only logged and building goes on, so the app can run with some
    // routes absent. The POS service and the panel are treated the same way.
    if (auto r = api_->Register(*mux_); !r) log::Error("Couldn't register the E-SDC API", {{"err", r.error()}});
    localAudit_ = Built(taxcore::local::Service::New({
        .Card = std::make_shared<taxcore::local::CardOf<card::Service>>(card_),
        .Commands = std::make_shared<taxcore::local::CommandsOf<taxcore::commands::Service>>(commands_),
        .Store = store_,
        .Bus = bus_,
        .FiscalLock = fiscalLock_,
        .Text = [](std::string_view key, const std::vector<events::Value>& args) { return ui::notify::Text(key, args); },
        .ProofOfAuditRequest = [audit = audit_](taxcore::local::Card&) { return audit->ProofOfAuditRequest(); },
        .ErrorReports = options.ErrorReports,
        .DeviceID = [config = config_] { return config->MRC(); },
        .Drives = {},
    }));
    history_ = std::make_shared<esdc::history::Service>(store_, watcher_);
    // The index is read once the card can sign, so that the start does not wait on it.
    bus_->Subscribe<events::StateChange>([history = std::weak_ptr(history_)](events::StateChange e) {
        if (auto h = history.lock(); h && e.State == events::CardState::Active) h->Warm();
    });
    // Covers a card that became active before the subscription, whose event would be missed.
    // Asking after subscribing leaves no gap, but both may fire, so Warm can be called twice.
    if (card_->State() == events::CardState::Active) history_->Warm();
    // Agent.Enabled is passed as a plain value, so a later change of the setting does not reach
    // the panel. Without a printing service the panel and the POS service both get a null printing
    // part.
    panel_ = Built(ui::web::Server::New({
        .Settings = settings_,
        .Card = std::make_shared<ui::web::CardOf<card::Service>>(card_),
        .Status = std::make_shared<ui::web::StatusOf<esdc::status::Service>>(status_),
        .Monitor = [monitor = monitor_] { return monitor->State(); },
        .PendingPackages = [audit = audit_] { return audit->PendingCount(); },
        .Reports = std::make_shared<ui::web::ReportsOf<esdc::report::Service>>(reports_),
        .History = std::make_shared<ui::web::HistoryOf<esdc::history::Service>>(history_),
        .AgentEnabled = settings_->Get()->Agent.Enabled,
        .LocalAudit = std::make_shared<ui::web::LocalAuditOf<taxcore::local::Service>>(localAudit_),
        .Hub = hub_,
        .Online = [net = net_] { return net->Available(); },
        .Printing = printing_ ? std::make_shared<ui::web::PrintingOf<agent::printing::Service>>(printing_) : nullptr,
        .Hostname = {},
    }));
    // The POS service (pos.enabled) with its routes, before the panel's routes.
    if (settings_->Get()->Agent.Enabled) {
        // Made only with the POS service on; Start gives the same object to the HTTP server, which
        // gets an empty pointer when it is off.
        forwards_ = std::make_shared<http::Forwards>();
        agent_ = Built(agent::Service::New({
            .Settings = settings_,
            .Store = store_,
            .Reports = std::make_shared<esdc::api::ReportsOf<esdc::report::Service>>(reports_),
            .Messages = messages_,
            .Renderer = renderer_,
            .API = api_,
            .Printer = printing_ ? std::make_shared<agent::PrinterOf<agent::printing::Service>>(printing_) : nullptr,
            .Forwards = forwards_,
        }));
        if (auto r = agent_->Register(*mux_); !r) log::Error("Couldn't register the POS service", {{"err", r.error()}});
    }
    if (auto r = panel_->Register(*mux_); !r) log::Error("Couldn't register the web control panel", {{"err", r.error()}});
}

// The scheduler's tasks use the app's members: they end before the members do.
App::~App() {
    if (scheduler_) scheduler_->Join();
}

std::unique_ptr<App> New(std::shared_ptr<config::Settings> settings, AppOptions options) {
    return std::make_unique<App>(std::move(settings), std::move(options));
}

// The stored address is swapped in one step, so parallel callers each compare with the value they
// replaced. Only host and port are compared: a change of path alone starts no check. The monitor's
// own TaxCore callback comes here through BaseURI(), so CheckSoon may be called from inside that
// callback; without the comparison every round could ask for another.
void App::setBaseURI(std::string uri) {
    auto now = std::make_shared<const std::string>(std::move(uri));
    auto was = baseURI_.exchange(now);
    // A TaxCore address the network monitor has not tried yet: checked now, not at its next round.
    const std::string target = hostPort(*now);
    if (net_ && !target.empty() && (!was || hostPort(*was) != target)) net_->CheckSoon();
}

void App::ListenState(std::function<void(const esdc::status::State&)> listener) { monitor_->Listen(std::move(listener)); }

// Reads the card's certificate on each call and can change state. No result gives the last stored
// address, which may be empty; an empty result is returned but not stored; an address is stored
// through setBaseURI, which may start a network check, and then returned.
std::string App::BaseURI() {
    auto uri = CardBaseURI(card_->CertificateInfo(), settings_->Env() == "prod");
    if (!uri) return *baseURI_.load();
    if (!uri->empty()) setBaseURI(*uri);  // a refused card leaves the last one as it was
    return *uri;
}

// Version 2.1.0 with build 57 gives "2.1.0-b57"; without a build the version stands alone.
std::string App::version() const {
    std::string v = settings_->Version();
    if (std::string b = settings_->Build(); !b.empty()) v += "-b" + b;
    return v;
}

uint16_t App::Port() const { return server_ ? server_->Port() : static_cast<uint16_t>(settings_->Port()); }

// Listening comes before the background parts because it can fail: a port already taken returns an
// error while none of them runs, so there is nothing to undo.
Result<void> App::Start() {
    const int64_t port = settings_->Port();
    // Outermost first: the log's client, CORS, canonical path, then the exchange log when it is on.
    http::Handler handler = mux_->AsHandler();
    if (exchange_) handler = esdc::api::WithExchangeLog(std::move(handler), exchange_);
    handler = esdc::api::WithClientLog(esdc::api::WithCORS(esdc::api::WithCanonicalPath(std::move(handler))));
    http::ServerOptions opts;
    opts.Port = static_cast<uint16_t>(port);
    opts.HeaderTimeout = 30s;
    // The lane of the route that will serve the request, after the same canonical path.
    opts.LaneOf = [mux = mux_.get()](std::string_view method, std::string_view path) {
        return mux->LaneOf(method, esdc::api::CanonicalPath(path));
    };
    opts.Forwards = forwards_;
    // An invoice the front drops because its client has gone is logged as one refused so.
    opts.Dropped = [mux = mux_.get()](const http::Request& r) {
        // The pattern is looked up by the canonical path, since the raw one may miss the route
        // that would have served the request. Other dropped requests are not logged here.
        if (esdc::api::IsInvoicePattern(mux->PatternOf(r.Method, esdc::api::CanonicalPath(r.Url.Path))))
            esdc::api::LogClientGone(r);
    };
    // What the front reports counts as its client's, as the lines of handlers do.
    opts.Panic = [](std::string_view client, std::string_view err) {
        log::ClientScope scope(http::AddressPart(client));
        log::Error("http: panic serving", {{"client", client}, {"err", err}});
    };
    opts.Refused = [](std::string_view peer, http::RefusalKind kind, std::string_view method, std::string_view path,
                      uint64_t leftOut) {
        log::ClientScope scope{std::string(peer)};
        std::vector<log::Attr> attrs{{"peer", peer}, {"method", method}, {"path", path}};
        if (leftOut > 0) attrs.emplace_back("suppressed", leftOut);
        // A report by itself of those left out (method and path empty) stands for them only.
        const uint64_t stands = method.empty() && path.empty() ? std::max<uint64_t>(leftOut, 1) : leftOut + 1;
        // The count covers the refusals behind one line. A report with a method or path and 4 left
        // out stands for 5, itself included; one with both empty and 4 left out stands for 4, and
        // for no fewer than 1.
        log::LogCounted(log::Level::Warn, http::RefusalText(kind), attrs, stands);
    };
    auto server = http::Server::Listen(opts, std::move(handler));
    if (!server)
        return Fail(Wrapf(server.error(), "couldn't listen on port {} (is another instance running?)", port));
    server_ = std::move(*server);
    server_->Start();

    // The network monitor goes first, as the clock asks it whether the device is online; the
    // scheduler follows, because it takes its time from the clock.
    net_->Start();
    clock_->Start();
    scheduler_->Start();
    log::Info("Application running",
              {{"name", settings_->DisplayName()}, {"version", version()}, {"port", static_cast<int64_t>(Port())}});
    // The setting was read at construction. With it off the card service is not started here, yet
    // Stop still calls card_->Stop(), which has to cope with that.
    if (enableSDC_) card_->Start();
    return {};
}

// False before Stop and when TaxCore was not initialized, as there is no future then; true only
// while the notice is still being sent. The wait of zero looks without blocking. Stop assigns the
// future, so ask from the same thread or after it has returned.
bool App::OfflineNoticePending() const {
    return offlineSent_.valid() && offlineSent_.wait_for(0s) != std::future_status::ready;
}

// The offline notice goes first, while the network monitor and the clock still run. The server
// stops next, before the parts its handlers use; the clock and the network monitor stop last,
// because the other parts ask them for the time and the connection.
void App::Stop() {
    log::Info("Shutting down");
    if (taxcore_->Initialized()) {
        // The promise is shared with the thread because the notice may outlast Stop, and the
        // thread must still have something to fulfil.
        auto sent = std::make_shared<std::promise<void>>();
        offlineSent_ = sent->get_future().share();
        // The thread is a member and takes no stop token, so destroying the app waits until
        // NotifyOffline returns, even when the 5 s wait below has run out.
        offline_ = std::jthread([online = online_, sent] {
            online->NotifyOffline();
            sent->set_value();
        });
        (void)offlineSent_.wait_for(5s);  // then on regardless
    }
    if (server_) server_->Stop(5s);
    card_->Stop();
    scheduler_->Stop();
    if (updater_) updater_->Stop();
    clock_->Stop();
    net_->Stop();
}

}  // namespace kvirn::app
