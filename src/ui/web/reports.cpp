// The reports page: activation, the daily close, the overview, the periodic report and
// their printing, with the print options remembered in the settings file.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "lib/text/text.hpp"
#include "logging/log.hpp"
#include "model/fiscal_zone.hpp"
#include "sdcerr/sdcerr.hpp"
#include "notify/notify.hpp"
#include "ui/web/server.hpp"

namespace kvirn::ui::web {

namespace {
namespace log = kvirn::logging;

// The page names formats by these message keys, while the settings file holds "a4" or "receipt".
// reportInfo and runReport translate between them, and whatever is not A4 counts as receipt.
constexpr std::string_view kFormatA4 = "report.format.a4";
constexpr std::string_view kFormatReceipt = "report.format.receipt";

struct RunRequest {
    std::string Kind;
    std::string UID;
    std::string Start;
    std::string End;
    // When absent, the report is made without printing and the remembered options stay as they
    // are.
    std::optional<PrintParams> Print;

    static const json::RecordTable& JsonTable() {
        using R = RunRequest;
        static const json::FieldDesc f[] = {
            json::Field<R, &R::Kind>("kind"), json::Field<R, &R::UID>("uid"),     json::Field<R, &R::Start>("start"),
            json::Field<R, &R::End>("end"),   json::Field<R, &R::Print>("print"),
        };
        static const json::RecordTable t{"webui.RunRequest", f};
        return t;
    }
};

esdc::journal::Locale ReportLocale() { return {.Language = "sr", .Country = "RS", .Variant = "Cyrl"}; }

void WriteStrings(json::Writer& w, const std::vector<std::string>& list) {
    w.BeginArray();
    for (const auto& s : list) w.String(s);
    w.EndArray();
}

// The fiscal zone's date of the system clock now.
std::string Today() {
    // Goes through the fiscal zone, as the machine's own time zone may be on another date around
    // midnight.
    return model::DateOf(model::InstantOf(std::chrono::system_clock::now())).String();
}
}  // namespace

// Empty when there is no card or its certificate can't be read, so callers get no error to handle.
std::string Server::currentUID() const {
    if (!d_.Card->IsCardPresent()) return {};
    auto info = d_.Card->CertificateInfo();
    return info ? info->Subject.UID() : std::string();
}

// A failed listing is logged and gives an empty list, so that the report and POS pages still load
// without printers.
std::vector<std::string> Server::printers() const {
    if (!d_.Printing) return {};
    auto list = d_.Printing->Printers();
    if (!list) {
        log::Warn("Couldn't list printers", {{"err", list.error()}});
        return {};
    }
    return *list;
}

std::vector<std::string> Server::fontNames() const { return d_.Printing ? d_.Printing->FontNames() : std::vector<std::string>{}; }

void Server::reportInfo(http::ResponseWriter& w, http::Request&) {
    auto cfg = d_.Settings->Get();
    const auto& p = cfg->Reports.Print;
    // PrintParams carries numbers as text, as the form sends them; runReport and print turn them
    // back with atoiDefault.
    PrintParams saved{
        .Printer = p.Printer,
        .Format = std::string(p.Format == "a4" ? kFormatA4 : kFormatReceipt),
        .FontName = p.FontName,
        .FontSize = std::to_string(p.FontSize),
        .MarginLeft = std::to_string(p.MarginLeft),
        .MarginTop = std::to_string(p.MarginTop),
    };
    json::Writer jw({.indent = false, .escapeHTML = true, .newline = false});
    jw.BeginObject();
    jw.Key("activated");
    jw.Bool(cfg->Reports.Enabled);
    jw.Key("uids");
    WriteStrings(jw, d_.Reports->UIDs());
    jw.Key("uid");
    jw.String(currentUID());
    jw.Key("print");
    json::Codec<PrintParams>::Write(jw, saved);
    jw.Key("printers");
    WriteStrings(jw, printers());
    jw.Key("fonts");
    WriteStrings(jw, fontNames());
    jw.Key("today");
    jw.String(Today());
    jw.EndObject();
    writeJSON(w, jw.Finish());
}

void Server::activateReports(http::ResponseWriter& w, http::Request&) {
    if (auto r = d_.Reports->Activate(); !r) {
        fail(w, 500, "report.error.activation-failed", {r.error()});
        return;
    }
    w.WriteHeader(204);
}

// The caller must make sure that d_.Printing is set, since it is used here without a test. A4
// prints from the report itself, while a receipt needs its journal text, so a missing or empty
// journal is an error for the receipt alone.
Result<void> Server::print(const model::Report& report, const std::string& document, const PrintParams& p) {
    if (p.Printer.empty()) return Fail(Error::New(notify::Text("report.error.no-printer")));
    if (p.Format == kFormatA4) return d_.Printing->PrintReportA4(p.Printer, report, document);
    std::string journal = report.Journal.value_or("");
    if (journal.empty()) return Fail(Error::New(notify::Text("report.error.no-journal")));
    // Font size falls back to 20 and the margins to 0 when the text gives no number.
    return d_.Printing->PrintReportReceipt(p.Printer, document, journal, p.FontName,
                                           static_cast<int>(atoiDefault(p.FontSize, 20)),
                                           static_cast<int>(atoiDefault(p.MarginLeft, 0)),
                                           static_cast<int>(atoiDefault(p.MarginTop, 0)));
}

// Checks the request, reserves room for the answer, remembers the print options, creates the
// report and then prints it. Once the report exists, a printing failure no longer changes the
// status.
void Server::runReport(http::ResponseWriter& w, http::Request& r) {
    RunRequest req;
    if (auto dec = decode(r, req); !dec) {
        fail(w, decodeStatus(dec.error()), "error.invalid-request", {dec.error()});
        return;
    }
    if (!d_.Settings->Get()->Reports.Enabled) {
        fail(w, 409, "report.message.not-activated");
        return;
    }
    // Admitted before the day may be closed and printed: once done, the report is answered.
    if (!w.Reserve(model::kReportAnswer)) return;
    // Held to the end of the request, so that saving the options, closing the day and printing do
    // not mix with another run.
    std::lock_guard lock(reportMu_);
    // Done before the kind is looked at, so the options are remembered even if no report comes of
    // it.
    if (req.Print) {
        const PrintParams& p = *req.Print;
        auto saved = d_.Settings->Update([&p](config::Config& c) {
            auto& rp = c.Reports.Print;
            rp.Printer = p.Printer;
            rp.FontName = p.FontName;
            rp.Format = p.Format == kFormatA4 ? "a4" : "receipt";
            // A text without a number keeps the remembered value: with 24 stored, an empty font
            // size leaves 24.
            rp.FontSize = atoiDefault(p.FontSize, rp.FontSize);
            rp.MarginLeft = atoiDefault(p.MarginLeft, rp.MarginLeft);
            rp.MarginTop = atoiDefault(p.MarginTop, rp.MarginTop);
        }, printable());
        // Failing to remember the options is logged and does not stop the report, which prints
        // with the options of the request.
        if (!saved) log::Warn("Failed to save report properties", {{"err", saved.error()}});
    }
    // Read again after the update above, so the row length comes from the current settings.
    auto cfg = d_.Settings->Get();
    const int rowLength = static_cast<int>(d_.AgentEnabled ? cfg->Agent.RowLength : cfg->Journal.RowLength);
    // A starting value: each known kind replaces it, and the other paths return.
    Result<model::Report> report = Fail(Error::New("no report"));
    std::string document;
    if (req.Kind == "close-day") {
        // The first argument sets the two daily kinds apart: true closes the day, false gives the
        // overview and leaves it open.
        report = d_.Reports->Daily(true, rowLength, ReportLocale());
        document = "daily-report";
    } else if (req.Kind == "overview") {
        report = d_.Reports->Daily(false, rowLength, ReportLocale());
        if (report) {
            const auto& t = report->DateTime;
            // On 5 March 2024 at 09:07:03 this gives "05.03.2024 09.07.03". The document name
            // needs the report's own time and UID, hence the test for success first.
            std::string when = fmt::format("{:02}.{:02}.{:04} {:02}.{:02}.{:02}", t.Day(), t.Month(), t.Year(),
                                           t.Hour(), t.Minute(), t.Second());
            document = notify::Text("report.document.overview", {when, report->UID.value_or("")});
        }
    } else if (req.Kind == "periodic") {
        auto start = isoDate(req.Start), end = isoDate(req.End);
        if (!start || !end) {
            fail(w, 400, "report.periodic-report.invalid-date");
            return;
        }
        if (req.UID.empty()) {
            fail(w, 400, "report.periodic-report.uid-required");
            return;
        }
        // Only a UID that has data of its own reaches the report service.
        auto known = d_.Reports->UIDs();
        auto stored = d_.History->UIDs();
        // Being in either list is enough, so a UID known just from the history can still be
        // reported on.
        if (std::find(known.begin(), known.end(), req.UID) == known.end() &&
            std::find(stored.begin(), stored.end(), req.UID) == stored.end()) {
            fail(w, 404, "report.periodic-report.uid-required");
            return;
        }
        report = d_.Reports->Periodic(req.UID, start, end, rowLength, ReportLocale());
        document = "periodic-report";
    } else {
        fail(w, 400, "report.error.unknown-kind");
        return;
    }
    if (!report) {
        log::Warn("Failed to create report", {{"err", report.error()}});
        std::string code = sdcerr::Code(report.error());
        // A four-character code is itself the message key and is answered with 409; other errors
        // get the general message with the error text and 500.
        if (code.size() == 4) fail(w, 409, code);
        else fail(w, 500, "report.error.failed", {report.error()});
        return;
    }
    json::Writer jw({.indent = false, .escapeHTML = true, .newline = false});
    jw.BeginObject();
    jw.Key("report");
    json::Codec<model::Report>::Write(jw, *report);
    // Without a print service the report is answered as if no printing had been asked for.
    if (req.Print && d_.Printing) {
        // The day may already be closed here, so a printing failure is added as "printError"
        // beside the report instead of replacing it.
        if (auto printed = print(*report, document, *req.Print); !printed) {
            log::Warn("Failed to print report", {{"err", printed.error()}});
            jw.Key("printError");
            jw.String(notify::Text("report.error.print-failed", {printed.error()}));
        }
    }
    jw.EndObject();
    writeJSON(w, jw.Finish());
}

}  // namespace kvirn::ui::web
