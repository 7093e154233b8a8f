// The configured printer, whether its settings can print, and the two ways their problems
// reach the callers.
#include <fmt/format.h>

#include "agent/printing/printing.hpp"
#include "events/bus.hpp"
#include "lib/text/text.hpp"
#include "logging/log.hpp"
#include "notify/notify.hpp"

namespace kvirn::agent::printing {

// Builds printer configuration errors, resolves the settings to a target to print on, and reports
// what goes wrong. configuredPrinter branches on the printer type and ends in escposTarget or
// checkPrinter; receiptPrinter adds the verdict of receiptsPrint, which is kept under judgedMu_.
// Problems travel as a ConfigError payload inside Error, so fail can log and publish them and
// userError can localise them without parsing text.
Error configError(std::string key, std::vector<std::string> args) {
    // Must be formatted before the next line moves key and args away. Without arguments the
    // brackets stay: "pos.error.printer-not-set []".
    std::string text = fmt::format("{} [{}]", key, fmt::join(args, " "));
    return Error::WithPayload(std::move(text), ConfigError{std::move(key), std::move(args)});
}

const ConfigError* AsConfigError(const Error& e) { return e ? e.As<ConfigError>() : nullptr; }

Result<std::string> Service::checkPrinter(std::string_view name) const {
    if (text::TrimSpace(name).empty()) return Fail(configError("pos.error.printer-not-set"));
    // The name the spooler returns is used from here on, not the one in the settings.
    if (auto found = d_.Spooler->Find(name)) return *found;
    return Fail(configError("pos.error.printer-not-found", {std::string(name)}));
}

Result<Service::target> Service::escposTarget(const config::Config& c) const {
    const config::EscPos& e = c.Agent.Printer.EscPos;
    if (e.Connection == "serial") {
        std::string port(text::TrimSpace(e.SerialPort));
        if (port.empty()) return Fail(configError("pos.error.printer-port-not-set"));
        return target{std::string(EscPosPrinter), e.Connection, std::move(port)};
    }
    if (e.Connection == "network") {
        std::string address(text::TrimSpace(e.Address));
        if (address.empty()) return Fail(configError("pos.error.printer-not-set"));
        return target{std::string(EscPosPrinter), e.Connection, std::move(address)};
    }
    // Any connection other than serial or network lands here, so an unknown value is treated as a
    // spooler printer.
    std::string name = TRY(checkPrinter(c.Agent.Printer.Name));
    return target{std::string(EscPosPrinter), e.Connection, std::move(name)};
}

Result<Service::target> Service::configuredPrinter(const config::Config& c) const {
    const std::string& kind = c.Agent.Printer.Type;
    if (kind.empty()) return Fail(configError("pos.error.printer-not-set"));
    if (kind == EscPosPrinter) return escposTarget(c);
    if (kind != GenericPosPrinter && kind != StandardA4Printer) {
        // An unknown type is reported as a missing printer, with the type itself as the argument.
        return Fail(configError("pos.error.printer-not-found", {kind}));
    }
    std::string name = TRY(checkPrinter(c.Agent.Printer.Name));
    return target{kind, "", std::move(name)};
}

Result<Service::target> Service::receiptPrinter(const config::Config& c) const {
    target t = TRY(configuredPrinter(c));
    // An A4 printer is returned without a verdict, because the receipt settings are judged only
    // for the two receipt kinds.
    if (t.kind == EscPosPrinter || t.kind == GenericPosPrinter) TRY(receiptsPrint(c));
    return t;
}

Result<void> Service::receiptsPrint(const config::Config& c) const {
    std::lock_guard lock(judgedMu_);
    // judgedFor_ starts empty, which differs from any settings, so the first call judges. The lock
    // is held during the check, so callers arriving together wait for one judgement.
    if (judgedFor_ != c.Agent) {
        judged_ = CheckPrintout(c, Printout::Receipts);
        judgedFor_ = c.Agent;
    }
    return judged_;
}

Result<void> Service::CheckSettings(const config::Config& changed, const config::Config& current) const {
    return printing::CheckSettings(changed, current);
}

void Service::CheckAtStart() {
    const auto c = d_.Settings->Get();
    for (Printout p : WillPrint(*c)) {
        // Going through receiptsPrint keeps the verdict, so the first job with unchanged settings
        // need not judge again.
        auto r = p == Printout::Receipts ? receiptsPrint(*c) : CheckPrintout(*c, p);
        // fail is called for its log line and notification; there is no caller to take the error.
        if (!r) (void)fail(r.error());
    }
}

void Service::notify(std::string_view key, std::vector<std::string> args) const {
    if (!bus_) return;
    events::Notification n{events::Level::Error, "pos.label", std::string(key), {}};
    for (std::string& a : args) n.Args.emplace_back(std::move(a));
    bus_->Publish(n);
}

Error Service::fail(Error e) const {
    // Errors of neither kind pass through without a log line or notice. The error comes back
    // unchanged, payload included, so a caller can still hand it to userError.
    if (const ConfigError* c = AsConfigError(e)) {
        logging::Warn("Checking printer configuration failed",
                      {{"key", c->key}, {"args", fmt::format("[{}]", fmt::join(c->args, " "))}});
        notify(c->key, c->args);
    } else if (const Unprintable* u = AsUnprintable(e)) {
        logging::Error("Printer settings can't print", {{"key", u->key}, {"err", e}});
        notify("pos.error.printing-failed", {});
    }
    return e;
}

Error Service::userError(Error e) const {
    const ConfigError* c = AsConfigError(e);
    if (!c) return e;
    // c points into e, so the arguments are copied rather than moved out of it.
    std::vector<events::Value> args(c->args.begin(), c->args.end());
    return Error::New(ui::notify::Text(c->key, args));
}

}  // namespace kvirn::agent::printing
