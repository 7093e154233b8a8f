#include "app/app.hpp"

#include <future>
#include <thread>

#include <fmt/format.h>

#include "esdc/clock/sntp.hpp"
#include "esdc/api/middleware.hpp"
#include "logging/log.hpp"

namespace kvirn::app {
namespace log = logging;
using namespace std::chrono_literals;

namespace {

// The secure element as the configuration cache needs it.
class ConfigCard final : public config::Card {
public:
    explicit ConfigCard(std::shared_ptr<card::Service> s) : s_(std::move(s)) {}
    Result<void> CheckCardPresence() override { return s_->CheckCardPresence(); }

private:
    std::shared_ptr<card::Service> s_;
};

// The secure element as the audit service needs it.
class AuditCard final : public taxcore::audit::Card {
public:
    explicit AuditCard(std::shared_ptr<card::Service> s) : s_(std::move(s)) {}
    Result<model::AmountStatus> AmountStatus() override { return s_->AmountStatus(); }
    Result<card::RSAPublicKey> ExportPublicKey() override { return s_->ExportPublicKey(); }
    Result<card::Bytes> StartAudit() override { return s_->StartAudit(); }

private:
    std::shared_ptr<card::Service> s_;
};

// The fiscal clock as the invoice service needs it.
class InvoiceClock final : public esdc::invoice::Clock {
public:
    explicit InvoiceClock(std::shared_ptr<esdc::clock::Service> c) : c_(std::move(c)) {}
    model::Instant Now() override { return c_->Now(); }
    model::Instant NowRoundedToSeconds() override { return c_->NowRoundedToSeconds(); }
    std::chrono::nanoseconds Offset() override { return c_->Offset(); }

private:
    std::shared_ptr<esdc::clock::Service> c_;
};

// The audit service as the invoice service's Auditor.
class Auditor final : public esdc::invoice::Auditor {
public:
    explicit Auditor(std::shared_ptr<taxcore::audit::Service> a) : a_(std::move(a)) {}
    Result<void> Create(const model::InvoiceRequest& request, const model::InvoiceResponse& response) override {
        return a_->Create(request, response);
    }

private:
    std::shared_ptr<taxcore::audit::Service> a_;
};

// The secure element as the report service needs it.
class ReportCard final : public esdc::report::Card {
public:
    explicit ReportCard(std::shared_ptr<card::Service> s) : s_(std::move(s)) {}
    Result<void> CheckCardPresence() override { return s_->CheckCardPresence(); }
    Result<model::Subject> Subject() override { return s_->Subject(); }

private:
    std::shared_ptr<card::Service> s_;
};

class ReportClock final : public esdc::report::Clock {
public:
    explicit ReportClock(std::shared_ptr<esdc::clock::Service> c) : c_(std::move(c)) {}
    model::Instant Now() const override { return c_->Now(); }

private:
    std::shared_ptr<esdc::clock::Service> c_;
};

// The report service as the invoice service's ReportStore.
class ReportStore final : public esdc::invoice::ReportStore {
public:
    explicit ReportStore(std::shared_ptr<esdc::report::Service> r) : r_(std::move(r)) {}
    bool Activated() override { return r_->Activated(); }
    void SaveInvoice(const model::InvoiceRequestDTO& request, const model::InvoiceResponse& response) override {
        r_->SaveInvoice(request, response);
    }

private:
    std::shared_ptr<esdc::report::Service> r_;
};

}  // namespace

std::string hostPort(std::string_view uri) {
    for (std::string_view prefix : {"https://", "http://"})
        if (uri.size() > prefix.size() && uri.starts_with(prefix)) uri.remove_prefix(prefix.size());
    uri = uri.substr(0, uri.find('/'));
    if (uri.empty()) return {};
    // Already host and port: "host:port" or "[v6]:port".
    if (uri.front() == '[') {
        auto close = uri.find(']');
        if (close != std::string_view::npos && close + 1 < uri.size() && uri[close + 1] == ':' &&
            uri.find(':', close + 2) == std::string_view::npos && uri.find('[', 1) == std::string_view::npos)
            return std::string(uri);
    } else if (auto c = uri.find(':'); c != std::string_view::npos && uri.find(':', c + 1) == std::string_view::npos &&
                                       uri.find_first_of("[]") == std::string_view::npos) {
        return std::string(uri);
    }
    std::string host(uri);
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return host + ":443";
}

int64_t DaysLeft(const model::Instant& expiry, const model::Instant& now) {
    return model::DateOf(expiry).DaysSince(model::DateOf(now));
}

ExpiryNotice CertificateNotices(int64_t daysLeft) {
    ExpiryNotice n;
    auto note = [&](events::Level level, std::string text, std::vector<events::Value> args) {
        n.notifications.push_back(events::Notification{level, "", std::move(text), std::move(args)});
    };
    if (daysLeft > 30) return n;
    if (daysLeft > 10) {
        note(events::Level::Warning, "info.certificate-expiring", {daysLeft});
        return n;
    }
    n.event = true;
    if (daysLeft <= 0)
        note(events::Level::Error, "error.certificate-expired", {});
    else
        note(events::Level::Warning, "info.certificate-expiring", {daysLeft});
    return n;
}

App::App(std::shared_ptr<config::Settings> settings, AppOptions options)
    : Settings(std::move(settings)),
      Bus(events::NewBus()),
      enableSDC_(Settings->Get()->SDC.Enabled),
      exchange_(std::move(options.Exchange)) {
    baseURI_.store(std::make_shared<const std::string>());
    auto cfg = Settings->Get();

    // 2. The data store.
    Store = std::make_shared<esdc::store::Store>(Settings->DataDir());
    // 3. The network monitor, with TaxCore's host as its last target.
    auto targets = options.NetTargets.empty() ? netcheck::PublicResolvers() : options.NetTargets;
    Net = std::make_unique<netcheck::Monitor>(
        [bus = Bus](bool available) { bus->Publish(events::InternetStatus{available}); },
        [this] { return hostPort(BaseURI()); }, std::move(targets));
    // 4. The fiscal clock.
    Clock = std::make_shared<esdc::clock::Service>(
        Bus, [net = Net.get()] { return net->Available(); }, esdc::clock::sntpOffset);
    // 5. The secure element.
    Card = card::NewService(options.Backend, std::make_shared<card::BusPublisher>(Bus),
                            [clock = Clock] { return clock->Now(); });
    // 6. TaxCore's configuration and the device serial number.
    Config = std::make_shared<config::Service>(Settings, Store, Bus, std::make_shared<ConfigCard>(Card));
    Config->Init();
    // 7. The TaxCore client joins here.
    // 8. Journal texts and renderer.
    Messages = esdc::journal::NewMessages(Settings->Path(cfg->Journal.LocaleDir));
    Renderer = std::make_shared<esdc::journal::Renderer>();
    // 9. The command service and its executors join here.
    // 10. The invoice service.
    Invoices = std::make_shared<esdc::invoice::Service>();
    // 11. The audit service, the invoice service's Auditor.
    Audit = std::make_shared<taxcore::audit::Service>(
        taxcore::audit::Service::Deps{std::make_shared<AuditCard>(Card), Store});
    // 12. The TaxCore public key executor joins here.
    // 13. The report service, the invoice service's ReportStore.
    Reports = std::make_shared<esdc::report::Service>(Settings, Config, Store, std::make_shared<ReportCard>(Card),
                                                      std::make_shared<ReportClock>(Clock), Messages, Renderer);
    Invoices->Reports = std::make_shared<ReportStore>(Reports);
    // 14. The scheduler, the invoice service's Runner.
    Scheduler = std::shared_ptr<tasks::Scheduler>(tasks::New([inv = Invoices.get()] { return inv->InProgress(); },
                                                             [clock = Clock.get()] { return clock->Now().SysTime(); }));
    Invoices->Card = std::make_shared<esdc::invoice::CardOf<card::Service>>(Card);
    Invoices->Config = Config;
    Invoices->Store = Store;
    Invoices->Clock = std::make_shared<InvoiceClock>(Clock);
    Invoices->Audit = std::make_shared<Auditor>(Audit);
    Invoices->Runner = Scheduler;
    Invoices->Bus = Bus;
    Invoices->Messages = Messages;
    Invoices->Renderer = std::make_shared<esdc::invoice::RendererOf<esdc::journal::Renderer>>(Renderer);
    Invoices->FiscalLock = &fiscalLock_;
    // 15. The status service. 16. The state monitor.
    Status = std::make_shared<esdc::status::Service>(esdc::status::Service::Deps{
        .Settings = std::make_shared<esdc::status::SettingsOf<config::Settings>>(Settings),
        .Config = std::make_shared<esdc::status::ConfigOf<config::Service>>(Config),
        .Card = std::make_shared<esdc::status::CardOf<card::Service>>(Card),
        .Store = std::make_shared<esdc::status::StoreOf<esdc::store::Store>>(Store),
        .Now = [clock = Clock.get()] { return clock->Now(); },
        .Online = [net = Net.get()] { return net->Available(); },
        .Languages = [messages = Messages] { return messages->SupportedLanguages(); },
        .BaseURI = [this] { return BaseURI(); },
        .FreeMB = {},
    });
    Monitor = esdc::status::NewMonitor(*Bus);
    // 17. The notification hub; without a desktop sink under headless.
    Hub = ui::notify::NewHub(options.Desktop);
    Hub->Listen(*Bus);
    // 18. The E-SDC API, registered on the router first.
    API = std::make_shared<esdc::api::Server>();
    API->Settings = Settings;
    API->Config = std::make_shared<esdc::api::ConfigOf<config::Service>>(Config);
    API->Card = std::make_shared<esdc::api::CardOf<card::Service>>(Card);
    API->Invoices = std::make_shared<esdc::api::InvoicesOf<esdc::invoice::Service>>(Invoices);
    API->Status = std::make_shared<esdc::api::StatusOf<esdc::status::Service>>(Status);
    API->Reports = std::make_shared<esdc::api::ReportsOf<esdc::report::Service>>(Reports);
    API->Messages = Messages;
    API->Hub = Hub;
    API->Bus = Bus;
    Mux = std::make_unique<http::Mux>();
    if (auto r = API->Register(*Mux); !r) log::Error("Couldn't register the E-SDC API", {{"err", r.error()}});
    // 19. Local audit, 20. web control panel, 21. POS service (pos.enabled), 22. the panel's
    // routes and 23. the updater join here, in this order.
    // 24. The application's own event handlers.
    Bus->Subscribe<events::StateChange>([this](events::StateChange e) { onStateChange(e); });
    Bus->Subscribe<events::SecureToken>([this](events::SecureToken e) { onSecureToken(e); });
    // 25. The scheduled tasks.
    registerTasks();
}

App::~App() = default;

std::unique_ptr<App> New(std::shared_ptr<config::Settings> settings, AppOptions options) {
    return std::make_unique<App>(std::move(settings), std::move(options));
}

model::Instant App::Now() const { return Clock->Now(); }

std::string App::BaseURI() {
    if (auto info = Card->CertificateInfo()) {
        baseURI_.store(std::make_shared<const std::string>(info->BaseURI));
        return info->BaseURI;
    }
    return *baseURI_.load();
}

std::string App::versionWithoutBuild() const { return Settings->Version(); }

std::string App::version() const {
    std::string v = versionWithoutBuild();
    if (std::string b = Settings->Build(); !b.empty()) v += "-b" + b;
    return v;
}

uint16_t App::Port() const { return server_ ? server_->Port() : static_cast<uint16_t>(Settings->Port()); }

Result<void> App::Start() {
    const int64_t port = Settings->Port();
    // Outermost first: CORS, canonical path, then the exchange log when it is on.
    http::Handler handler = Mux->AsHandler();
    if (exchange_) handler = esdc::api::WithExchangeLog(std::move(handler), exchange_);
    handler = esdc::api::WithCORS(esdc::api::WithCanonicalPath(std::move(handler)));
    http::ServerOptions opts;
    opts.Port = static_cast<uint16_t>(port);
    opts.HeaderTimeout = 30s;
    opts.Panic = [](std::string_view client, std::string_view err) {
        log::Error("http: panic serving", {{"client", client}, {"err", err}});
    };
    auto server = http::Server::Listen(opts, std::move(handler));
    if (!server)
        return Fail(Wrapf(server.error(), "couldn't listen on port {} (is another instance running?)", port));
    server_ = std::move(*server);
    server_->Start();

    Net->Start();
    Clock->Start();
    Scheduler->Start();
    log::Info("Application running",
              {{"name", Settings->DisplayName()}, {"version", version()}, {"port", static_cast<int64_t>(Port())}});
    if (enableSDC_) Card->Start();
    return {};
}

void App::Stop() {
    log::Info("Shutting down");
    // The offline notice to TaxCore (at most 5 s) joins here with the TaxCore client.
    if (server_) server_->Stop(5s);
    Card->Stop();
    Scheduler->Stop();
    Clock->Stop();
    Net->Stop();
}

}  // namespace kvirn::app
