// The application state, the status rows and the last notifications.
#include <vector>

#include "lib/text/text.hpp"
#include "model/rfc3339.hpp"
#include "logging/log.hpp"
#include "notify/notify.hpp"
#include "ui/web/format.hpp"
#include "ui/web/server.hpp"

namespace kvirn::ui::web {

namespace {
namespace log = kvirn::logging;

// "true" and "false" are catalogue keys here, so the visible words come from the catalogue.
std::string YesNo(bool b) { return notify::Text(b ? "true" : "false"); }
}  // namespace

void Server::state(http::ResponseWriter& w, http::Request&) {
    auto cfg = d_.Settings->Get();
    esdc::status::State st = d_.Monitor();
    std::string env = d_.Settings->Env();
    json::Writer jw({.indent = false, .escapeHTML = true, .newline = false});
    // Keys in alphabetical order.
    jw.BeginObject();
    jw.Key("agentEnabled");
    jw.Bool(d_.AgentEnabled);
    jw.Key("appName");
    jw.String(d_.Settings->DisplayName());
    jw.Key("build");
    jw.String(d_.Settings->Build());
    jw.Key("cardPresent");
    jw.Bool(d_.Card->IsCardPresent());
    jw.Key("env");
    // The production environment goes out as empty text, so a non-empty value always names another
    // one.
    jw.String(env == "prod" ? "" : env);
    jw.Key("pinRequired");
    // Any failure of the check reports the PIN as required, including one caused by a missing
    // card.
    jw.Bool(!d_.Card->CheckPINEntered().has_value());
    jw.Key("reportsActivated");
    jw.Bool(cfg->Reports.Enabled);
    jw.Key("state");
    json::Codec<esdc::status::State>::Write(jw, st);
    jw.Key("version");
    jw.String(d_.Settings->Version());
    jw.EndObject();
    writeJSON(w, jw.Finish());
}

// Gathers rows from several sources that may fail independently, and answers 200 regardless. A
// card or count that can't be read leaves its values blank, while a failed status service drops
// its own rows altogether.
void Server::status(http::ResponseWriter& w, http::Request&) {
    auto cfg = d_.Settings->Get();
    // Read once and used for every card row, so the rows of one answer agree on whether a card is
    // there even if it is pulled out meanwhile.
    const bool present = d_.Card->IsCardPresent();
    std::string name, tin, location, expires;
    if (present) {
        if (auto info = d_.Card->CertificateInfo()) {
            name = info->Subject.BusinessName.value_or("");
            tin = info->Subject.TIN.value_or("");
            location = info->Subject.LocationName.value_or("");
            // The date is taken in local time: an end at 2027-12-31T23:59:59Z already falls on 1
            // January 2028 in a zone ahead of UTC.
            expires = formatDate(info->EndDate().Local().Fields());
        }
    }
    std::vector<Row> rows = {
        {"status.business-name", name},
        {"status.tin", tin},
        {"status.location-name", location},
        {"status.card-present", YesNo(present)},
    };
    if (auto s = d_.Status->Status()) {
        // A successful answer adds all nine of these rows. Absent optional fields become "No" or
        // blank text through value_or, so a missing field never removes a row.
        rows.insert(rows.end(), {
                                    {"status.pin-required", YesNo(s->IsPinRequired.value_or(false))},
                                    {"status.audit-required", YesNo(s->AuditRequired.value_or(false))},
                                    {"status.sdc-date-time", formatDateTime(*cfg, s->SdcDateTime.Fields())},
                                    {"status.last-invoice-number", s->LastInvoiceNumber.value_or("")},
                                    {"status.software-version", s->SoftwareVersion.value_or("")},
                                    {"status.device-serial-number", s->DeviceSerialNumber.value_or("")},
                                    {"status.make", s->Make.value_or("")},
                                    {"status.model", s->Model.value_or("")},
                                    {"status.uid", s->UID.value_or("")},
                                });
        // Appears only when there is something to report. Several problems share one row,
        // separated by line feeds.
        if (s->MSSC && !s->MSSC->empty()) rows.push_back({"status.store-problems", text::JoinStrings(*s->MSSC, "\n")});
    } else {
        // The nine rows above are missing from this answer; the log holds the reason, and the
        // remaining rows still follow.
        log::Warn("Couldn't update status", {{"err", s.error()}});
    }
    rows.push_back({"status.internet-available", YesNo(d_.Online())});
    // These stay blank, not "0", without a card or after a failed call, so an unknown count can't
    // be read as none pending. The two amounts come from one call and are filled together or not
    // at all.
    std::string pending, sum, limit;
    if (present) {
        if (auto n = d_.PendingPackages()) pending = std::to_string(*n);
        if (auto a = d_.Card->AmountStatus()) {
            sum = formatAmount(*cfg, a->SumDecimal());
            limit = formatAmount(*cfg, a->LimitDecimal());
        }
    }
    rows.insert(rows.end(), {
                                {"status.pending-packages-count", pending},
                                {"status.amount-status-sum", sum},
                                {"status.amount-status-limit", limit},
                                {"status.certificate-expires-at", expires},
                            });
    json::Writer jw({.indent = false, .escapeHTML = true, .newline = false});
    WriteRows(jw, rows);
    writeJSON(w, jw.Finish());
}

// Keeps the order in which the hub returns the messages; with none, the answer is an empty array.
void Server::notifications(http::ResponseWriter& w, http::Request&) {
    json::Writer jw({.indent = false, .escapeHTML = true, .newline = false});
    jw.BeginArray();
    for (const auto& m : d_.Hub->Recent()) {
        jw.BeginObject();
        jw.Key("type");
        jw.String(events::String(m.Type));
        jw.Key("title");
        jw.String(m.Title);
        jw.Key("text");
        jw.String(m.Text);
        jw.Key("time");
        // At the fiscal zone's offset: the panel shows its wall clock, as every other time.
        jw.String(model::FormatRFC3339(m.Time, model::FiscalOffset(m.Time)));
        jw.EndObject();
    }
    jw.EndArray();
    writeJSON(w, jw.Finish());
}

}  // namespace kvirn::ui::web
