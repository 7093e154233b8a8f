// The settings check and the parsers of the settings' special text forms.
#include <array>

#include "config/config.hpp"
#include "config/editor.hpp"
#include "config/flow_controls.hpp"
#include "config/receipt_limits.hpp"
#include "decimal/pattern.hpp"
#include "model/date_pattern.hpp"
#include "lib/text/text.hpp"
#include "qrcode/qrcode.hpp"

namespace kvirn::config {

namespace {

// Leaves the third member of Problem at its default, where AddWord sets it to true.
void Add(std::vector<Problem>& problems, std::string_view key, std::string msg) {
    problems.push_back(Problem{std::string(key), std::move(msg)});
}

// A value that is not one of its field's words.
void AddWord(std::vector<Problem>& problems, std::string_view key, std::string msg) {
    problems.push_back(Problem{std::string(key), std::move(msg), true});
}

// A template because callers pass both fixed arrays and the list from FlowControls(). The match is
// exact, case included, so a caller that wants to ignore case must convert the value first, as the
// logging level check does.
template <class List>
bool Contains(const List& words, std::string_view s) {
    for (std::string_view w : words) {
        if (w == s) return true;
    }
    return false;
}

std::string Joined(std::span<const std::string_view> words) {
    std::string out;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i) out += ", ";
        out += words[i];
    }
    return out;
}

bool HttpURL(std::string_view s) {
    auto u = ParseURLReference(s);
    return u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty();
}

// H:MM or HH:MM, 0-23 and 00-59.
std::optional<std::chrono::minutes> TimeOfDay(std::string_view s) {
    size_t colon = s.find(':');
    // Exactly two characters must follow the colon: "2:00" has the colon at 1 and size 4, while
    // "02:0" has it at 2 and would need size 5. This also limits both numbers to two digits, so
    // the sums below cannot overflow.
    if (colon == std::string_view::npos || colon < 1 || colon > 2 || s.size() != colon + 3) return std::nullopt;
    int h = 0, m = 0;
    // One pass fills both numbers, digits before the colon going to h and those after it to m. A
    // second colon is not a digit and is refused.
    for (size_t i = 0; i < s.size(); ++i) {
        if (i == colon) continue;
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        (i < colon ? h : m) = (i < colon ? h : m) * 10 + (s[i] - '0');
    }
    if (h > 23 || m > 59) return std::nullopt;
    return std::chrono::hours(h) + std::chrono::minutes(m);
}

}  // namespace

std::string QRSize::String() const { return Auto ? "Auto" : std::to_string(Scale); }

// Only the form is checked: "0" and "-3" parse, and Config::Problems applies the range 1-20 later.
Result<QRSize> ParseQRSize(std::string_view s) {
    std::string_view t = text::TrimSpace(s);
    if (text::EqualFold(t, "auto")) return QRSize{true, 0};
    if (auto v = text::ParseInt(t)) return QRSize{false, *v};
    return Fail(Errorf("qr-code-size must be Auto or a number: {}", text::Quote(s)));
}

// Blank text is valid and gives a default Window. The end may be earlier than the start, as in
// 22:00-02:30, but equal times are refused because they do not tell an empty span from a whole
// day.
Result<Window> ParseWindow(std::string_view s) {
    std::string_view t = text::TrimSpace(s);
    if (t.empty()) return Window{};
    // Quotes the trimmed text, unlike ParseQRSize, which quotes its input as given.
    auto bad = [&] { return Fail(Errorf("{} is not a time window like 02:00-05:00", text::Quote(t))); };
    size_t dash = t.find('-');
    if (dash == std::string_view::npos) return bad();
    auto start = TimeOfDay(text::TrimSpace(t.substr(0, dash)));
    // A second dash ends up in this part and makes TimeOfDay refuse it.
    auto end = TimeOfDay(text::TrimSpace(t.substr(dash + 1)));
    if (!start || !end || *start == *end) return bad();
    return Window{*start, *end};
}

// Stops at the first bad entry and returns its error without the entries already read. Blank
// entries are skipped, so empty text gives an empty list and a stray comma does no harm.
Result<std::vector<Prefix>> ParseAddresses(std::string_view s) {
    std::vector<Prefix> out;
    for (const auto& raw : text::Split(s, ",")) {
        std::string_view part = text::TrimSpace(raw);
        if (part.empty()) continue;
        if (part.find('/') == std::string_view::npos) {
            if (auto a = ParseAddr(part)) {
                Addr addr = a->Unmap();
                addr.zone.clear();
                out.push_back(Prefix{addr, addr.BitLen()});
                continue;
            }
        } else if (auto p = ParsePrefix(part)) {
            out.push_back(*p);
            continue;
        }
        return Fail(Errorf("{} is not an IP address or network", text::Quote(part)));
    }
    return out;
}

// Appends to the caller's list, so these problems appear at the place where Config::Problems makes
// the call. It does not look at the printer type.
void EscPos::validate(std::vector<Problem>& problems) const {
    static constexpr std::array<std::string_view, 3> connections = {"queue", "serial", "network"};
    if (!Contains(connections, Connection)) {
        AddWord(problems, "pos.printer.escpos.connection",
                fmt::format("{} is not one of {}", text::Quote(Connection), Joined(connections)));
    }
    auto flows = FlowControls();
    if (!Contains(flows, FlowControl)) {
        AddWord(problems, "pos.printer.escpos.flow-control",
                fmt::format("{} is not one of {}", text::Quote(FlowControl), Joined(flows)));
    }
    if (BaudRate < 1) Add(problems, "pos.printer.escpos.baud-rate", "must be at least 1");
    if (DPI < 100 || DPI > 600) Add(problems, "pos.printer.escpos.dpi", fmt::format("{} is outside 100-600", DPI));
    if (PrintWidth < 128 || PrintWidth > 2048) {
        Add(problems, "pos.printer.escpos.print-width", fmt::format("{} is outside 128-2048 dots", PrintWidth));
    }
    if (QRCodeSize < 40 || QRCodeSize > 50) {
        Add(problems, "pos.printer.escpos.qr-code-size",
            fmt::format("{} mm is outside {}-{} mm (PURS)", QRCodeSize, 40, 50));
    }
}

// Runs every rule without stopping at the first failure, so one pass reports all bad settings. The
// order of the checks is the order of the messages, which the tests compare as a whole.
std::vector<Problem> Config::Problems() const {
    std::vector<Problem> p;
    if (Server.Port < 1 || Server.Port > 65535) {
        Add(p, "server.port", fmt::format("{} is not a port number", Server.Port));
    }
    // The parsed list is discarded; the call is made for its error alone. The window and the
    // patterns below are checked the same way.
    if (auto a = ParseAddresses(Server.UIRemoteAddresses); !a) {
        Add(p, "server.ui-remote-addresses", a.error().Text());
    }
    if (Audit.KeepDays < 0) Add(p, "audit.keep-days", "must not be negative");
    static constexpr std::array<std::string_view, 5> levels = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
    // Upper-casing lets "info" and "Warn" pass, but nothing is trimmed, so " info " fails. The
    // message quotes the value as it was written.
    if (!Contains(levels, text::ToUpper(Logging.Level))) {
        AddWord(p, "logging.level",
                fmt::format("{} is not TRACE, DEBUG, INFO, WARN or ERROR", text::Quote(Logging.Level)));
    }
    if (Journal.RowLength < 16 || Journal.RowLength > 200) {
        Add(p, "journal.row-length", fmt::format("{} is outside 16-200", Journal.RowLength));
    }
    if (Agent.RowLength < 16 || Agent.RowLength > 200) {
        Add(p, "pos.row-length", fmt::format("{} is outside 16-200", Agent.RowLength));
    }
    const std::pair<std::string_view, const std::string*> patterns[] = {
        {"journal.format.price", &Journal.Format.Price},
        {"journal.format.quantity", &Journal.Format.Quantity},
        {"journal.format.amount", &Journal.Format.Amount},
    };
    // The three number patterns share one rule; a new one needs only a row in the table above.
    for (const auto& [key, value] : patterns) {
        if (auto r = decimal::ParsePattern(*value); !r) Add(p, key, r.error().Text());
    }
    if (auto r = model::ParseDatePattern(Journal.Format.DateTime); !r) {
        Add(p, "journal.format.date-time", r.error().Text());
    }
    // Beyond these the QR code could not be built, and invoices would go out without it.
    if (Verification.QRCode.ModuleScale < 1) Add(p, "verification.qr-code.module-scale", "must be at least 1");
    if (Verification.QRCode.ModuleScale > qrcode::maxModuleScale) {
        Add(p, "verification.qr-code.module-scale",
            fmt::format("{} is above {} pixels per module: the QR code could exceed {} pixels a side",
                        Verification.QRCode.ModuleScale,
                        qrcode::maxModuleScale, qrcode::maxSide));
    }
    // Zero is accepted here, while the module scale must be at least 1.
    if (Verification.QRCode.Size < 0) Add(p, "verification.qr-code.size", "must not be negative");
    if (Verification.QRCode.Size > qrcode::maxSide) {
        Add(p, "verification.qr-code.size",
            fmt::format("{} is above the largest QR code, {} pixels a side", Verification.QRCode.Size, qrcode::maxSide));
    }
    if (Reports.Print.Format != "receipt" && Reports.Print.Format != "a4") {
        AddWord(p, "reports.print.format",
                fmt::format("{} is not {} or {}", text::Quote(Reports.Print.Format), "receipt", "a4"));
    }
    // Reports printed on a receipt printer go through the receipt renderer too.
    if (auto e = receipt::FontSizeProblem(Reports.Print.FontSize)) Add(p, "reports.print.font-size", *e);
    if (auto e = receipt::MarginProblem(Reports.Print.MarginLeft)) Add(p, "reports.print.margin-left", *e);
    if (auto e = receipt::MarginProblem(Reports.Print.MarginTop)) Add(p, "reports.print.margin-top", *e);
    // An empty URL counts as not set and is not checked.
    if (!Agent.SDCURL.empty() && !HttpURL(Agent.SDCURL)) {
        Add(p, "pos.sdc-url", fmt::format("{} is not an http(s) URL", text::Quote(Agent.SDCURL)));
    }
    // The empty type is valid, which is why the message below starts at types[1].
    static constexpr std::array<std::string_view, 4> types = {"", "GenericPosPrinter", "StandardA4Printer",
                                                              "EscPosPrinter"};
    const AgentPrinter& pr = Agent.Printer;
    if (!Contains(types, pr.Type)) {
        AddWord(p, "pos.printer.type",
                fmt::format("{} is not {}, {} or {}", text::Quote(pr.Type), types[1], types[2], types[3]));
    }
    // The else-if chain gives at most one problem for this key. Dividing as double matters:
    // 1440/72 is exactly 20 and passes, 1441/72 is about 20.01 and fails, yet integer division
    // would give 20 for both.
    if (pr.DPI < 1) Add(p, "pos.printer.dpi", "must be at least 1");
    // A receipt is laid out in points and scaled to the printer's resolution.
    else if (auto e = receipt::ScaleProblem(static_cast<double>(pr.DPI) / 72)) Add(p, "pos.printer.dpi", *e);
    // Zero is refused here before the renderer's check, though that check lets it through for
    // reports.print.font-size.
    if (pr.FontSize < 1) Add(p, "pos.printer.font-size", "must be at least 1");
    else if (auto e = receipt::FontSizeProblem(pr.FontSize)) Add(p, "pos.printer.font-size", *e);
    // Narrower than the renderer, whose own range reaches down to -500.
    if (pr.LineSpacing < 0) Add(p, "pos.printer.line-spacing", "must not be negative");
    else if (auto e = receipt::LineSpacingProblem(pr.LineSpacing)) Add(p, "pos.printer.line-spacing", *e);
    if (auto e = receipt::MarginProblem(pr.MarginLeft)) Add(p, "pos.printer.margin-left", *e);
    if (auto e = receipt::MarginProblem(pr.MarginTop)) Add(p, "pos.printer.margin-top", *e);
    // Scale counts only when Auto is off. ParseQRSize sets it to 0 for "auto", which the range
    // would otherwise refuse.
    if (!pr.QRCodeSize.Auto && (pr.QRCodeSize.Scale < 1 || pr.QRCodeSize.Scale > 20)) {
        Add(p, "pos.printer.qr-code-size", "must be Auto or 1-20");
    }
    pr.EscPos.validate(p);
    static constexpr std::array<std::string_view, 4> modes = {"auto", "manual", "notify", "off"};
    if (!Contains(modes, Update.Mode)) {
        AddWord(p, "update.mode", fmt::format("{} is not {}, {}, {} or {}", text::Quote(Update.Mode), modes[0],
                                              modes[1], modes[2], modes[3]));
    }
    if (auto w = ParseWindow(Update.Window); !w) Add(p, "update.window", w.error().Text());
    if (Update.IdleMinutes < 0) Add(p, "update.idle-minutes", "must not be negative");

    return p;
}

// Joins all problems into a single error, one "key: message" line each. The document passed on is
// an empty one, as no YAML text is at hand here.
Result<void> Config::Validate() const {
    auto p = Problems();
    if (p.empty()) return {};
    return Fail(Error::New(ProblemText(yaml::Document{}, p)));
}

}  // namespace kvirn::config
