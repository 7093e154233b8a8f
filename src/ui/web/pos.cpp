// The POS page: the 23 POS settings fields, the test print and the receipt logo.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "lib/fsx/fsx.hpp"
#include "lib/http/content.hpp"
#include "lib/text/text.hpp"
#include "logging/log.hpp"
#include "notify/notify.hpp"
#include "ui/web/logo_image.hpp"
#include "ui/web/server.hpp"

namespace kvirn::ui::web {

namespace {
namespace log = kvirn::logging;

// One row of the field table: its key and the pair of operations of its kind.
struct Field {
    // Views a string literal from the table in Fields(), so it stays valid as long as the program
    // runs.
    std::string_view key;
    std::function<std::string(const config::Config&)> show;
    std::function<Result<void>(config::Config&, std::string_view)> parse;
};

Field Text(std::string_view key, std::string& (*at)(config::Config&)) {
    // One accessor serves both directions, and it takes a mutable Config. The cast is sound
    // because show just copies the value out and never writes through the reference.
    return {key, [at](const config::Config& c) { return at(const_cast<config::Config&>(c)); },
            [at](config::Config& c, std::string_view v) -> Result<void> {
                at(c) = std::string(v);
                return {};
            }};
}

// Sets a whole-number setting from a text: a decimal with an optional sign and nothing else.
Result<void> intField(int64_t& target, std::string_view text) {
    auto v = text::ParseInt(text);
    if (!v) return Fail(Errorf("strconv.ParseInt: parsing {}: invalid syntax", text::Quote(text)));
    // Reached after a successful parse, so a bad text leaves the old number in place.
    target = *v;
    return {};
}

Field Int(std::string_view key, int64_t& (*at)(config::Config&)) {
    return {key, [at](const config::Config& c) { return std::to_string(at(const_cast<config::Config&>(c))); },
            [at](config::Config& c, std::string_view v) { return intField(at(c), v); }};
}

// Shows "true" or "false", and takes these and the short and capitalised forms listed below. Any
// other text, such as "yes" or "tRUE", is an error and leaves the setting as it was.
Field Switch(std::string_view key, bool& (*at)(config::Config&)) {
    return {key, [at](const config::Config& c) { return std::string(at(const_cast<config::Config&>(c)) ? "true" : "false"); },
            [at](config::Config& c, std::string_view v) -> Result<void> {
                for (std::string_view on : {"1", "t", "T", "TRUE", "true", "True"})
                    if (v == on) return at(c) = true, Result<void>{};
                for (std::string_view off : {"0", "f", "F", "FALSE", "false", "False"})
                    if (v == off) return at(c) = false, Result<void>{};
                return Fail(Errorf("strconv.ParseBool: parsing {}: invalid syntax", text::Quote(v)));
            }};
}

Field QR(std::string_view key) {
    return {key, [](const config::Config& c) { return c.Agent.Printer.QRCodeSize.String(); },
            [](config::Config& c, std::string_view v) -> Result<void> {
                auto q = config::ParseQRSize(v);
                if (!q) {
                    // Unlike the other kinds, a text that does not parse still changes the setting
                    // here: it becomes {false, 0} before the error is returned.
                    c.Agent.Printer.QRCodeSize = config::QRSize{false, 0};
                    return Fail(q.error());
                }
                c.Agent.Printer.QRCodeSize = *q;
                return {};
            }};
}

// The lambda captures nothing, so it converts to the function pointer that Text, Int and Switch
// take. Returning auto& keeps the member's own type, so a member of the wrong kind, such as a
// string given to Int, does not compile.
#define KV_AT(expr) [](config::Config& c) -> auto& { return c.expr; }

// Built on the first call and shared by agentInfo and saveAgent, so a new row is both shown and
// saved. The row order decides which bad key saveAgent reports when several are wrong.
const std::vector<Field>& Fields() {
    static const std::vector<Field> table = {
        Text("sdc.url", KV_AT(Agent.SDCURL)),
        Switch("printer.printing-enabled", KV_AT(Agent.Printer.PrintingEnabled)),
        Text("printer.type", KV_AT(Agent.Printer.Type)),
        Text("printer.name", KV_AT(Agent.Printer.Name)),
        Int("printer.dpi", KV_AT(Agent.Printer.DPI)),
        Text("printer.font-name", KV_AT(Agent.Printer.FontName)),
        Int("printer.font-size", KV_AT(Agent.Printer.FontSize)),
        Switch("printer.font-bold", KV_AT(Agent.Printer.FontBold)),
        Int("printer.line-spacing-generic", KV_AT(Agent.Printer.LineSpacing)),
        Int("printer.left-margin", KV_AT(Agent.Printer.MarginLeft)),
        Int("printer.top-margin", KV_AT(Agent.Printer.MarginTop)),
        QR("printer.qr-code-size"),
        Text("printer.escpos.connection", KV_AT(Agent.Printer.EscPos.Connection)),
        Text("printer.escpos.serial-port", KV_AT(Agent.Printer.EscPos.SerialPort)),
        Int("printer.escpos.baud-rate", KV_AT(Agent.Printer.EscPos.BaudRate)),
        Text("printer.escpos.flow-control", KV_AT(Agent.Printer.EscPos.FlowControl)),
        Text("printer.escpos.address", KV_AT(Agent.Printer.EscPos.Address)),
        Int("printer.escpos.dpi", KV_AT(Agent.Printer.EscPos.DPI)),
        Int("printer.escpos.print-width", KV_AT(Agent.Printer.EscPos.PrintWidth)),
        Int("printer.escpos.qr-code-size", KV_AT(Agent.Printer.EscPos.QRCodeSize)),
        Switch("printer.escpos.cut", KV_AT(Agent.Printer.EscPos.Cut)),
        Int("journal.row.length", KV_AT(Agent.RowLength)),
        Switch("journal.item.gtin-enabled", KV_AT(Agent.GTINEnabled)),
    };
    return table;
}

#undef KV_AT

bool SdcURLValid(std::string_view v) {
    auto u = config::ParseURLReference(v);
    return u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty();
}

void WriteStrings(json::Writer& w, const std::vector<std::string>& list) {
    w.BeginArray();
    for (const auto& s : list) w.String(s);
    w.EndArray();
}

// The plain 404 of the router, for the logo routes without the POS service.
void NotFoundPlain(http::ResponseWriter& w) { http::Error(w, "404 page not found", 404); }

}  // namespace

// Looks up the settings at each call, so a changed Agent.Logo applies from the next request.
// Handlers that use the path more than once keep it in a local, so that one request works on one
// file.
std::string Server::logoPath() const { return d_.Settings->Path(d_.Settings->Get()->Agent.Logo); }

void Server::agentInfo(http::ResponseWriter& w, http::Request&) {
    if (!d_.AgentEnabled) {
        fail(w, 404, "pos.error.disabled");
        return;
    }
    // One configuration supplies both the field values and the port of the default URL, so the two
    // agree.
    auto cfg = d_.Settings->Get();
    json::Writer jw({.indent = false, .escapeHTML = true, .newline = false});
    jw.BeginObject();
    jw.Key("values");
    // Keys in ascending order, as a map gives them.
    std::map<std::string, std::string> values;
    // The table order is lost here: "journal.row.length" comes out before "printer.dpi", and
    // "sdc.url" last.
    for (const auto& f : Fields()) values.emplace(f.key, f.show(*cfg));
    jw.BeginObject();
    for (const auto& [k, v] : values) {
        jw.Key(k);
        jw.String(v);
    }
    jw.EndObject();
    jw.Key("printers");
    WriteStrings(jw, printers());
    jw.Key("fonts");
    WriteStrings(jw, fontNames());
    jw.Key("logo");
    jw.Bool(fsx::Exists(logoPath()));
    jw.Key("printerTypes");
    WriteStrings(jw, {"GenericPosPrinter", "StandardA4Printer", "EscPosPrinter"});
    jw.Key("serialPorts");
    // Without the print service the key stays, with an empty list, as printers() and fontNames()
    // also give.
    WriteStrings(jw, d_.Printing ? d_.Printing->SerialPorts() : std::vector<std::string>{});
    jw.Key("flowControls");
    WriteStrings(jw, {"none", "rts-cts", "dtr-dsr", "xon-xoff"});
    jw.Key("defaultSdcUrl");
    jw.String(fmt::format("http://localhost:{}/api", cfg->Server.Port));
    jw.EndObject();
    writeJSON(w, jw.Finish());
}

// The check handed to Settings::Update by saveAgent and runReport. Without a print service it is
// an empty function, as there is nothing to ask.
config::Settings::Check Server::printable() const {
    if (!d_.Printing) return {};
    // Captures a copy of the Printing handle rather than the Server, so the check does not refer
    // back to this object.
    return [printing = d_.Printing](const config::Config& changed, const config::Config& current) {
        return printing->CheckSettings(changed, current);
    };
}

// Takes a JSON object of texts by field key. Fields left out keep their value, blank ones go back
// to the default, and success is answered with 204 and no body.
void Server::saveAgent(http::ResponseWriter& w, http::Request& r) {
    if (!d_.AgentEnabled) {
        fail(w, 404, "pos.error.disabled");
        return;
    }
    std::map<std::string, std::string> body;
    if (auto dec = decode(r, body); !dec) {
        fail(w, decodeStatus(dec.error()), "error.invalid-request", {dec.error()});
        return;
    }
    // Tested before Update, so a bad URL is refused before any field is touched. A blank one
    // passes, since it is replaced by the default below.
    if (auto it = body.find("sdc.url"); it != body.end()) {
        std::string_view url = text::TrimSpace(it->second);
        if (!url.empty() && !SdcURLValid(url)) {
            fail(w, 400, "pos.alert.url-error");
            return;
        }
    }
    // Built once and then just read, to give blank fields their default text.
    static const config::Config defaults = config::Default();
    std::string noted;
    auto saved = d_.Settings->Update([&](config::Config& c) {
        // Clears the key so that, should the callback run again, a result from an earlier run does
        // not remain.
        noted.clear();
        // Walks the table and not the body, so keys that the table does not know are ignored.
        for (const auto& f : Fields()) {
            auto it = body.find(std::string(f.key));
            if (it == body.end()) continue;
            std::string value(text::TrimSpace(it->second));
            // The default goes through the same text form as user input: an emptied "printer.dpi"
            // becomes the default number as text and is then parsed like any other.
            if (value.empty()) value = f.show(defaults);
            // A bad value does not end the loop: later fields are still parsed into the config.
            // The first bad key is logged and kept for the answer; further ones are passed over.
            if (auto p = f.parse(c, value); !p && noted.empty()) {
                log::Warn("Invalid POS service setting", {{"key", f.key}, {"value", value}, {"err", p.error()}});
                noted = f.key;
            }
        }
    }, printable());
    // Tested before the result of Update, so a bad value is reported by its key even when saving
    // failed as well.
    if (!noted.empty()) {
        fail(w, 400, "pos.error.invalid-value", {noted});
        return;
    }
    if (!saved) {
        fail(w, 400, "pos.error.save-failed", {saved.error()});
        return;
    }
    w.WriteHeader(204);
}

void Server::testPrint(http::ResponseWriter& w, http::Request&) {
    // Both are needed: the agent may be enabled while there is no print service, and PrintTest
    // must not be called through an empty handle.
    if (!d_.AgentEnabled || !d_.Printing) {
        fail(w, 404, "pos.error.disabled");
        return;
    }
    if (auto p = d_.Printing->PrintTest(); !p) {
        log::Warn("Test print failed", {{"err", p.error()}});
        fail(w, 400, "pos.error.test-print-failed", {p.error()});
        return;
    }
    w.WriteHeader(204);
}

// Reads, decodes, checks the target size, encodes, checks the encoded size and then writes, so a
// refused upload leaves the stored logo as it was. Faults of the upload are answered with 400,
// failures to encode or write with 500.
void Server::putLogo(http::ResponseWriter& w, http::Request& r) {
    if (!d_.AgentEnabled) {
        NotFoundPlain(w);
        return;
    }
    // One upload at a time: each may hold an 8 MiB body and a 4096 x 4096 image.
    std::lock_guard uploading(logoMu_);
    // One byte beyond the cap tells an upload that is too large.
    auto body = http::ReadAtMost(r.GetBody(), kLogoLimit + 1);
    // This error stands when neither branch below replaces it, which is the case of a body read in
    // full but longer than kLogoLimit.
    Result<LogoImage> img = Fail(Error::New("image: upload larger than 8 MiB"));
    if (!body) img = Fail(body.error());
    else if (body->size() <= kLogoLimit)
        img = DecodeLogo(std::span(reinterpret_cast<const uint8_t*>(body->data()), body->size()), kLogoMaxSide);
    // A missing width gives 0, which means the image's own size.
    int64_t width = atoiDefault(queryValue(r, "width"), 0);
    // Checked before LogoPNG allocates the scaled image, with the same height formula as there;
    // keep the two alike. An acceptable width may still give too great a height: 100x2000 at width
    // 300 becomes 6000 high.
    if (img && width > 0 && width != img->rgba.width) {
        int64_t height = std::max<int64_t>(1, static_cast<int64_t>(img->rgba.height) * width / img->rgba.width);
        if (width > kLogoMaxSide || height > kLogoMaxSide)
            img = Fail(Errorf("image: {}x{} pixels is larger than {}x{}", width, height, kLogoMaxSide, kLogoMaxSide));
    }
    if (!img) {
        log::Warn("Logo is not an image", {{"err", img.error()}});
        fail(w, 400, "pos.error.invalid-image");
        return;
    }
    // Stored as asked, whatever the printer: printing fits the logo to the paper.
    auto png = LogoPNG(*img, width);
    if (!png) {
        fail(w, 500, "pos.error.logo-save-failed", {png.error()});
        return;
    }
    // getLogo reads the file with this same limit, so a larger PNG could be stored but not shown
    // again.
    if (png->size() > kLogoStoredLimit) {
        log::Warn("Logo is not an image", {{"err", Errorf("image: {} bytes as PNG is larger than {}", png->size(),
                                                          kLogoStoredLimit)}});
        fail(w, 400, "pos.error.invalid-image");
        return;
    }
    const std::string path = logoPath();
    // The logo's folder may not exist before the first upload.
    if (auto mk = fsx::MkdirAll(fsx::Dir(path), 0755); !mk) {
        fail(w, 500, "pos.error.logo-save-failed", {mk.error()});
        return;
    }
    std::string_view data(reinterpret_cast<const char*>(png->data()), png->size());
    // getLogo does not take logoMu_, so the file has to be replaced as a whole rather than written
    // in place.
    if (auto wr = fsx::WriteFileAtomic(path, data, {.mode = 0644, .onFlushFailure = {}}); !wr) {
        fail(w, 500, "pos.error.logo-save-failed", {wr.error()});
        return;
    }
    w.WriteHeader(204);
}

void Server::deleteLogo(http::ResponseWriter& w, http::Request&) {
    if (!d_.AgentEnabled) {
        NotFoundPlain(w);
        return;
    }
    const std::string path = logoPath();
    // A logo that is already gone counts as deleted, so repeating the request gives 204 again.
    if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
        fail(w, 500, "pos.error.logo-delete-failed", {Errorf("remove {}: {}", path, std::strerror(errno))});
        return;
    }
    w.WriteHeader(204);
}

void Server::getLogo(http::ResponseWriter& w, http::Request& r) {
    if (!d_.AgentEnabled) {
        NotFoundPlain(w);
        return;
    }
    const std::string path = logoPath();
    struct stat st{};
    // A folder or device at the configured path is answered like a missing logo.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        NotFoundPlain(w);
        return;
    }
    auto data = fsx::ReadFileLimited(path, kLogoStoredLimit);
    if (!data) {
        NotFoundPlain(w);
        return;
    }
    // Compares the last four characters, so "logo.PNG" counts as PNG; a path shorter than four is
    // taken whole, as the subtraction would wrap below zero. Other names are typed by content,
    // because putLogo stores PNG whatever the configured name is.
    std::string type = text::AsciiEqualFold(path.substr(path.size() >= 4 ? path.size() - 4 : 0), ".png")
                           ? "image/png"
                           : http::DetectContentType(*data);
    w.Header().Set("Content-Type", type);
    http::ServeContent(w, r, st.st_mtime, *data);
}

}  // namespace kvirn::ui::web
