// The panel's routes over loopback HTTP, through the program's layers, with the real
// settings file, store and history and small fakes of the other services.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "lib/imaging/imaging.hpp"
#include "lib/imaging/testing/encode.hpp"
#include "lib/text/text.hpp"
#include "logging/capture.hpp"
#include "qrcode/qrcode.hpp"
#include "notify/notify.hpp"
#include "ui/web/testing/fakes.hpp"

namespace kvirn::ui::web {
namespace {

using testing::Panel;
using Response = http::testing::Response;
using namespace std::chrono_literals;

// The "error" text of a JSON failure.
std::string ErrorText(const Response& r) {
    // A body that is not JSON comes back inside a marker instead of stopping the test, so the
    // comparison in the caller fails and prints what the server really sent.
    auto d = json::Parse(r.body);
    if (!d) return "<not JSON: " + r.body + ">";
    return std::string(d->Root().Find("error").Text());
}

std::string Header(const Response& r, const std::string& name) {
    // A missing header reads as an empty string, which lets a test expect the absence of a header
    // by comparing with "". A header sent with an empty value can't be told apart from a missing
    // one.
    auto it = r.headers.find(name);
    return it == r.headers.end() ? "" : it->second;
}

std::vector<std::string> Strings(json::Value v) {
    std::vector<std::string> out;
    for (json::Value e : v) out.emplace_back(e.Text());
    return out;
}

// The value of the row with this key; "<none>" when there is no such row.
std::string RowValue(json::Value rows, std::string_view key) {
    // The first row with the key decides. The marker for a missing row differs from the empty
    // string because both occur: without a card a row stays with an empty value, while a failed
    // status read removes the row.
    for (json::Value r : rows)
        if (r.Find("key").Text() == key) return std::string(r.Find("value").Text());
    return "<none>";
}

// ---- the guard ----

TEST(Guard, HostOriginAndMarker) {
    // One panel serves the whole table, so the cases share its state. That is harmless here: the
    // requests read the state or activate the reports, and activating them twice answers 204 both
    // times.
    Panel p;
    struct Case {
        std::string name, method, target, host, headers;
        bool marker;
        int code;
        std::string body;  // the refusal text, or empty for a passing request
    } cases[] = {
        {"plain GET", "GET", "/ui/api/state", "127.0.0.1:8787", "", false, 200, ""},
        {"localhost any case, final dot", "GET", "/ui/api/state", "LOCALHOST.:8787", "", false, 200, ""},
        {"IPv6 literal", "GET", "/ui/api/state", "[::1]:8787", "", false, 200, ""},
        {"LAN address as Host", "GET", "/ui/api/state", "192.168.1.20:8787", "", false, 200, ""},
        {"host name", "GET", "/ui/api/state", "KASA-1.prodavnica.lan", "", false, 200, ""},
        {"short host name", "GET", "/ui/api/state", "kasa-1:8787", "", false, 200, ""},
        {"short name .local", "GET", "/ui/api/state", "kasa-1.local", "", false, 200, ""},
        {"other name", "GET", "/ui/api/state", "example.com", "", false, 403, "forbidden\n"},
        {"other name with port", "GET", "/ui/api/state", "kasa-2.local:8787", "", false, 403, "forbidden\n"},
        {"same origin", "GET", "/ui/api/state", "127.0.0.1:8787", "Origin: http://127.0.0.1:8787\r\n", false, 200, ""},
        {"origin of another host", "GET", "/ui/api/state", "127.0.0.1:8787", "Origin: http://localhost:8787\r\n",
         false, 403, "forbidden\n"},
        {"origin null", "GET", "/ui/api/state", "127.0.0.1:8787", "Origin: null\r\n", false, 403, "forbidden\n"},
        {"origin not a URL", "GET", "/ui/api/state", "127.0.0.1:8787", "Origin: http://[::1\r\n", false, 403,
         "forbidden\n"},
        {"POST with marker", "POST", "/ui/api/reports/activate", "127.0.0.1", "", true, 204, ""},
        {"POST without marker", "POST", "/ui/api/reports/activate", "127.0.0.1", "", false, 403, "forbidden\n"},
        {"POST with another marker", "POST", "/ui/api/reports/activate", "127.0.0.1",
         "X-Requested-With: XMLHttpRequest\r\n", false, 403, "forbidden\n"},
        {"HEAD without marker", "HEAD", "/ui/api/state", "127.0.0.1", "", false, 403, ""},
        {"HEAD with marker", "HEAD", "/ui/api/state", "127.0.0.1", "", true, 200, ""},
        {"marker checked after Host", "POST", "/ui/api/reports/activate", "example.com", "", true, 403,
         "forbidden\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Response r = p.Do(c.method, c.target, "", c.headers, c.marker, c.host);
        EXPECT_EQ(r.code, c.code) << r.raw;
        // A refusal is plain text and carries nosniff, but neither Cache-Control nor
        // X-Frame-Options. The two empty expectations pin that those headers belong to requests
        // that passed the guard.
        if (c.code == 403) {
            // An answer to HEAD has no body in HTTP, so the refusal text can only be compared for
            // the other methods.
            if (c.method != "HEAD") {
                EXPECT_EQ(r.body, c.body);
            }
            EXPECT_EQ(Header(r, "Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(Header(r, "X-Content-Type-Options"), "nosniff");
            EXPECT_EQ(Header(r, "Cache-Control"), "");
            EXPECT_EQ(Header(r, "X-Frame-Options"), "");
        } else {
            // These headers are expected on each passing answer, the 204 of the activation
            // included, not just on those with a JSON body.
            EXPECT_EQ(Header(r, "Cache-Control"), "no-store");
            EXPECT_EQ(Header(r, "X-Frame-Options"), "DENY");
            EXPECT_EQ(Header(r, "X-Content-Type-Options"), "nosniff");
        }
    }
}

TEST(Guard, LoopbackOverIPv6AndWithoutHostName) {
    Panel::Options o;
    // The panel listens on the IPv6 loopback address here, so this case tests the listener as well
    // as the guard. The IPv6 literal in the table of the test before it is only a Host header.
    o.listen = "::1";
    Panel p(o);
    http::testing::Conn c(p.Port(), true);
    ASSERT_TRUE(c.ok());
    // The request is written out by hand over its own connection. Its Host is the bracketed
    // address without a port, which must pass as well, and Connection: close ends the connection
    // after this one answer.
    ASSERT_TRUE(c.Send("GET /ui/api/state HTTP/1.1\r\nHost: [::1]\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(c.ReadResponse().code, 200);
}

// ---- routes of the router and the client ----

TEST(Routes, ClientFilesRedirectAndRouterAnswers) {
    Panel p;
    // The two redirects differ: the root answers 302 and /ui without its final slash answers 301,
    // both leading to /ui/. An unknown file and an unknown API route get the router's plain text
    // 404, not a JSON error, and a known route with a wrong method gets 405.
    struct Case {
        std::string method, target;
        int code;
        std::string contentType, location;
    } cases[] = {
        {"GET", "/", 302, "", "/ui/"},
        {"GET", "/ui/", 200, "text/html; charset=utf-8", ""},
        {"GET", "/ui/index.html", 200, "text/html; charset=utf-8", ""},
        {"GET", "/ui/app.js", 200, "text/javascript; charset=utf-8", ""},
        {"GET", "/ui/style.css", 200, "text/css; charset=utf-8", ""},
        {"GET", "/ui/icon.png", 200, "image/png", ""},
        {"GET", "/ui/secret.txt", 404, "text/plain; charset=utf-8", ""},
        {"GET", "/ui/api/no-such-route", 404, "text/plain; charset=utf-8", ""},
        {"PUT", "/ui/api/state", 405, "text/plain; charset=utf-8", ""},
        {"GET", "/ui", 301, "", "/ui/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        Response r = p.Do(c.method, c.target);
        EXPECT_EQ(r.code, c.code);
        // An empty contentType or location means that the header is not compared. A wrong Location
        // on an answer that isn't a redirect would therefore go unnoticed by this loop.
        if (!c.contentType.empty()) {
            EXPECT_EQ(Header(r, "Content-Type"), c.contentType);
        }
        if (!c.location.empty()) {
            EXPECT_EQ(Header(r, "Location"), c.location);
        }
    }
    Response icon = p.Do("GET", "/ui/icon.png");
    // The content type was compared in the table; decoding the body shows that the bytes behind
    // the label really are a whole PNG.
    EXPECT_TRUE(imaging::DecodePNG(std::span(reinterpret_cast<const uint8_t*>(icon.body.data()), icon.body.size())));
}

TEST(Routes, MessagesAreTheCatalogueWithMarkupEscaped) {
    Panel p;
    Response r = p.Do("GET", "/ui/api/messages");
    ASSERT_EQ(r.code, 200);
    EXPECT_EQ(Header(r, "Content-Type"), "application/json; charset=utf-8");
    ASSERT_FALSE(r.body.empty());
    EXPECT_EQ(r.body.back(), '\n');
    auto doc = Panel::JSON(r);
    EXPECT_EQ(doc.Root().Find("pos.error.disabled").Text(), "POS servis nije uključen");
    // Equal sizes mean that the route leaves out no message of the catalogue and adds none, so a
    // new message needs no change in this test.
    EXPECT_EQ(doc.Root().Size(), notify::Messages()->size());
    // The raw body is searched, not the parsed texts. Markup characters may occur in a message,
    // but in the body they must be written as JSON escapes.
    EXPECT_EQ(r.body.find_first_of("<>&"), std::string::npos);
}

TEST(Routes, BodyCutAtTheLimitIsTooLarge) {
    Panel p;
    // A JSON string that does not end within the first MiB.
    std::string big = "{\"mode\": \"" + std::string(kBodyLimit, 'a') + "\"}";
    // The limit falls inside the string: the opening takes 10 bytes and kBodyLimit letters follow,
    // so the body is 12 bytes too long. The decoder meets the end of what it may read before the
    // closing quote, and the answer is 413 instead of a syntax error.
    Response r = p.Do("PUT", "/ui/api/update/settings", big);
    EXPECT_EQ(r.code, 413);
    EXPECT_EQ(ErrorText(r), "Neispravan zahtev: http: request body too large");
    // A fault within the limit stays a bad request.
    r = p.Do("PUT", "/ui/api/update/settings", "{\"mode\": }" + std::string(kBodyLimit, ' '));
    // This body is over the limit too, but the fault is its tenth byte, the brace where a value
    // should stand. The decoder stops there and never reaches the limit, so the status is 400.
    EXPECT_EQ(r.code, 400);
    // Bytes after a complete value are not looked at.
    r = p.Do("PUT", "/ui/api/update/settings", "{\"mode\": \"manual\"} trailing {");
    EXPECT_EQ(r.code, 200) << r.body;
}

// ---- state, status, notifications ----

TEST(State, WithoutAndWithCard) {
    Panel p;
    auto doc = Panel::JSON(p.Do("GET", "/ui/api/state"));
    auto root = doc.Root();
    std::vector<std::string> keys;
    for (json::Value m : root) keys.emplace_back(m.Key());
    // The complete list of keys in the order they are sent, which is alphabetical. A field added
    // to the state has to be added here in its place.
    EXPECT_EQ(keys, (std::vector<std::string>{"agentEnabled", "appName", "build", "cardPresent", "env", "pinRequired",
                                              "reportsActivated", "state", "version"}));
    EXPECT_FALSE(root.Find("cardPresent").AsBool());
    EXPECT_TRUE(root.Find("pinRequired").AsBool());
    EXPECT_TRUE(root.Find("agentEnabled").AsBool());
    EXPECT_EQ(root.Find("state").Find("code").Text(), "ok");
    EXPECT_EQ(root.Find("appName").Text(), p.settings->DisplayName());

    p.card->Insert("AB12CD34");
    {
        // The server reads the state in other threads, so it is changed under the panel's mutex.
        // The block ends before the next request, so the lock isn't held while that request is
        // being answered.
        std::lock_guard l(p.mu);
        p.state = {"inactive", false, {"certificate-expired"}};
    }
    doc = Panel::JSON(p.Do("GET", "/ui/api/state"));
    root = doc.Root();
    EXPECT_TRUE(root.Find("cardPresent").AsBool());
    EXPECT_FALSE(root.Find("pinRequired").AsBool());
    EXPECT_EQ(root.Find("state").Find("code").Text(), "inactive");
    EXPECT_EQ(Strings(root.Find("state").Find("warnings")), std::vector<std::string>{"certificate-expired"});
}

TEST(Status, RowsWithoutCardWithCardAndWithoutStatus) {
    Panel p;
    auto doc = Panel::JSON(p.Do("GET", "/ui/api/status"));
    auto rows = doc.Root();
    // The number of rows does not depend on the card: without one there are 18 rows as well, and
    // those that need it have empty values. Compare the failed read at the end of this test, which
    // leaves 9.
    ASSERT_EQ(rows.Size(), 18u);
    EXPECT_EQ(RowValue(rows, "status.business-name"), "");
    EXPECT_EQ(RowValue(rows, "status.card-present"), "Ne");
    EXPECT_EQ(RowValue(rows, "status.internet-available"), "Da");
    EXPECT_EQ(RowValue(rows, "status.pending-packages-count"), "");
    EXPECT_EQ(RowValue(rows, "status.amount-status-sum"), "");
    EXPECT_EQ(RowValue(rows, "status.certificate-expires-at"), "");

    p.card->Insert("AB12CD34");
    model::StatusResponse s;
    s.IsPinRequired = true;
    s.SdcDateTime = model::LocalDateTime::Of(2026, 12, 14, 9, 5, 0);
    s.UID = "AB12CD34";
    p.status->answer = s;
    doc = Panel::JSON(p.Do("GET", "/ui/api/status"));
    rows = doc.Root();
    ASSERT_EQ(rows.Size(), 18u);
    std::vector<std::string> keys;
    for (json::Value r : rows) keys.emplace_back(r.Find("key").Text());
    // Two positions, the fifth and the thirteenth row, stand for the order of the whole list. A
    // row put in before either of them breaks these expectations.
    EXPECT_EQ(keys[4], "status.pin-required");
    EXPECT_EQ(keys[12], "status.uid");
    EXPECT_EQ(RowValue(rows, "status.business-name"), "Radnja Zvezda");
    EXPECT_EQ(RowValue(rows, "status.pin-required"), "Da");
    EXPECT_EQ(RowValue(rows, "status.audit-required"), "Ne");
    EXPECT_EQ(RowValue(rows, "status.sdc-date-time"), "14.12.2026. 09:05:00");
    // The values not set in this test come from the panel's fakes. The amounts show the format: a
    // comma before the decimals, a dot between groups of three and two decimals, as in
    // 1.000.000,00.
    EXPECT_EQ(RowValue(rows, "status.pending-packages-count"), "3");
    EXPECT_EQ(RowValue(rows, "status.amount-status-sum"), "123,46");
    EXPECT_EQ(RowValue(rows, "status.amount-status-limit"), "1.000.000,00");
    EXPECT_EQ(RowValue(rows, "status.certificate-expires-at"), "01.01.2028.");

    // The capture starts just before the failing request, so the count below covers that request
    // alone and not the two successful ones before it.
    logging::Capture logs;
    p.status->answer = Fail(Error::New("status: card went away"));
    doc = Panel::JSON(p.Do("GET", "/ui/api/status"));
    // A status that can't be read is no error for the client: it still gets a list, with the rows
    // taken from the status left out instead of shown empty, and the cause goes to the log once.
    EXPECT_EQ(doc.Root().Size(), 9u);
    EXPECT_EQ(RowValue(doc.Root(), "status.sdc-date-time"), "<none>");
    EXPECT_EQ(logs.Count({"Couldn't update status", "card went away"}), 1u);
}

TEST(Status, DateTimePatternOfTheSettings) {
    Panel::Options o;
    // The override replaces the pattern for this panel only. The pattern has no seconds, so
    // 09:05:00 comes out as 09:05, and its order of year, month and day replaces the usual one.
    o.overrides = {"journal.format.date-time=yyyy-MM-dd HH:mm"};
    Panel p(o);
    model::StatusResponse s;
    s.SdcDateTime = model::LocalDateTime::Of(2026, 12, 14, 9, 5, 0);
    p.status->answer = s;
    EXPECT_EQ(RowValue(Panel::JSON(p.Do("GET", "/ui/api/status")).Root(), "status.sdc-date-time"), "2026-12-14 09:05");
}

TEST(Notifications, EmptyThenNewestKept) {
    Panel p;
    Response r = p.Do("GET", "/ui/api/notifications");
    // With nothing published the answer is an empty array, not null, so a client can walk through
    // it without a check.
    EXPECT_EQ(r.body, "[]\n");
    p.hub->Publish(events::Notification{events::Level::Error, "", "pos.error.printer-not-found", {"<EPSON>"}});
    auto doc = Panel::JSON(p.Do("GET", "/ui/api/notifications"));
    ASSERT_EQ(doc.Root().Size(), 1u);
    json::Value m = *doc.Root().begin();
    EXPECT_EQ(m.Find("type").Text(), "ERROR");
    // The text is compared after parsing, so the angle brackets given as a message argument must
    // arrive unchanged however they are escaped on the way.
    EXPECT_NE(m.Find("text").Text().find("<EPSON>"), std::string::npos);
    // At the fiscal zone's offset, whatever the host's.
    const std::string time(m.Find("time").Text());
    // The time is parsed and written again at the fiscal zone's offset for that same instant.
    // Equal texts show that the server used this offset, and since it is worked out for the
    // instant itself, the test holds in summer and winter time and in whatever zone the host has.
    auto at = model::ParseInstant(time);
    ASSERT_TRUE(at) << time;
    EXPECT_EQ(time, model::FormatRFC3339(*at, model::FiscalOffset(at->SysTime()))) << time;
}

// ---- reports ----

TEST(Reports, PageDataActivationAndRunFailures) {
    Panel p;
    auto doc = Panel::JSON(p.Do("GET", "/ui/api/reports"));
    auto root = doc.Root();
    EXPECT_FALSE(root.Find("activated").AsBool());
    // The raw text tells an empty array from null, which a comparison of sizes might not. Here
    // there are no UIDs yet and no card, so the chosen uid is empty too.
    EXPECT_EQ(root.Find("uids").Raw(), "[]");
    EXPECT_EQ(root.Find("uid").Text(), "");
    // The print options are sent as the form holds them: sizes and margins are strings, and the
    // format is a message key, not the plain word that the settings store. The comparison of raw
    // text also fixes the order of the fields.
    EXPECT_EQ(root.Find("print").Raw(),
              R"({"printer":"","format":"report.format.receipt","fontName":"IBM Plex","fontSize":"20","marginLeft":"0","marginTop":"0"})");
    EXPECT_EQ(Strings(root.Find("printers")), (std::vector<std::string>{"Kasa", "Kancelarija"}));
    EXPECT_EQ(Strings(root.Find("fonts")), (std::vector<std::string>{"IBM Plex", "Consolas"}));
    // The date changes from day to day, so only its form is checked.
    EXPECT_TRUE(isoDate(root.Find("today").Text()));

    // This must run before the activation below, since its 409 depends on the reports not being
    // activated. The same body would be accepted afterwards.
    Response r = p.Do("POST", "/ui/api/reports/run", R"({"kind":"close-day","print":null})");
    EXPECT_EQ(r.code, 409);
    EXPECT_EQ(ErrorText(r), notify::Text("report.message.not-activated"));

    EXPECT_EQ(p.Do("POST", "/ui/api/reports/activate").code, 204);
    EXPECT_TRUE(p.reports->activated);
    // The object is cut off after its key. The request is sent after the activation, so the 400 is
    // about the body and not about the missing activation. Only the start of the text is compared,
    // because the decoder's own words follow it.
    r = p.Do("POST", "/ui/api/reports/run", "{\"kind\":");
    EXPECT_EQ(r.code, 400);
    EXPECT_TRUE(ErrorText(r).starts_with("Neispravan zahtev: "));
}

// Runs reports on a panel where they are already enabled. The fake service returns the same report
// for all kinds, so a test can't tell from the answer which one was asked for; it has to look at
// the recorded calls.
class ReportRun : public ::testing::Test {
protected:
    ReportRun() : p(Options()) {
        model::Report rep;
        rep.UID = "AB12CD34";
        rep.DateTime = model::LocalDateTime::Of(2026, 12, 14, 9, 5, 0);
        rep.Journal = "=== DNEVNI IZVEŠTAJ ===";
        p.reports->result = rep;
        p.reports->uids = {"AB12CD34"};
    }
    // The reports are enabled through an override. The constructor passes these options to p in
    // its initialiser list, so the panel has the setting from its start and no test needs the
    // activation route.
    static Panel::Options Options() {
        Panel::Options o;
        o.overrides = {"reports.enabled=true"};
        return o;
    }
    Response Run(std::string_view body) { return p.Do("POST", "/ui/api/reports/run", body); }
    Panel p;
};

TEST_F(ReportRun, KindsAndTheirChecks) {
    // The call column is what the service must have been asked for: close-day and overview become
    // the same daily report with close or open. The dates are checked before the UID, since a
    // wrong date with an empty uid gets the date error. A day of one digit is refused. An empty
    // uid gives 400 and one the service doesn't list gives 404, with the same text.
    struct Case {
        std::string body;
        int code;
        std::string error, call;
    } cases[] = {
        {R"({"kind":"close-day","print":null})", 200, "", "daily close 40 sr-Cyrl-RS"},
        {R"({"kind":"overview"})", 200, "", "daily open 40 sr-Cyrl-RS"},
        {R"({"kind":"periodic","uid":"AB12CD34","start":"2026-12-01","end":"2026-12-14"})", 200, "",
         "periodic AB12CD34 2026-12-01 2026-12-14 40"},
        {R"({"kind":"periodic","uid":"","start":"14.12.2026","end":"2026-12-14"})", 400, "Datum nije ispravan", ""},
        {R"({"kind":"periodic","uid":"AB12CD34","start":"2026-12-1","end":"2026-12-14"})", 400, "Datum nije ispravan",
         ""},
        {R"({"kind":"periodic","uid":"","start":"2026-12-01","end":"2026-12-14"})", 400, "Morate izabrati JID", ""},
        {R"({"kind":"periodic","uid":"../../etc","start":"2026-12-01","end":"2026-12-14"})", 404,
         "Morate izabrati JID", ""},
        {R"({"kind":"weekly"})", 400, "Nepoznata vrsta izveštaja", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // The fake keeps its calls from one case to the next, so they are cleared before each
        // request.
        p.reports->calls.clear();
        Response r = Run(c.body);
        EXPECT_EQ(r.code, c.code) << r.body;
        if (!c.error.empty()) {
            EXPECT_EQ(ErrorText(r), c.error);
        }
        if (c.code == 200) {
            auto doc = Panel::JSON(r);
            EXPECT_EQ(doc.Root().Find("report").Find("journal").Text(), "=== DNEVNI IZVEŠTAJ ===");
            EXPECT_FALSE(doc.Root().Find("printError").Found());
        }
        // A refused case expects an empty list, which shows that the request was stopped before
        // the service was called and not merely that its answer was an error.
        EXPECT_EQ(p.reports->calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
    }
    // Nothing was saved without print options.
    EXPECT_EQ(p.settings->Get()->Reports.Print.FontSize, 20);
}

TEST_F(ReportRun, ServiceErrors) {
    // An error with a service code answers 409, and the code is itself the key of the message, so
    // the English text given here is not what the client sees. An error without a code answers 500
    // with its own text after a prefix.
    p.reports->result = Fail(sdcerr::New("1300", "Smart Card is not present"));
    Response r = Run(R"({"kind":"close-day"})");
    EXPECT_EQ(r.code, 409);
    EXPECT_EQ(ErrorText(r), notify::Text("1300"));
    p.reports->result = Fail(Error::New("report: disk full"));
    r = Run(R"({"kind":"close-day"})");
    EXPECT_EQ(r.code, 500);
    EXPECT_EQ(ErrorText(r), "Izrada izveštaja nije uspela: report: disk full");
}

TEST_F(ReportRun, PrintOptionsSavedAndPrinted) {
    // The cases run in order and build on the settings saved before them. A font size of "abc"
    // prints with 20 but leaves the 18 saved by the first case. A format without its full key,
    // "a4", is treated as a receipt. The A4 job records no font or margins. In the last case no
    // printer is chosen, so nothing is printed, yet the options are still saved.
    struct Case {
        std::string print;
        std::string job, printError, savedFormat;
        int64_t savedFontSize;
    } cases[] = {
        {R"({"printer":"Kasa","format":"report.format.receipt","fontName":"Consolas","fontSize":"18","marginLeft":"5","marginTop":"7"})",
         "receipt Kasa daily-report Consolas 18 5 7", "", "receipt", 18},
        {R"({"printer":"Kasa","format":"report.format.receipt","fontName":"Consolas","fontSize":"abc","marginLeft":"0","marginTop":"0"})",
         "receipt Kasa daily-report Consolas 20 0 0", "", "receipt", 18},
        {R"({"printer":"Kancelarija","format":"report.format.a4","fontName":"","fontSize":"12","marginLeft":"0","marginTop":"0"})",
         "a4 Kancelarija daily-report", "", "a4", 12},
        {R"({"printer":"Kasa","format":"a4","fontName":"x","fontSize":"12","marginLeft":"0","marginTop":"0"})",
         "receipt Kasa daily-report x 12 0 0", "", "receipt", 12},
        {R"({"printer":"","format":"report.format.receipt","fontName":"x","fontSize":"14","marginLeft":"0","marginTop":"0"})",
         "", "Štampanje izveštaja nije uspelo: Nije izabran štampač", "receipt", 14},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.print);
        p.printing->jobs.clear();
        Response r = Run(R"({"kind":"close-day","print":)" + c.print + "}");
        // The answer is 200 in the last case as well. The report has been made by then, so a
        // printing fault is sent beside it in printError and does not replace it.
        ASSERT_EQ(r.code, 200) << r.body;
        auto doc = Panel::JSON(r);
        if (c.printError.empty()) {
            EXPECT_FALSE(doc.Root().Find("printError").Found());
        } else {
            EXPECT_EQ(doc.Root().Find("printError").Text(), c.printError);
        }
        // The job text holds the arguments that the fake printer got, so this also compares the
        // font, size and margins that were really used, not just those saved.
        EXPECT_EQ(p.printing->jobs, c.job.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.job});
        EXPECT_EQ(p.settings->Get()->Reports.Print.Format, c.savedFormat);
        EXPECT_EQ(p.settings->Get()->Reports.Print.FontSize, c.savedFontSize);
    }
    // Saved into the file and offered again.
    auto again = config::Load(p.dir.Path(), {});
    ASSERT_TRUE(again);
    // Loading the same folder again makes separate settings, so this 14 was read from the file and
    // not from the panel's memory. It comes from the case whose printing failed: saving does not
    // wait for a successful print.
    EXPECT_EQ((*again)->Get()->Reports.Print.FontSize, 14);
    auto doc = Panel::JSON(p.Do("GET", "/ui/api/reports"));
    EXPECT_EQ(doc.Root().Find("print").Find("fontSize").Text(), "14");
}

TEST_F(ReportRun, EmptyJournalPrintsOnA4Only) {
    // The report is left at its defaults: an empty journal and a zero date. A receipt is printed
    // from the journal text and is refused without it, while the A4 page is printed all the same.
    model::Report rep;
    p.reports->result = rep;
    Response r = Run(
        R"({"kind":"overview","print":{"printer":"Kasa","format":"report.format.receipt","fontName":"x","fontSize":"1","marginLeft":"0","marginTop":"0"}})");
    EXPECT_EQ(Panel::JSON(r).Root().Find("printError").Text(),
              "Štampanje izveštaja nije uspelo: Izveštaj nema sadržaj za štampu");
    r = Run(
        R"({"kind":"overview","print":{"printer":"Kasa","format":"report.format.a4","fontName":"x","fontSize":"1","marginLeft":"0","marginTop":"0"}})");
    EXPECT_FALSE(Panel::JSON(r).Root().Find("printError").Found());
    // The zero date shows in the job title as 01.01.0001 00.00.00. The title writes the time with
    // dots where the page uses colons.
    EXPECT_EQ(p.printing->jobs.back(), "a4 Kasa Presek stanja - 01.01.0001 00.00.00 - ");
    p.printing->result = Fail(Error::New("Štampač nije pronađen"));
    r = Run(
        R"({"kind":"overview","print":{"printer":"Kasa","format":"report.format.a4","fontName":"x","fontSize":"1","marginLeft":"0","marginTop":"0"}})");
    // A fault of the printer is handled like a refused receipt: the report still arrives with 200
    // and the printer's text follows the usual prefix in printError.
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(Panel::JSON(r).Root().Find("printError").Text(), "Štampanje izveštaja nije uspelo: Štampač nije pronađen");
}

// ---- stored invoices ----

TEST(Invoices, EmptyStoreAndUnknownUID) {
    Panel p;
    Response r = p.Do("GET", "/ui/api/invoices");
    // The whole body is compared, so this fixes the order of the fields, the empty arrays in place
    // of null, next as the number 0 and the final newline.
    EXPECT_EQ(r.body, R"({"uids":[],"uid":"","keepDays":90,"next":0,"invoices":[]})"
                      "\n");
    p.card->Insert("AB12CD34");
    r = p.Do("GET", "/ui/api/invoices?uid=ZZ99ZZ99");
    // A UID named in the request is given back as it is, even though nothing is stored under it
    // and another card is present. The request without a UID below falls back to the card's. The
    // list of uids stays empty in both: it names those with stored invoices, not the inserted
    // card.
    EXPECT_EQ(r.body, R"({"uids":[],"uid":"ZZ99ZZ99","keepDays":90,"next":0,"invoices":[]})"
                      "\n");
    r = p.Do("GET", "/ui/api/invoices");
    EXPECT_EQ(Panel::JSON(r).Root().Find("uid").Text(), "AB12CD34");
}

// A store with two UIDs. The first has enough invoices for three pages at the usual size; the
// second has a single one, which carries a journal text where the others have none. No card is
// inserted.
class StoredInvoices : public ::testing::Test {
protected:
    StoredInvoices() {
        // 120 invoices an hour apart from 2026-12-01 00:00 UTC.
        for (int i = 1; i <= 120; ++i) p.PutInvoice("AB12CD34", i, kStart + (i - 1) * 3600);
        p.PutInvoice("EF56GH78", 1, kStart, "journal text\n========");
    }
    static constexpr int64_t kStart = 1796083200;  // 2026-12-01T00:00:00Z
    Panel p;
};

TEST_F(StoredInvoices, PagesWalkBackWithoutGapsOrRepeats) {
    std::vector<std::string> counters;
    std::vector<size_t> sizes;
    std::string before;
    // The bound of 10 requests ends the walk even if the server kept sending a value other than 0
    // for next. Three are enough here, and a longer walk would fail the comparison of sizes below.
    for (int guard = 0; guard < 10; ++guard) {
        auto doc = Panel::JSON(p.Do("GET", "/ui/api/invoices?uid=AB12CD34" + before));
        auto list = doc.Root().Find("invoices");
        sizes.push_back(list.Size());
        for (json::Value row : list) counters.emplace_back(row.Find("counter").Text());
        // The next field is where the following page starts and is sent back unchanged as before;
        // 0 means that there are no older invoices. The first request has no before and so starts
        // at the newest.
        int64_t next = *text::ParseInt(doc.Root().Find("next").Text());
        if (next == 0) break;
        before = "&before=" + std::to_string(next);
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{50, 50, 20}));
    ASSERT_EQ(counters.size(), 120u);
    // The counters must run from 120 down to 1. A repeat or a gap where two pages meet, such as
    // between 71 and 70, would shift the rest and fail here.
    for (int i = 0; i < 120; ++i) EXPECT_EQ(counters[i], std::to_string(120 - i) + "/" + std::to_string(120 - i) + "ПП");
}

TEST_F(StoredInvoices, FiltersLimitsAndSearch) {
    // A limit of 0 or 500 falls back to the page size of 50, while 200 is taken as given and
    // returns the 120 stored. Spaces around the number are ignored. A range that ends before it
    // starts is empty and no error. A search by number ignores the dates: invoice 7 is found
    // although from lies in 2027.
    struct Case {
        std::string query;
        int code;
        size_t rows;
        std::string error;
    } cases[] = {
        {"", 200, 50, ""},  // the first UID when no card is present
        {"?uid=AB12CD34&limit=0", 200, 50, ""},
        {"?uid=AB12CD34&limit=500", 200, 50, ""},
        {"?uid=AB12CD34&limit=200", 200, 120, ""},
        {"?uid=AB12CD34&limit=%201%20", 200, 1, ""},
        {"?uid=AB12CD34&from=2026-12-02&to=2026-12-02", 200, 24, ""},
        {"?uid=AB12CD34&from=2026-12-03&to=2026-12-02", 200, 0, ""},
        {"?uid=AB12CD34&from=02.12.2026", 400, 0, "Datum nije ispravan"},
        {"?uid=AB12CD34&number=AB12CD34-AB12CD34-7&from=2027-01-01", 200, 1, ""},
        {"?uid=AB12CD34&number=999", 200, 0, ""},
        {"?uid=AB12CD34&number=no-counter", 200, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        Response r = p.Do("GET", "/ui/api/invoices" + c.query);
        EXPECT_EQ(r.code, c.code) << r.body;
        if (c.code != 200) {
            EXPECT_EQ(ErrorText(r), c.error);
            // An error answer has neither a list nor UIDs, so the rest of the loop doesn't apply
            // to it.
            continue;
        }
        auto doc = Panel::JSON(r);
        // The 24 rows of December 2 are those of the local day, an hour ahead of UTC: it runs from
        // 23:00 UTC on December 1 to 22:00 on December 2, which is invoices 24 to 47.
        EXPECT_EQ(doc.Root().Find("invoices").Size(), c.rows);
        // The list of UIDs names the whole store whatever the filters, so the page can offer the
        // other UID even when the search finds nothing.
        EXPECT_EQ(Strings(doc.Root().Find("uids")), (std::vector<std::string>{"AB12CD34", "EF56GH78"}));
    }
    // The row of one invoice, in field order.
    Response r = p.Do("GET", "/ui/api/invoices?uid=AB12CD34&number=7");
    // Invoice 7 was made at 06:00 UTC and shows 07:00:00, the local time in winter. The search
    // gave the bare number 7 and the row gives the full one. The amount is a formatted text, not a
    // number.
    EXPECT_EQ(std::string(Panel::JSON(r).Root().Find("invoices").begin().operator*().Raw()),
              R"({"number":"AB12CD34-AB12CD34-7","counter":"7/7ПП","dateTime":"01.12.2026. 07:00:00","type":"Promet - prodaja","refund":false,"total":"1.234,50","posNumber":"POS-7"})");
}

TEST_F(StoredInvoices, DetailWithAndWithoutJournal) {
    // The detail needs both parts: the number in the path and the UID in the query, whose store is
    // searched.
    Response r = p.Do("GET", "/ui/api/invoices/AB12CD34-AB12CD34-5?uid=AB12CD34");
    ASSERT_EQ(r.code, 200) << r.body;
    auto doc = Panel::JSON(r);
    auto root = doc.Root();
    // The journal and the items exclude each other. This invoice has no journal text, so its items
    // and payments are sent; the one read below has a journal, and there both are null.
    EXPECT_EQ(root.Find("journal").Text(), "");
    EXPECT_EQ(root.Find("items").Raw(),
              R"([{"name":"Hleb","quantity":"2","price":"50,00","total":"100,00","labels":"A, Ђ"}])");
    EXPECT_EQ(root.Find("payments").Raw(), R"([{"key":"invoices.payment.Cash","value":"100,00"}])");
    EXPECT_EQ(RowValue(root.Find("rows"), "invoices.cashier"), "Ana");
    EXPECT_EQ(RowValue(root.Find("rows"), "invoices.audited"), "Ne");
    // A value the invoice doesn't have leaves no row at all, unlike the status page, where rows
    // stay with an empty value.
    EXPECT_EQ(RowValue(root.Find("rows"), "invoices.buyer-id"), "<none>");
    // The QR code made again from the verification URL, a GIF.
    std::string qr(root.Find("qrCode").Text());
    EXPECT_TRUE(qr.starts_with("R0lGOD")) << qr;

    r = p.Do("GET", "/ui/api/invoices/EF56GH78-EF56GH78-1?uid=EF56GH78");
    doc = Panel::JSON(r);
    EXPECT_EQ(doc.Root().Find("journal").Text(), "journal text\n========");
    EXPECT_TRUE(doc.Root().Find("items").IsNull());
    EXPECT_TRUE(doc.Root().Find("payments").IsNull());
}

TEST_F(StoredInvoices, DetailNotFound) {
    // A missing or empty uid is not filled in from the store here, though the list route does
    // that. The other targets have an unknown number, a uid with encoded slashes that lead out of
    // the folder, and a uid with no store. The five can't be told apart by their answers.
    for (std::string target : {"/ui/api/invoices/AB12CD34-AB12CD34-5", "/ui/api/invoices/AB12CD34-AB12CD34-5?uid=",
                               "/ui/api/invoices/AB12CD34-AB12CD34-500?uid=AB12CD34",
                               "/ui/api/invoices/5?uid=..%2F..%2Fconfig", "/ui/api/invoices/5?uid=ZZ99ZZ99"}) {
        SCOPED_TRACE(target);
        Response r = p.Do("GET", target);
        EXPECT_EQ(r.code, 404);
        EXPECT_EQ(ErrorText(r), "Račun nije pronađen");
    }
}

// The detail's memory is reserved from the stored file's size (and a code to draw) before the
// file is read: beyond the peer's share it is refused with 503 and Retry-After.
TEST(Invoices, TheDetailIsReservedFromItsFileBeforeItIsRead) {
    Panel::Options o;
    // The share is set to 1 MiB so that an invoice of moderate size can exceed it.
    o.peerMemory = 1 << 20;
    Panel p(o);
    p.PutInvoice("AB12CD34", 1, 1796083200);
    // The journal takes 409,600 bytes, which is less than the share of 1,048,576. It is refused
    // nonetheless, so what is reserved must be larger than the text itself.
    p.PutInvoice("AB12CD34", 2, 1796083300, std::string(400 << 10, 'j'));  // three times over the share
    // The number in the path can be the counter alone. This request has to succeed first: it shows
    // that the small share still leaves room for an ordinary invoice and its code, so the refusal
    // below is due to size.
    Response small = p.Do("GET", "/ui/api/invoices/1?uid=AB12CD34");
    EXPECT_EQ(small.code, 200);
    EXPECT_TRUE(std::string(Panel::JSON(small).Root().Find("qrCode").Text()).starts_with("R0lGOD")) << "drawn";
    Response large = p.Do("GET", "/ui/api/invoices/2?uid=AB12CD34");
    EXPECT_EQ(large.code, 503);
    EXPECT_EQ(large.headers["Retry-After"], "5");
}

TEST(Invoices, OutsideTextIsEscapedInJSON) {
    Panel p;
    // The empty argument is the journal and the last one is the item's name. With no journal the
    // detail sends the items, which is how the name gets into the answer.
    p.PutInvoice("AB12CD34", 1, 1796083200, "", "<img src=x onerror=alert(1)>");
    Response r = p.Do("GET", "/ui/api/invoices/1?uid=AB12CD34");
    EXPECT_NE(r.body.find(R"(\u003cimg src=x onerror=alert(1)\u003e)"), std::string::npos) << r.body;
    // The brackets may occur nowhere in the body, but after parsing the name is the original
    // again. The escaping belongs to the JSON and doesn't turn the name into text that is ready to
    // be put in a page.
    EXPECT_EQ(r.body.find('<'), std::string::npos);
    EXPECT_EQ(Panel::JSON(r).Root().Find("items").begin().operator*().Find("name").Text(),
              "<img src=x onerror=alert(1)>");
}

// ---- POS settings ----

TEST(Pos, DisabledAnswers404) {
    Panel::Options o;
    o.agent = false;
    Panel p(o);
    // PUT is sent a valid empty object, so the 404 can't be blamed on its body.
    for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/ui/api/pos"}, {"PUT", "/ui/api/pos"}, {"POST", "/ui/api/pos/test-print"}}) {
        Response r = p.Do(method, target, method == "PUT" ? "{}" : "");
        EXPECT_EQ(r.code, 404);
        EXPECT_EQ(ErrorText(r), "POS servis nije uključen");
    }
    // The logo routes refuse differently from the others: they answer with the router's plain text
    // instead of a JSON error, so the body is compared as it stands.
    for (std::string method : {"GET", "PUT", "DELETE"}) {
        Response r = p.Do(method, "/ui/api/pos/logo", method == "PUT" ? "x" : "");
        EXPECT_EQ(r.code, 404);
        EXPECT_EQ(r.body, "404 page not found\n");
    }
    // Here the POS service is enabled and only printing is missing. That alone is enough for the
    // test print to answer 404.
    Panel::Options np;
    np.printing = false;
    Panel noPrint(np);
    EXPECT_EQ(noPrint.Do("POST", "/ui/api/pos/test-print").code, 404);
}

TEST(Pos, FreshValuesAndChoices) {
    Panel p;
    auto doc = Panel::JSON(p.Do("GET", "/ui/api/pos"));
    auto values = doc.Root().Find("values");
    // The values are strings even for numbers and switches, in the form in which the PUT route
    // takes them back. A new setting changes this count.
    EXPECT_EQ(values.Size(), 23u);
    EXPECT_EQ(values.Find("printer.qr-code-size").Text(), "4");
    EXPECT_EQ(values.Find("journal.row.length").Text(), "40");
    EXPECT_EQ(values.Find("printer.escpos.flow-control").Text(), "dtr-dsr");
    EXPECT_EQ(values.Find("journal.item.gtin-enabled").Text(), "false");
    EXPECT_EQ(values.Find("printer.font-bold").Text(), "true");
    std::string prev;
    for (json::Value m : values) {
        // The keys must be strictly ascending, so a repeated key fails here as well. The first
        // comparison is with an empty string, which is less than the first key.
        EXPECT_LT(prev, m.Key());
        prev = std::string(m.Key());
    }
    EXPECT_FALSE(doc.Root().Find("logo").AsBool());
    EXPECT_EQ(Strings(doc.Root().Find("flowControls")), (std::vector<std::string>{"none", "rts-cts", "dtr-dsr", "xon-xoff"}));
    EXPECT_EQ(Strings(doc.Root().Find("serialPorts")), std::vector<std::string>{"/dev/ttyS0"});
    // The default address is built from the port in this panel's settings, so the test reads the
    // port from there instead of assuming one.
    EXPECT_EQ(doc.Root().Find("defaultSdcUrl").Text(),
              "http://localhost:" + std::to_string(p.settings->Get()->Server.Port) + "/api");
}

TEST(Pos, SaveFields) {
    // The cases run in order on one settings file, and later ones check what earlier ones left. A
    // bad number keeps its own old value while the other fields are saved, and the answer is still
    // 400. A bad QR word or a URL of another kind saves nothing: the printer name stays EPSON
    // TM-T20 and not X. An empty value restores the default.
    struct Case {
        std::string name, body;
        int code;
        std::string error;
        std::function<void(const config::Config&)> check;
    } cases[] = {
        {"font size reset", R"({"printer.font-size":"30"})", 204, "",
         [](const config::Config& c) { EXPECT_EQ(c.Agent.Printer.FontSize, 30); }},
        {"empty resets to default", R"({"printer.font-size":"  "})", 204, "",
         [](const config::Config& c) { EXPECT_EQ(c.Agent.Printer.FontSize, 22); }},
        {"QR size auto", R"({"printer.qr-code-size":"  AUTO "})", 204, "",
         [](const config::Config& c) { EXPECT_TRUE(c.Agent.Printer.QRCodeSize.Auto); }},
        {"bad number keeps it, rest saved", R"({"printer.dpi":"many","printer.name":"EPSON TM-T20"})", 400,
         "Neispravna vrednost polja printer.dpi",
         [](const config::Config& c) {
             EXPECT_EQ(c.Agent.Printer.DPI, 72);
             EXPECT_EQ(c.Agent.Printer.Name, "EPSON TM-T20");
         }},
        {"bad QR word refuses all", R"({"printer.qr-code-size":"big","printer.font-name":"Mono"})", 400,
         "Neispravna vrednost polja printer.qr-code-size",
         [](const config::Config& c) {
             EXPECT_TRUE(c.Agent.Printer.QRCodeSize.Auto);
             EXPECT_EQ(c.Agent.Printer.FontName, "Consolas");
         }},
        {"switch words", R"({"printer.escpos.cut":"F","journal.item.gtin-enabled":"True"})", 204, "",
         [](const config::Config& c) {
             EXPECT_FALSE(c.Agent.Printer.EscPos.Cut);
             EXPECT_TRUE(c.Agent.GTINEnabled);
         }},
        {"bad switch", R"({"printer.font-bold":"yes"})", 400, "Neispravna vrednost polja printer.font-bold",
         [](const config::Config& c) { EXPECT_TRUE(c.Agent.Printer.FontBold); }},
        {"row length refused by the check", R"({"journal.row.length":"500"})", 400, "",
         [](const config::Config& c) { EXPECT_EQ(c.Agent.RowLength, 40); }},
        {"ftp URL", R"({"sdc.url":"ftp://localhost/api","printer.name":"X"})", 400,
         "PFR API URL mora biti adresa koja počinje sa http:// ili https://",
         [](const config::Config& c) { EXPECT_EQ(c.Agent.Printer.Name, "EPSON TM-T20"); }},
        {"URL with a host", R"({"sdc.url":" HTTP://127.0.0.1:8990/api "})", 204, "",
         [](const config::Config& c) { EXPECT_EQ(c.Agent.SDCURL, "HTTP://127.0.0.1:8990/api"); }},
        {"empty URL resets", R"({"sdc.url":""})", 204, "",
         [](const config::Config& c) { EXPECT_EQ(c.Agent.SDCURL, ""); }},
        {"not an object", R"(["a"])", 400, "", [](const config::Config&) {}},
    };
    Panel p;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Response r = p.Do("PUT", "/ui/api/pos", c.body);
        EXPECT_EQ(r.code, c.code) << r.body;
        // An empty error means that the text is not compared. This is so for the passing cases and
        // also for two refusals whose words come from elsewhere, which makes their status the only
        // check.
        if (!c.error.empty()) {
            EXPECT_EQ(ErrorText(r), c.error);
        }
        // What the file holds now, read anew.
        auto again = config::Load(p.dir.Path(), {});
        ASSERT_TRUE(again);
        c.check(*(*again)->Get());
    }
    auto doc = Panel::JSON(p.Do("GET", "/ui/api/pos"));
    // The word was sent as AUTO with spaces around it and comes back as Auto, so the page shows
    // one spelling whatever was typed. The refused "big" has not changed it.
    EXPECT_EQ(doc.Root().Find("values").Find("printer.qr-code-size").Text(), "Auto");
}

TEST(Pos, TestPrint) {
    Panel p;
    EXPECT_EQ(p.Do("POST", "/ui/api/pos/test-print").code, 204);
    // From here the fake printer refuses. Its text is shown to the user after a prefix, with 400
    // and not 500.
    p.printing->result = Fail(Error::New("Štampač nije pronađen"));
    Response r = p.Do("POST", "/ui/api/pos/test-print");
    EXPECT_EQ(r.code, 400);
    EXPECT_EQ(ErrorText(r), "Probna štampa nije uspela: Štampač nije pronađen");
    // The fake records a job before it returns its result, so the failed attempt is in the list as
    // well.
    EXPECT_EQ(p.printing->jobs, (std::vector<std::string>{"test", "test"}));
}

// ---- the logo ----

std::string Bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// The colour depends on the position, red on x and green on y, so a picture that is shifted,
// mirrored or has its sides exchanged doesn't compare equal. The values wrap at 256: at x = 37 the
// product 259 becomes 3.
imaging::NRGBA Picture(int w, int h) {
    imaging::NRGBA img = imaging::NRGBA::New(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img.Set(x, y, {static_cast<uint8_t>(x * 7), static_cast<uint8_t>(y * 5), 90, 255});
    return img;
}

// A w x h mid-grey JPEG of libjpeg's default quality.
std::string JPEG(int w, int h) {
    imaging::NRGBA img = imaging::NRGBA::New(w, h);
    imaging::Fill(img, {0, 0, w, h}, {128, 128, 128, 255});
    auto data = imaging::testing::JPEGOf(img, 75);
    return std::string(data.begin(), data.end());
}

// Uploads pictures and reads back what was stored through the logo route, so the tests see the
// picture as the page would and not the file as the handler left it.
class Logo : public ::testing::Test {
protected:
    // The stored logo decoded; a 0 x 0 image when there is none.
    imaging::NRGBA Stored() {
        Response r = p.Do("GET", "/ui/api/pos/logo?t=1");
        // Nothing is expected of the status here, because a missing logo is a normal result for
        // some callers. They see it as a width of 0.
        if (r.code != 200) return {};
        EXPECT_EQ(Header(r, "Content-Type"), "image/png");
        auto img = imaging::DecodePNG(std::span(reinterpret_cast<const uint8_t*>(r.body.data()), r.body.size()));
        EXPECT_TRUE(img);
        // If the stored bytes can't be decoded, the failure has been recorded already; the empty
        // picture lets the test go on without reading a missing value.
        return img ? *img : imaging::NRGBA{};
    }
    // A handler runs once 64 KiB of its body are in, so an upload can stop half-way inside it.
    Panel p{Panel::Options{.bodyAhead = 64 << 10}};
};

TEST_F(Logo, EveryFormatStoredAsPNG) {
    // The picture is kept in memory beside its GIF, so the stored logo can later be compared with
    // the source and not with another decoding of the same file.
    auto gifImg = qrcode::Image("https://suf.example/v/?vl=1", 3);
    ASSERT_TRUE(gifImg);
    auto gif = qrcode::EncodeGIF(*gifImg);
    ASSERT_TRUE(gif);
    // A width or height of 0 means that the common checks leave it out; the GIF cases have their
    // own checks further down. The height follows the width in proportion: 1000 x 500 asked at 300
    // gives 150. A width that is no number leaves the picture as it is, and spaces around a number
    // are ignored.
    struct Case {
        std::string name, body, query;
        int width, height;
    } cases[] = {
        {"PNG unscaled", Bytes(*imaging::EncodePNG(Picture(40, 20))), "", 40, 20},
        {"PNG scaled", Bytes(*imaging::EncodePNG(Picture(40, 20))), "?width=20", 20, 10},
        {"PNG own width", Bytes(*imaging::EncodePNG(Picture(40, 20))), "?width=40", 40, 20},
        {"JPEG 1000x500 to 300", JPEG(1000, 500), "?width=300", 300, 150},
        {"JPEG unscaled", JPEG(64, 32), "?width=abc", 64, 32},
        {"GIF", Bytes(*gif), "", 0, 0},
        {"GIF scaled, height at least 1", Bytes(*gif), "?width=%20900%20", 900, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Response r = p.Do("PUT", "/ui/api/pos/logo" + c.query, c.body);
        ASSERT_EQ(r.code, 204) << r.body;
        imaging::NRGBA img = Stored();
        if (c.width > 0) {
            EXPECT_EQ(img.width, c.width);
        }
        if (c.height > 0) {
            EXPECT_EQ(img.height, c.height);
        }
        if (c.name == "GIF") {
            // Pixel for pixel the picture the GIF was made of.
            ASSERT_EQ(img.width, gifImg->width);
            ASSERT_EQ(img.height, gifImg->height);
            int wrong = 0;
            for (int y = 0; y < img.height; ++y)
                for (int x = 0; x < img.width; ++x) {
                    // A palette picture keeps an index for each pixel, row after row, so pixel (x,
                    // y) is at y * width + x and its colour is looked up in the palette.
                    auto q = gifImg->palette[gifImg->pix[static_cast<size_t>(y) * gifImg->width + x]];
                    imaging::Color want{q.r, q.g, q.b, 255};
                    // Wrong pixels are counted and compared once, so a broken picture gives one
                    // failure with the number of them instead of one for each pixel.
                    wrong += img.At(x, y) == want ? 0 : 1;
                }
            EXPECT_EQ(wrong, 0);
            // Stored paletted, as the GIF was.
            Response file = p.Do("GET", "/ui/api/pos/logo");
            ASSERT_GT(file.body.size(), 26u);
            // In a PNG the signature takes 8 bytes and the length and name of the first chunk 8
            // more. Width and height fill bytes 16 to 23, the bit depth is byte 24 and the colour
            // type byte 25, where 3 stands for a palette. The size check above keeps this index
            // within the body.
            EXPECT_EQ(file.body[25], 3);
        }
        if (c.name.starts_with("GIF scaled")) {
            // A QR code is square, so 900 wide must also be 900 high.
            EXPECT_EQ(img.height, 900);
        }
    }
    auto doc = Panel::JSON(p.Do("GET", "/ui/api/pos"));
    EXPECT_TRUE(doc.Root().Find("logo").AsBool());
    struct stat st{};
    // The settings hold the name of the logo file, and Path turns it into the full path that stat
    // needs.
    ASSERT_EQ(::stat(p.settings->Path(p.settings->Get()->Agent.Logo).c_str(), &st), 0);
    // The mask removes the file type from st_mode. What is left must be readable by everyone and
    // writable by the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(Logo, RefusedUploadsKeepTheOldLogo) {
    // The logo that has to survive is 40 pixels wide, and the loop below looks for this width
    // after each refusal.
    ASSERT_EQ(p.Do("PUT", "/ui/api/pos/logo", Bytes(*imaging::EncodePNG(Picture(40, 20)))).code, 204);
    std::string png = Bytes(*imaging::EncodePNG(Picture(40, 20)));
    std::string tooTall = png;
    // The header of a PNG 5000 pixels high.
    tooTall[20] = 0, tooTall[21] = 0, tooTall[22] = 0x13, tooTall[23] = static_cast<char>(0x88);
    // The body begins with a complete, valid picture and is then filled with zeros, so it is its
    // length that puts it over the limit and not its content.
    std::string big = png + std::string(kLogoLimit, '\0');
    struct Case {
        std::string name, body, query;
    } cases[] = {
        {"text file", "hello, this is no picture\n", ""},
        {"empty body", "", ""},
        {"cut PNG", png.substr(0, png.size() / 2), ""},
        {"JPEG header only", JPEG(64, 32).substr(0, 100), ""},
        {"cut JPEG", JPEG(64, 32).substr(0, JPEG(64, 32).size() - 40), ""},
        {"side above the cap", tooTall, ""},
        {"body above the cap", big, ""},
        {"scaled above the cap", png, "?width=5000"},
    };
    // Started after the good upload, so the count at the end covers the refused ones. It must
    // equal the number of cases: one log line for each, whatever the reason, although the user
    // gets the same text for them all.
    logging::Capture logs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Response r = p.Do("PUT", "/ui/api/pos/logo" + c.query, c.body);
        EXPECT_EQ(r.code, 400);
        EXPECT_EQ(ErrorText(r), "Fajl nije slika (PNG, JPEG ili GIF)");
        EXPECT_EQ(Stored().width, 40);
    }
    EXPECT_EQ(logs.Count({"Logo is not an image"}), std::size(cases));
}

TEST_F(Logo, StoredAsAskedWhateverThePrinter) {
    // The printer's type and print width have no influence on what is stored. The height follows
    // the proportions and drops the fraction: 300 x 100 asked at 1000 gives 333, and at 16 gives
    // 5. A picture of 4096 x 4096 is accepted as it is.
    struct Case {
        std::string name, type;
        int64_t printWidth;
        std::string body, query;
        int width, height;
    } cases[] = {
        {"asked at 800 on a 576-dot printer", "EscPosPrinter", 576, JPEG(1000, 500), "?width=800", 800, 400},
        {"asked at the page's widest on a 384-dot printer", "EscPosPrinter", 384, JPEG(300, 100), "?width=1000", 1000, 333},
        {"asked at the page's narrowest", "EscPosPrinter", 576, JPEG(300, 100), "?width=16", 16, 5},
        {"unscaled, at the side cap, on a 576-dot printer", "EscPosPrinter", 576, JPEG(4096, 4096), "", 4096, 4096},
        {"unscaled, wider than any receipt printer", "GenericPosPrinter", 576, JPEG(3000, 300), "", 3000, 300},
        {"asked at 800 for A4 pages", "StandardA4Printer", 576, JPEG(1000, 500), "?width=800", 800, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The printer is set before the upload, so the handler would see a narrow paper width if
        // it took it into account.
        p.settings->Apply([&](config::Config& cfg) {
            cfg.Agent.Printer.Type = c.type;
            cfg.Agent.Printer.EscPos.PrintWidth = c.printWidth;
        });
        Response r = p.Do("PUT", "/ui/api/pos/logo" + c.query, c.body);
        ASSERT_EQ(r.code, 204) << r.body;
        imaging::NRGBA img = Stored();  // and the logo route reads it back
        EXPECT_EQ(img.width, c.width);
        EXPECT_EQ(img.height, c.height);
    }
}

TEST_F(Logo, TextChunksCostNothing) {
    // About 8 MiB of compressed text and profile chunks around a small picture.
    const auto png = *imaging::EncodePNG(Picture(40, 20));
    const auto bombed = imaging::testing::PNGWithTextBombs(png, 1000, 8 << 20);
    // The upload must fit the limit for a body, or a refusal would say nothing about how the
    // chunks are handled.
    ASSERT_LE(bombed.size(), kLogoLimit);
    Response r = p.Do("PUT", "/ui/api/pos/logo", std::string(bombed.begin(), bombed.end()));
    ASSERT_EQ(r.code, 204) << r.body;
    imaging::NRGBA img = Stored();
    EXPECT_EQ(img.width, 40);
    // The complete pixel data is compared with a freshly drawn picture, so the added chunks have
    // left no trace in the result.
    EXPECT_EQ(img.pix, Picture(40, 20).pix);
}

TEST_F(Logo, OneUploadAtATime) {
    // The first upload is long and stops half-way through its body, holding its turn.
    const auto long_ = imaging::testing::PNGWithTextBombs(*imaging::EncodePNG(Picture(40, 20)), 100, 8 << 20);
    const std::string first(long_.begin(), long_.end());
    const std::string second = Bytes(*imaging::EncodePNG(Picture(30, 10)));
    http::testing::Conn a(p.Port());
    ASSERT_TRUE(a.ok());
    // The header announces the full length but half of the body follows, so the handler stays in
    // the middle of its upload and keeps its turn. This needs a connection written by hand, and
    // the marker has to be given here for the guard to let it through.
    ASSERT_TRUE(a.Send(fmt::format("PUT /ui/api/pos/logo HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Requested-With: {}\r\n"
                                   "Connection: close\r\nContent-Length: {}\r\n\r\n{}",
                                   kMarker, first.size(), first.substr(0, first.size() / 2))));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The handler starts in a thread of the server, so the test asks until it is there. The limit
    // of 30 seconds turns a handler that never starts into the failure below instead of an endless
    // wait.
    while (!p.panel->UploadingLogo() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(p.panel->UploadingLogo());
    // The second waits for its turn, so it is stored last.
    std::thread b([&] { EXPECT_EQ(p.Do("PUT", "/ui/api/pos/logo", second).code, 204); });
    // The rest of the body lets the first upload finish and give up its turn. The order of the
    // results is fixed even if the second request is slow to arrive: it is then simply handled
    // after the first.
    ASSERT_TRUE(a.Send(first.substr(first.size() / 2)));
    EXPECT_EQ(a.ReadResponse().code, 204);
    b.join();
    // The second picture is 30 wide and the first 40, so the width tells which one was stored
    // last.
    EXPECT_EQ(Stored().width, 30);
}

TEST_F(Logo, DeleteAndConditionalGet) {
    // There is no logo yet, and deleting is still a success. The same holds for the second
    // deletion at the end of the test.
    EXPECT_EQ(p.Do("DELETE", "/ui/api/pos/logo").code, 204);
    ASSERT_EQ(p.Do("PUT", "/ui/api/pos/logo", Bytes(*imaging::EncodePNG(Picture(8, 8)))).code, 204);
    Response r = p.Do("GET", "/ui/api/pos/logo");
    ASSERT_EQ(r.code, 200);
    std::string modified = Header(r, "Last-Modified");
    ASSERT_FALSE(modified.empty());
    // The server's own date is sent back unchanged, so the comparison doesn't depend on the clock
    // of the test or on its time zone.
    EXPECT_EQ(p.Do("GET", "/ui/api/pos/logo", "", "If-Modified-Since: " + modified + "\r\n").code, 304);
    // A single range answers 206: from and to, the last four bytes, or from an offset to the end.
    // A start beyond the end answers 416 with the size alone. Two ranges in one header or a unit
    // other than bytes are ignored, and the whole file comes with 200 and no Content-Range.
    struct Range {
        std::string header;
        int code;
        std::string contentRange, body;
    } ranges[] = {
        {"bytes=0-7", 206, "bytes 0-7/" + std::to_string(r.body.size()), r.body.substr(0, 8)},
        {"bytes=-4", 206, fmt::format("bytes {}-{}/{}", r.body.size() - 4, r.body.size() - 1, r.body.size()),
         r.body.substr(r.body.size() - 4)},
        {"bytes=10-", 206, fmt::format("bytes 10-{}/{}", r.body.size() - 1, r.body.size()), r.body.substr(10)},
        {"bytes=99999-", 416, "bytes */" + std::to_string(r.body.size()), ""},
        {"bytes=0-1,4-5", 200, "", r.body},
        {"items=0-1", 200, "", r.body},
    };
    for (const auto& c : ranges) {
        SCOPED_TRACE(c.header);
        Response part = p.Do("GET", "/ui/api/pos/logo", "", "Range: " + c.header + "\r\n");
        EXPECT_EQ(part.code, c.code);
        EXPECT_EQ(Header(part, "Content-Range"), c.contentRange);
        // With 416 the body is an error text and no part of the file, so it is not compared.
        if (c.code != 416) {
            EXPECT_EQ(part.body, c.body);
        }
    }
    EXPECT_EQ(p.Do("DELETE", "/ui/api/pos/logo").code, 204);
    r = p.Do("GET", "/ui/api/pos/logo");
    EXPECT_EQ(r.code, 404);
    EXPECT_EQ(p.Do("DELETE", "/ui/api/pos/logo").code, 204);
}

// ---- local audit and update page ----

TEST(LocalAudit, DrivesAndRuns) {
    Panel p;
    EXPECT_EQ(p.Do("GET", "/ui/api/local-audit").body, "{\"drives\":[]}\n");
    p.local->drives = {"/media/usb0"};
    EXPECT_EQ(p.Do("GET", "/ui/api/local-audit").body, "{\"drives\":[\"/media/usb0\"]}\n");
    // A blank directory, a missing one and a body that isn't JSON get the same answer, so the
    // client is asked to choose a directory and is not told about the syntax.
    for (std::string body : {R"({"dir":"   "})", R"({})", "not json"}) {
        Response r = p.Do("POST", "/ui/api/local-audit", body);
        EXPECT_EQ(r.code, 400);
        EXPECT_EQ(ErrorText(r), "Izaberite direktorijum");
    }
    Response r = p.Do("POST", "/ui/api/local-audit", R"({"dir":"/media//usb0/audit/../"})");
    EXPECT_EQ(r.code, 200);
    // The list of errors is null when there are none, while an empty list of drives is an empty
    // array. A client has to allow for both.
    EXPECT_EQ(r.body, "{\"infos\":[\"Gotovo\"],\"errors\":null}\n");
    // The path is tidied before it is used: the double slash becomes one, audit and the .. after
    // it cancel out, and the final slash goes. The single entry also shows that the three refused
    // requests started nothing.
    EXPECT_EQ(p.local->runs, std::vector<std::string>{"/media/usb0"});
}

TEST(Update, WithoutUpdater) {
    Panel p;
    Response r = p.Do("GET", "/ui/api/update");
    auto doc = Panel::JSON(r);
    EXPECT_FALSE(doc.Root().Find("enabled").AsBool());
    // Without an updater the build comes from the settings and is the only row: there is no row
    // for the last check, not even an empty one.
    EXPECT_EQ(doc.Root().Find("rows").Raw(), R"([{"key":"update.build","value":")" + p.settings->Build() + "\"}]");
    EXPECT_EQ(doc.Root().Find("message").Text(), "Ova verzija se ne ažurira automatski.");
    EXPECT_TRUE(doc.Root().Find("ok").AsBool());
    EXPECT_TRUE(doc.Root().Find("release").IsNull());
    for (std::string target : {"/ui/api/update/check", "/ui/api/update/install"}) {
        r = p.Do("POST", target);
        EXPECT_EQ(r.code, 404);
        EXPECT_EQ(ErrorText(r), "Ova verzija se ne ažurira automatski.");
    }
    r = p.Do("PUT", "/ui/api/update/settings", R"({"mode":"manual","window":"02:00-05:00"})");
    EXPECT_EQ(Panel::JSON(r).Root().Find("window").Text(), "02:00-05:00");
    // The window is left out on purpose of this request. The answer below shows it empty although
    // 02:00-05:00 was saved just before: a save replaces both values.
    r = p.Do("PUT", "/ui/api/update/settings", R"({"mode":" manual "})");
    ASSERT_EQ(r.code, 200);
    EXPECT_EQ(Panel::JSON(r).Root().Find("mode").Text(), "manual");
    EXPECT_EQ(Panel::JSON(r).Root().Find("window").Text(), "");
    r = p.Do("PUT", "/ui/api/update/settings", R"({"mode":"sometimes"})");
    EXPECT_EQ(r.code, 400);
    EXPECT_TRUE(ErrorText(r).starts_with("Čuvanje podešavanja nije uspelo: ")) << ErrorText(r);
    // The refused mode has changed nothing: the settings still hold the mode of the save before
    // it.
    EXPECT_EQ(p.settings->Get()->Update.Mode, "manual");
}

// The updater's snapshot as the page shows it: the sentence, its flag and the install button.
TEST(Update, SentenceOfEachState) {
    Panel::Options o;
    o.updater = true;
    Panel p(o);
    update::Release rel;
    rel.Build = 43;
    const auto checked = update::Clock::from_time_t(1782945000);  // 2026-07-01T22:30:00Z
    update::Failure failed43;
    failed43.Build = 43;
    failed43.Error = "the new build did not answer";
    // Each case starts from the snapshot built in the loop and changes what it names. The
    // capturing functions refer to the release, the check time and the failure declared above,
    // which outlive the table. The message, ok and canInstall are separate: after a failed
    // download ok is false and the button is still offered.
    struct Case {
        std::string name;
        std::function<void(update::Snapshot&)> set;
        std::string message;
        bool ok, canInstall, installing;
    } cases[] = {
        {"never checked", [](update::Snapshot&) {}, "Provera nove verzije još nije obavljena.", true, false, false},
        {"check failed", [](update::Snapshot& s) { s.CheckError = "update: server answered 503"; },
         "Provera nove verzije nije uspela: update: server answered 503", false, false, false},
        {"checked, nothing new", [&](update::Snapshot& s) { s.Checked = checked; },
         "Instalirana je najnovija verzija.", true, false, false},
        {"installing without a release", [](update::Snapshot& s) { s.Installing = true; },
         "Instalacija nove verzije je u toku. Aplikacija će se ponovo pokrenuti.", true, false, true},
        {"offered", [&](update::Snapshot& s) { s.Release = rel; },
         "Dostupna je nova verzija aplikacije (build 43).", true, true, false},
        {"offered, download failed", [&](update::Snapshot& s) { s.Release = rel; s.DownloadError = "hash mismatch"; },
         "Preuzimanje nove verzije nije uspelo: hash mismatch", false, true, false},
        {"downloading", [&](update::Snapshot& s) { s.Release = rel; s.Downloading = true; s.DownloadError = "old"; },
         "Preuzimanje nove verzije (build 43)...", true, false, false},
        {"installing the release", [&](update::Snapshot& s) { s.Release = rel; s.Staged = true; s.Installing = true; },
         "Instalacija nove verzije je u toku. Aplikacija će se ponovo pokrenuti.", true, false, true},
        {"updated by hand",
         [&](update::Snapshot& s) { s.Release = rel; s.Staged = true; s.CanInstall = false; s.Failed = failed43; },
         "Dostupna je nova verzija aplikacije (build 43). Ova instalacija se ne ažurira sama: preuzmite je sa "
         "https://corvanthel.example/download.",
         true, false, false},
        {"staged, failed before", [&](update::Snapshot& s) { s.Release = rel; s.Staged = true; s.Failed = failed43; },
         "Instalacija verzije 43 nije uspela i neće se ponoviti automatski. Pokušajte ponovo dugmetom „Instaliraj "
         "sada“.",
         false, true, false},
        {"staged, another build failed",
         [&](update::Snapshot& s) {
             s.Release = rel;
             s.Staged = true;
             s.Failed = failed43;
             // The snapshot holds its own copy of the failure, so this change to build 42 doesn't
             // reach failed43 in the cases that follow.
             s.Failed->Build = 42;
         },
         "Nova verzija aplikacije (build 43) je preuzeta. Instalirajte je na stranici Ažuriranje.", true, true, false},
        {"staged, auto with window",
         [&](update::Snapshot& s) { s.Release = rel; s.Staged = true; s.Mode = "auto"; s.Window = "02:00-05:00"; },
         "Nova verzija aplikacije (build 43) je preuzeta i biće instalirana automatski u periodu 02:00-05:00, kada se "
         "ne izdaju računi, ili pri sledećem pokretanju aplikacije.",
         true, true, false},
        {"staged, auto", [&](update::Snapshot& s) { s.Release = rel; s.Staged = true; s.Mode = "auto"; },
         "Nova verzija aplikacije (build 43) je preuzeta i biće instalirana automatski kada se ne izdaju računi ili "
         "pri sledećem pokretanju aplikacije.",
         true, true, false},
        {"staged, mode not exactly auto",
         [&](update::Snapshot& s) { s.Release = rel; s.Staged = true; s.Mode = "Auto"; s.Window = "02:00-05:00"; },
         "Nova verzija aplikacije (build 43) je preuzeta. Instalirajte je na stranici Ažuriranje.", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The snapshot is made anew for each case, so nothing set by one carries over. It starts
        // as build 42 that can install and isn't on automatic.
        update::Snapshot s;
        s.Mode = "notify";
        s.Build = 42;
        s.CanInstall = true;
        c.set(s);
        {
            // The fake is read by the server's threads, so its snapshot is replaced under its
            // mutex, which is released before the request.
            std::lock_guard l(p.updater->mu);
            p.updater->snap = s;
        }
        Response r = p.Do("GET", "/ui/api/update");
        ASSERT_EQ(r.code, 200);
        auto doc = Panel::JSON(r);
        EXPECT_TRUE(doc.Root().Find("enabled").AsBool());
        EXPECT_EQ(doc.Root().Find("message").Text(), c.message);
        EXPECT_EQ(doc.Root().Find("ok").AsBool(), c.ok);
        EXPECT_EQ(doc.Root().Find("canInstall").AsBool(), c.canInstall);
        EXPECT_EQ(doc.Root().Find("installing").AsBool(), c.installing);
        EXPECT_EQ(doc.Root().Find("release").IsNull(), !s.Release);
        // The number is the snapshot's build, not the one in the settings that the page shows when
        // it has no updater.
        EXPECT_EQ(RowValue(doc.Root().Find("rows"), "update.build"), "42");
    }
}

TEST(Update, RowsAndReleaseInTheFiscalZone) {
    Panel::Options o;
    o.updater = true;
    Panel p(o);
    update::Snapshot s;
    s.Build = 42;
    s.CanInstall = true;
    s.Mode = "auto";  // the page's mode and window are those of the settings
    s.Checked = update::Clock::from_time_t(1782945000);  // 2026-07-01T22:30:00Z, 00:30 in summer time
    update::Failure f;
    f.Build = 41;
    f.Error = "update: the new build did not answer";
    f.Time.instant = model::Instant::FromUnix(1796085300);  // 2026-12-01T00:35:00Z, 01:35 in winter time
    s.Failed = f;
    update::Release rel;
    rel.Build = 43;
    rel.Published.instant = model::Instant::FromUnix(1798759800);  // 2026-12-31T23:30:00Z, already 2027 here
    rel.Notes = "Ispravke <b>štampe</b>";
    s.Release = rel;
    p.updater->snap = s;
    // The save gives the settings values that differ from those in the snapshot, so the
    // expectations below can tell which of the two the page used for its form.
    ASSERT_EQ(p.Do("PUT", "/ui/api/update/settings", R"({"mode":"manual","window":"01:00-02:00"})").code, 200);

    Response r = p.Do("GET", "/ui/api/update");
    ASSERT_EQ(r.code, 200);
    EXPECT_NE(r.body.find("\\u003cb\\u003e"), std::string::npos) << r.body;  // markup escaped in the JSON
    auto doc = Panel::JSON(r);
    // The raw text fixes the order of the rows and their fields. July is two hours ahead of UTC,
    // so the check at 22:30 falls on the next day; December is one hour ahead.
    EXPECT_EQ(doc.Root().Find("rows").Raw(),
              R"([{"key":"update.build","value":"42"},{"key":"update.checked","value":"02.07.2026. 00:30:00"},)"
              R"({"key":"update.last-failure","value":"Build 41, 01.12.2026. 01:35:00: update: the new build did not answer"}])");
    EXPECT_EQ(doc.Root().Find("release").Find("title").Text(), "Nova verzija: build 43 od 01.01.2027.");
    EXPECT_EQ(doc.Root().Find("release").Find("notes").Text(), "Ispravke <b>štampe</b>");
    EXPECT_EQ(doc.Root().Find("mode").Text(), "manual");
    EXPECT_EQ(doc.Root().Find("window").Text(), "01:00-02:00");
    EXPECT_EQ(p.settings->Get()->Update.Mode, "manual");

    // Never checked: the row is there, empty.
    p.updater->snap = update::Snapshot{.Build = 42};
    doc = Panel::JSON(p.Do("GET", "/ui/api/update"));
    EXPECT_EQ(doc.Root().Find("rows").Raw(),
              R"([{"key":"update.build","value":"42"},{"key":"update.checked","value":""}])");
}

// Build numbers read in decimal wherever the page shows them, never grouped.
TEST(Update, BuildNumbersUngrouped) {
    Panel::Options o;
    o.updater = true;
    Panel p(o);
    update::Release rel;
    // The number needs at least four digits, or grouping would leave no mark. The amounts on other
    // pages are grouped, as in 1.234,50, so both separators are looked for below.
    rel.Build = 1234;
    rel.Published.instant = model::Instant::FromUnix(1796085300);
    update::Failure f;
    f.Build = 1234;
    f.Error = "x";
    f.Time.instant = model::Instant::FromUnix(1796085300);
    // The two rounds reach different sentences. Not staged, the build is announced as available;
    // staged, the failure of the same build leads to the retry sentence. Both contain the number.
    for (bool staged : {false, true}) {
        p.updater->snap = update::Snapshot{.Build = 1233, .CanInstall = true, .Release = rel, .Staged = staged, .Failed = f};
        Response r = p.Do("GET", "/ui/api/update");
        ASSERT_EQ(r.code, 200);
        EXPECT_EQ(r.body.find("1,234"), std::string::npos) << r.body;
        EXPECT_EQ(r.body.find("1.234"), std::string::npos) << r.body;
        auto doc = Panel::JSON(r);
        EXPECT_EQ(doc.Root().Find("release").Find("title").Text(), "Nova verzija: build 1234 od 01.12.2026.");
        EXPECT_NE(doc.Root().Find("message").Text().find("1234"), std::string::npos) << r.body;
        EXPECT_NE(doc.Root().Find("rows").Raw().find("Build 1234, "), std::string::npos) << r.body;
    }
}

TEST(Update, CheckAndInstallNow) {
    Panel::Options o;
    o.updater = true;
    Panel p(o);
    p.updater->snap = update::Snapshot{.Build = 42, .CanInstall = true};

    Response r = p.Do("POST", "/ui/api/update/check");
    ASSERT_EQ(r.code, 200);
    // A successful check answers with the whole page, so the client needs no second request. The
    // fake leaves its snapshot as it was, which is why the sentence still says that no check was
    // made.
    EXPECT_EQ(Panel::JSON(r).Root().Find("message").Text(), "Provera nove verzije još nije obavljena.");
    EXPECT_EQ(p.updater->checks, 1);

    logging::Capture logs;
    p.updater->check = Fail(Error::New("update: server answered 503"));
    r = p.Do("POST", "/ui/api/update/check");
    // The fault lies with the server that was asked, so the answer is 502 and not 500. The cause
    // is in both the text for the user and the log.
    EXPECT_EQ(r.code, 502);
    EXPECT_EQ(ErrorText(r), "Provera nove verzije nije uspela: update: server answered 503");
    EXPECT_EQ(logs.Count({"WARN", "Update check failed", "server answered 503"}), 1u);

    // The wrapped error must be recognised like the plain one, which a comparison of texts would
    // miss. Of the failures, the last is the unexpected one: its text is replaced by a general
    // sentence and its cause isn't shown.
    struct Case {
        std::string name;
        Result<void> result;
        int code;
        std::string text;  // the error text; empty: the page model
    } cases[] = {
        {"installing", {}, 200, ""},
        {"updated by hand", Fail(update::ErrManualOnly), 409,
         "Ova instalacija se ne ažurira sama. Novu verziju preuzmite sa https://corvanthel.example/download."},
        {"updated by hand, wrapped", Fail(Wrap(update::ErrManualOnly, "update: install")), 409,
         "Ova instalacija se ne ažurira sama. Novu verziju preuzmite sa https://corvanthel.example/download."},
        {"nothing newer", Fail(update::ErrNoNewerBuild), 409, "Instalirana je najnovija verzija."},
        {"another error", Fail(Error::New("update: couldn't save the state")), 500,
         "Dogodila se neočekivana greška"},
    };
    int installs = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        p.updater->install = c.result;
        r = p.Do("POST", "/ui/api/update/install");
        EXPECT_EQ(r.code, c.code);
        // The count goes up by exactly one for each request, so the updater is asked even when it
        // will refuse, and it is not asked twice.
        EXPECT_EQ(p.updater->installs, ++installs);
        // On success the answer is the page model, recognised here by its enabled field.
        if (c.text.empty()) EXPECT_TRUE(Panel::JSON(r).Root().Find("enabled").AsBool());
        else EXPECT_EQ(ErrorText(r), c.text);
    }
}

}  // namespace
}  // namespace kvirn::ui::web
