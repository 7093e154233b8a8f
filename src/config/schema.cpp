/*
 * Binds each dotted settings key to an accessor into Config and to a built-in default, all in one
 * constant table. Lookups by key or section walk that table, and Default() builds a Config by
 * writing each row's default through the row's own accessor. Get, Set, Show and Parse work on one
 * field through the same accessor. The accessor variant and the value variant list their types in
 * the same order, so a field's kind tells which value type it takes. The table is built on first
 * use and stays constant, so pointers and spans into it remain valid while the program runs.
 */
#include "config/schema.hpp"

#include <type_traits>

#include "lib/text/text.hpp"

namespace kvirn::config {

namespace {

// T is deduced from the accessor alone, because type_identity_t keeps def out of deduction. For
// server.port T is int64_t and the int literal 8787 converts to it; deducing from both arguments
// would conflict and not compile.
template <class T>
Field Make(std::string_view key, T& (*ref)(Config&), std::type_identity_t<T> def) {
    // def already has the type T, so the variant picks the alternative that matches the
    // accessor's.
    return Field{key, ref, FieldValue(std::move(def))};
}

// The unary plus turns the lambda into a plain function pointer, which Make needs to deduce T. The
// return type auto& gives the member itself and not a copy, so Set can write through it. A default
// with a comma in it needs its own parentheses, as the QRSize row has, or the macro would see a
// fourth argument.
#define KV_FIELD(key, member, def) Make(key, +[](Config& c) -> auto& { return c.member; }, def)

// The table is a local static, so the first call builds it, exactly once even with several
// threads. The keys are views of string literals and never dangle.
const std::vector<Field>& Table() {
    using S = std::string;
    // Row order is the order Fields() and FieldsUnder() return, and the tests require it to equal
    // the key order of the default settings file. A new row therefore needs its key at the same
    // place in that file, with the same value.
    static const std::vector<Field> table = {
        KV_FIELD("server.port", Server.Port, 8787),
        KV_FIELD("server.ui-remote-addresses", Server.UIRemoteAddresses, S()),

        KV_FIELD("logging.level", Logging.Level, S("INFO")),
        KV_FIELD("logging.api-exchange", Logging.APIExchange, false),

        KV_FIELD("sdc.enabled", SDC.Enabled, true),
        KV_FIELD("sdc.data-directory", SDC.DataDirectory, S("data")),
        KV_FIELD("sdc.pkcs11-library", SDC.PKCS11Library, S()),
        KV_FIELD("sdc.date-time-offset", SDC.DateTimeOffset, false),

        KV_FIELD("audit.keep-days", Audit.KeepDays, 90),

        KV_FIELD("desktop.notifications", Desktop.Notifications, true),
        KV_FIELD("desktop.local-audit-auto-trigger", Desktop.LocalAuditAutoTrigger, false),
        KV_FIELD("desktop.autostart", Desktop.Autostart, true),

        KV_FIELD("journal.row-length", Journal.RowLength, 40),
        KV_FIELD("journal.template", Journal.Template, S()),
        KV_FIELD("journal.locale-dir", Journal.LocaleDir, S("config/locale")),
        KV_FIELD("journal.format.price", Journal.Format.Price, S("#,##0.00")),
        KV_FIELD("journal.format.quantity", Journal.Format.Quantity, S("#,##0.###")),
        KV_FIELD("journal.format.amount", Journal.Format.Amount, S("#,##0.00")),
        KV_FIELD("journal.format.date-time", Journal.Format.DateTime, S("dd.MM.yyyy. HH:mm:ss")),

        KV_FIELD("verification.qr-code.module-scale", Verification.QRCode.ModuleScale, 3),
        KV_FIELD("verification.qr-code.size", Verification.QRCode.Size, 0),

        KV_FIELD("reports.enabled", Reports.Enabled, false),
        KV_FIELD("reports.print.printer", Reports.Print.Printer, S()),
        KV_FIELD("reports.print.format", Reports.Print.Format, S("receipt")),
        KV_FIELD("reports.print.font-name", Reports.Print.FontName, S("IBM Plex")),
        KV_FIELD("reports.print.font-size", Reports.Print.FontSize, 20),
        KV_FIELD("reports.print.margin-left", Reports.Print.MarginLeft, 0),
        KV_FIELD("reports.print.margin-top", Reports.Print.MarginTop, 0),

        KV_FIELD("pos.enabled", Agent.Enabled, true),
        KV_FIELD("pos.sdc-url", Agent.SDCURL, S()),
        KV_FIELD("pos.row-length", Agent.RowLength, 40),
        KV_FIELD("pos.gtin-enabled", Agent.GTINEnabled, false),
        KV_FIELD("pos.receipt-template", Agent.ReceiptTemplate, S()),
        KV_FIELD("pos.a4-invoice-template", Agent.A4InvoiceTemplate, S()),
        KV_FIELD("pos.a4-report-template", Agent.A4ReportTemplate, S()),
        KV_FIELD("pos.logo", Agent.Logo, S("config/logo.png")),

        KV_FIELD("pos.printer.printing-enabled", Agent.Printer.PrintingEnabled, false),
        KV_FIELD("pos.printer.type", Agent.Printer.Type, S()),
        KV_FIELD("pos.printer.name", Agent.Printer.Name, S()),
        KV_FIELD("pos.printer.dpi", Agent.Printer.DPI, 72),
        KV_FIELD("pos.printer.font-name", Agent.Printer.FontName, S("Consolas")),
        KV_FIELD("pos.printer.font-size", Agent.Printer.FontSize, 22),
        KV_FIELD("pos.printer.font-bold", Agent.Printer.FontBold, true),
        KV_FIELD("pos.printer.line-spacing", Agent.Printer.LineSpacing, 6),
        KV_FIELD("pos.printer.margin-left", Agent.Printer.MarginLeft, 0),
        KV_FIELD("pos.printer.margin-top", Agent.Printer.MarginTop, 0),
        KV_FIELD("pos.printer.qr-code-size", Agent.Printer.QRCodeSize, (QRSize{false, 4})),

        KV_FIELD("pos.printer.escpos.connection", Agent.Printer.EscPos.Connection, S("queue")),
        KV_FIELD("pos.printer.escpos.serial-port", Agent.Printer.EscPos.SerialPort, S()),
        KV_FIELD("pos.printer.escpos.baud-rate", Agent.Printer.EscPos.BaudRate, 38400),
        KV_FIELD("pos.printer.escpos.flow-control", Agent.Printer.EscPos.FlowControl, S("dtr-dsr")),
        KV_FIELD("pos.printer.escpos.address", Agent.Printer.EscPos.Address, S()),
        KV_FIELD("pos.printer.escpos.dpi", Agent.Printer.EscPos.DPI, 203),
        KV_FIELD("pos.printer.escpos.print-width", Agent.Printer.EscPos.PrintWidth, 576),
        KV_FIELD("pos.printer.escpos.qr-code-size", Agent.Printer.EscPos.QRCodeSize, 45),
        KV_FIELD("pos.printer.escpos.cut", Agent.Printer.EscPos.Cut, true),

        KV_FIELD("update.mode", Update.Mode, S("auto")),
        KV_FIELD("update.window", Update.Window, S("02:00-05:00")),
        KV_FIELD("update.idle-minutes", Update.IdleMinutes, 15),

        KV_FIELD("testing.smartcard-pin", Testing.SmartcardPIN, S()),
        KV_FIELD("testing.software-version", Testing.SoftwareVersion, S()),
        KV_FIELD("testing.model", Testing.Model, S()),
        KV_FIELD("testing.make", Testing.Make, S()),
        KV_FIELD("testing.registration-code", Testing.RegistrationCode, S()),
        KV_FIELD("testing.update-server", Testing.UpdateServer, S()),
    };
    return table;
}

#undef KV_FIELD

}  // namespace

// "pos.printer.dpi" becomes "pos", "printer", "dpi", the steps to walk down the YAML mappings.
std::vector<std::string> Field::Path() const { return text::Split(key, "."); }

// The accessors take a mutable Config because Set shares them, hence the cast before a plain read.
FieldValue Field::Get(const Config& c0) const {
    Config& c = const_cast<Config&>(c0);  // the reference is only read
    // The explicit return type copies the referenced member into the variant, so the result does
    // not follow later changes of the Config.
    return std::visit([&](auto ref) -> FieldValue { return ref(c); }, ref);
}

// The variant v must hold exactly the field's type: std::get throws std::bad_variant_access for a
// text given to server.port, and the member keeps its value.
void Field::Set(Config& c, const FieldValue& v) const {
    std::visit(
        [&](auto r) {
            auto& slot = r(c);
            // decltype(slot) is a reference type such as int64_t&, and the variant's alternative
            // is int64_t, so the reference is stripped first.
            slot = std::get<std::remove_reference_t<decltype(slot)>>(v);
        },
        ref);
}

std::string ShowValue(const FieldValue& v) {
    // Each alternative has its own overload. Without the one for bool, true would convert to
    // int64_t and show as "1".
    struct {
        std::string operator()(int64_t i) const { return std::to_string(i); }
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(bool b) const { return b ? "true" : "false"; }
        std::string operator()(const QRSize& q) const { return q.String(); }
    } show;
    return std::visit(show, v);
}

std::string Field::Show(const Config& c) const { return ShowValue(Get(c)); }

// Checks the form of the text, not its range: "0" is accepted for server.port here and refused
// only when the whole Config is checked.
Result<void> Field::Parse(Config& c, std::string_view s) const {
    switch (Kind()) {
        case FieldKind::Int: {
            auto v = text::ParseInt(s);
            if (!v) return Fail(Errorf("{} is not a whole number", text::Quote(s)));
            Set(c, *v);
            return {};
        }
        case FieldKind::Bool: {
            auto v = text::ParseBool(s);
            if (!v) return Fail(Errorf("{} is not true or false", text::Quote(s)));
            Set(c, *v);
            return {};
        }
        case FieldKind::QRSize: {
            auto v = ParseQRSize(s);
            // Written before the error is returned, since this kind is reset on failure too: "big"
            // over 7 leaves a field that shows "0".
            Set(c, v ? *v : QRSize{});
            if (!v) return Fail(v.error());
            return {};
        }
        // Text is stored as given, spaces included, so " x " stays " x " and this case cannot
        // fail.
        case FieldKind::Text:
            Set(c, std::string(s));
            return {};
    }
    return {};
}

std::span<const Field> Fields() { return Table(); }

// Compares whole keys, case included. A section such as "pos.printer" has no row of its own and
// gives nullptr.
const Field* FindField(std::string_view key) {
    for (const auto& f : Table()) {
        if (f.key == key) return &f;
    }
    return nullptr;
}

std::vector<const Field*> FieldsUnder(std::string_view section) {
    std::vector<const Field*> out;
    for (const auto& f : Table()) {
        // The length test comes first because it keeps the index in range, and it leaves out a
        // field whose key equals the section. The dot test stops a section from matching a longer
        // word that merely begins with it. For "pos.printer" and "pos.printer.dpi" the character
        // at index 11 is the dot, so the field belongs.
        if (f.key.size() > section.size() && f.key.starts_with(section) && f.key[section.size()] == '.') {
            out.push_back(&f);
        }
    }
    return out;
}

// A key is a section only if some field lies below it, so a field's own key is not one.
bool IsSection(std::string_view key) { return !key.empty() && !FieldsUnder(key).empty(); }

Config Default() {
    Config c{};
    // A Config member without a row in the table is not reached here and keeps its initial value.
    for (const auto& f : Table()) f.Set(c, f.def);
    return c;
}

}  // namespace kvirn::config
