/*
 * Checks text substitution and the built-in catalogue, the hub's history, queues and desktop
 * threads, and the two formatters for server-sent events. The catalogue tests compare exact texts
 * and key lists, so an edit to the catalogue may need a matching edit here. Hub tests can read
 * Recent or a queue straight after Publish, because both are filled before it returns. Desktop
 * shows run on other threads, so their test holds them at a gate and uses WaitFor, Hub::Wait and
 * the hub's destructor to reach a known state.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "events/bus.hpp"
#include "logging/capture.hpp"
#include "notify/hub.hpp"
#include "notify/notify.hpp"

using namespace kvirn;
using namespace kvirn::ui::notify;
using namespace std::chrono_literals;
using events::Level;
using events::Notification;
using events::Value;

namespace {

// Polls every millisecond until the condition holds. The 20 s limit turns a condition that stays
// false into a failed test instead of a hang, and the steady clock keeps it immune to changes of
// the system time.
bool WaitFor(const std::function<bool()>& cond) {
    auto end = std::chrono::steady_clock::now() + 20s;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// With the title left empty, the hub puts in its default title.
Notification Note(std::string text, std::vector<Value> args = {}, std::string title = "") {
    return Notification{Level::Info, std::move(title), std::move(text), std::move(args)};
}

// Returns a set, so order and repetition don't count: "{1} {0} {1}" gives {0} and {1}.
std::set<std::string> Placeholders(const std::string& s) {
    std::set<std::string> out;
    static const std::regex re(R"(\{[0-9]+\})");
    for (auto it = std::sregex_iterator(s.begin(), s.end(), re); it != std::sregex_iterator(); ++it)
        out.insert(it->str());
    return out;
}

}  // namespace

// The cases pin down the edges of substitution. Whole numbers are grouped but floats are not, so
// 1e6 stays 1e+06; a placeholder without an argument stays in the text; an unknown key is its own
// template. Arguments are applied in index order to the result so far: "{0}-{1}" with "a{1}" and
// "b" becomes "a{1}-{1}" and then "ab-b". "{10}" matches neither {0} nor {1} and stays whole. The
// smallest int64 is written as a subtraction because its magnitude doesn't fit the type as a
// positive literal.
TEST(Text, FillsPlaceholders) {
    struct Case {
        std::string key;
        std::vector<Value> args;
        std::string want;
    } cases[] = {
        {"info.certificate-expiring", {5}, "Upozorenje: sertifikat na vašoj kartici ističe za 5 dana"},
        {"info.certificate-expiring", {12345}, "Upozorenje: sertifikat na vašoj kartici ističe za 12,345 dana"},
        {"info.loaded-commands-count", {1234567}, "Broj učitanih komandi: 1,234,567"},
        {"info.loaded-commands-count", {-1234}, "Broj učitanih komandi: -1,234"},
        {"info.loaded-commands-count", {999}, "Broj učitanih komandi: 999"},
        {"info.loaded-commands-count", {int64_t{-9223372036854775807 - 1}},
         "Broj učitanih komandi: -9,223,372,036,854,775,808"},
        {"info.loaded-commands-count", {2.5}, "Broj učitanih komandi: 2.5"},
        {"info.loaded-commands-count", {1e6}, "Broj učitanih komandi: 1e+06"},
        {"info.loaded-commands-count", {true}, "Broj učitanih komandi: true"},
        {"error.invalid-request", {Error::New("unexpected EOF")}, "Neispravan zahtev: unexpected EOF"},
        {"update.failed", {"58", "disk full"}, "Instalacija nove verzije (build 58) nije uspela: disk full"},
        {"update.failed", {58}, "Instalacija nove verzije (build 58) nije uspela: {1}"},
        {"update.failure", {57, "14.12.2026 09:05:00", "exit status 1"}, "Build 57, 14.12.2026 09:05:00: exit status 1"},
        {"update.failed", {}, "Instalacija nove verzije (build {0}) nije uspela: {1}"},
        {"state.active", {}, "PIN kod uspešno verifikovan"},
        {"1300", {}, "Smart kartica nije prisutna. Dalji rad nemoguć."},
        {"no.such.key", {}, "no.such.key"},
        {"ab{0}", {"x"}, "abx"},
        {"{0}{0}", {"x"}, "xx"},
        {"{0}-{1}", {"a{1}", "b"}, "ab-b"},  // each replacement works on the previous result
        {"{1}-{0}", {"{1}", "b"}, "b-b"},
        {"{10}", {"a", "b"}, "{10}"},
    };
    for (const auto& c : cases) EXPECT_EQ(Text(c.key, c.args), c.want) << c.key;
}

TEST(Text, LookupAndMessages) {
    EXPECT_EQ(Lookup("e-sdc"), "R-ORO");
    EXPECT_EQ(Lookup("true"), "Da");
    EXPECT_EQ(Lookup("false"), "Ne");
    EXPECT_EQ(Lookup("update.failed"), "Instalacija nove verzije (build {0}) nije uspela: {1}");
    // Unlike Text, which falls back to the key, Lookup gives an empty string for an unknown key.
    EXPECT_EQ(Lookup("no.such.key"), "");
    auto all = Messages();
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), Catalogue().size());
    EXPECT_EQ(all->at("pos.label"), "POS servis");
}

// Checks both directions: a listed key must exist and use exactly its placeholders, and a key in
// none of the three lists must have none. A new catalogue text with a placeholder therefore has to
// be added to the list for its argument count.
TEST(Catalogue, EachKeyTakesExactlyItsPlaceholders) {
    const std::vector<std::string> one = {
        "error.create-directory-error", "error.error-report-export-error", "error.file-copy-error",
        "error.invalid-request", "info.certificate-expiring", "info.error-report-exported",
        "info.executed-commands-count", "info.loaded-commands-count", "info.pending-audit-packages-count",
        "info.skipped-commands-count", "invoices.error.read", "invoices.keep-days", "pos.error.invalid-value",
        "pos.error.logo-delete-failed", "pos.error.logo-save-failed", "pos.error.printer-not-found",
        "pos.error.save-failed", "pos.error.test-print-failed", "report.error.activation-failed",
        "report.error.failed", "report.error.print-failed", "store.problem", "ui.remote-refused", "update.available",
        "update.check-failed", "update.download-failed", "update.downloading", "update.installed",
        "update.manual-only", "update.ready", "update.ready-auto-idle", "update.retry", "update.rolled-back",
        "update.save-failed"};
    const std::vector<std::string> two = {"report.document.overview", "update.available-manual", "update.failed",
                                          "update.ready-auto", "update.release"};
    const std::vector<std::string> three = {"update.failure"};
    std::map<std::string, std::set<std::string>> want;
    for (auto& k : one) want[k] = {"{0}"};
    for (auto& k : two) want[k] = {"{0}", "{1}"};
    for (auto& k : three) want[k] = {"{0}", "{1}", "{2}"};
    // This has to run before the next loop, whose want[key] adds an empty entry for each key not
    // listed.
    for (const auto& [k, w] : want) EXPECT_TRUE(Catalogue().contains(k)) << k;
    for (const auto& [key, text] : Catalogue()) {
        EXPECT_FALSE(text.empty()) << key;
        EXPECT_EQ(Placeholders(text), want[key]) << key;
        bool lineBreak = key == "local-audit.confirm-audit" || key == "report.message.activate";
        EXPECT_EQ(text.find("\r\n") != std::string::npos, lineBreak) << key;
        // Looking for a bare "\n" as well as "\r\n" makes sure the remaining texts have no line
        // break of either kind.
        EXPECT_EQ(text.find('\n') != std::string::npos, lineBreak) << key;
    }
}

TEST(Catalogue, HoldsEveryGroupOfKeys) {
    // Presence is enough here, since the test above already requires every text to be non-empty.
    for (const char* k :
         {"0210", "0220", "1100", "1300", "1400", "1500", "1999", "2100", "2110", "2210", "2220", "2400", "2809",
          "3000", "3001", "3005", "3006", "3007", "3008", "appstate.code.time-inaccurate",
          "appstate.warning.token-missing", "e-sdc", "error", "exit", "invoices", "local-audit", "report",
          "status", "update", "error.version-mismatch", "error.unexpected-error", "info.no-card-found",
          "invoices.payment.MobileMoney", "invoices.type.Training", "invoices.transaction.Refund",
          "local-audit.choose-location", "pos.label.print.printer.escpos.qr-code-size-mm", "pos.sdc-url",
          "report.periodic-report.choose-period", "state.inactive", "state.locked", "status.uid", "tray.close",
          "tray.service-unavailable", "ui.remote-refused", "update.window", "update.mode.notify",
          "warning.end-audit-delayed", "warning.pending-package-too-old", "warning.unapproved-package-too-old"})
        EXPECT_TRUE(Catalogue().contains(k)) << k;
    EXPECT_EQ(Text("invoices.type.Normal") + " - " + Text("invoices.transaction.Sale"), "Promet - prodaja");
}

TEST(Hub, LocalisesTitleAndTextAndLogs) {
    // The capture is set up before the first Publish so that the debug records are there to count
    // at the end.
    logging::Capture cap;
    Hub hub;
    hub.Publish(Note("info.certificate-expiring", {12345}));
    hub.Publish(Notification{Level::Error, "pos.label", "pos.error.printer-not-found", {"EPSON"}});
    // An unknown key is not an error: the key itself becomes the text, which lets other tests
    // publish plain words such as "m1".
    hub.Publish(Notification{Level::Warning, "", "not.a.key", {}});
    auto r = hub.Recent();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].Title, "R-ORO");
    EXPECT_EQ(r[0].Text, "Upozorenje: sertifikat na vašoj kartici ističe za 12,345 dana");
    EXPECT_EQ(r[0].Type, Level::Info);
    EXPECT_EQ(r[1].Title, "POS servis");
    EXPECT_EQ(r[1].Text, "Štampač nije pronađen: EPSON");
    EXPECT_EQ(r[1].Type, Level::Error);
    EXPECT_EQ(r[2].Text, "not.a.key");
    EXPECT_LE(r[0].Time, std::chrono::system_clock::now());
    // The log record carries the finished text with EPSON filled in, not the key and its
    // arguments.
    EXPECT_EQ(cap.Count({"level=DEBUG", "msg=Notification", "type=ERROR", "text=\"Štampač nije pronađen: EPSON\""}),
              1u);
}

TEST(Hub, KeepsTheLastFifty) {
    Hub hub;
    EXPECT_TRUE(hub.Recent().empty());
    // One more than the limit of 50, so exactly the oldest, n1, is pushed out and n2 becomes the
    // front.
    for (int i = 1; i <= 51; ++i) hub.Publish(Note(fmt::format("n{}", i)));
    auto r = hub.Recent();
    ASSERT_EQ(r.size(), 50u);
    EXPECT_EQ(r.front().Text, "n2");
    EXPECT_EQ(r.back().Text, "n51");
}

TEST(Hub, SlowSubscriberLosesMessagesWithoutHoldingOthers) {
    Hub hub;
    // Published before anyone subscribes, so it must turn up in neither queue; the checks that m1
    // comes first prove it.
    hub.Publish(Note("before"));
    auto fast = hub.Subscribe();
    auto slow = hub.Subscribe();
    std::vector<std::string> got;
    // The fast queue is emptied after each message and holds at most one. The slow one is full
    // after m16, so m17 to m40, 24 messages, are lost to it alone.
    for (int i = 1; i <= 40; ++i) {
        hub.Publish(Note(fmt::format("m{}", i)));
        while (auto m = fast.queue->TryPop()) got.push_back(m->Text);
    }
    ASSERT_EQ(got.size(), 40u);
    EXPECT_EQ(got.front(), "m1");
    EXPECT_EQ(slow.queue->Size(), 16u);
    // The slow one kept the first 16 after it subscribed and lost the rest until it reads.
    std::vector<std::string> slowGot;
    while (auto m = slow.queue->TryPop()) slowGot.push_back(m->Text);
    ASSERT_EQ(slowGot.size(), 16u);
    EXPECT_EQ(slowGot.front(), "m1");
    EXPECT_EQ(slowGot.back(), "m16");
    // Draining the slow queue made room again, so delivery resumes with the next message, without
    // a new subscription.
    hub.Publish(Note("m41"));
    EXPECT_EQ(slow.queue->TryPop()->Text, "m41");

    // After cancel nothing more arrives; the queue stays readable.
    slow.cancel();
    // A second cancel finds the queue already removed and does nothing.
    slow.cancel();
    hub.Publish(Note("m42"));
    EXPECT_FALSE(slow.queue->TryPop());
    // The fast queue was last read inside the loop, so m41 and m42 are both still waiting, in
    // order.
    EXPECT_EQ(fast.queue->TryPop()->Text, "m41");
    EXPECT_EQ(fast.queue->TryPop()->Text, "m42");
}

TEST(Hub, SubscriberThreadWaitsForMessages) {
    Hub hub;
    auto sub = hub.Subscribe();
    std::vector<std::string> got;
    std::jthread reader([&](std::stop_token st) {
        while (!st.stop_requested()) {
            // The short timeout brings the reader back to its stop check even when no message
            // comes.
            if (auto m = sub.queue->Pop(st, 50ms)) got.push_back(m->Text);
            if (got.size() == 3) return;
        }
    });
    for (const char* t : {"a", "b", "c"}) hub.Publish(Note(t));
    // The reader alone writes to got, so joining it first makes the comparison below free of a
    // data race.
    reader.join();
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
    // A stop ends a waiting reader.
    std::stop_source stop;
    // With a timeout of an hour, it must be the stop that ends the wait. If the stop comes before
    // Pop is entered, Pop still returns empty at once. The source is declared before the thread,
    // so it outlives the thread's joining destructor.
    std::jthread waiter([&] { EXPECT_FALSE(sub.queue->Pop(stop.get_token(), 1h)); });
    stop.request_stop();
}

namespace {

// A desktop whose Show blocks until Open is called, so a test can hold several shows in progress
// at once. Show counts itself and notes its thread before it waits, and stores the message after,
// so Entered counts shows begun and Shown lists those completed. The gate stays open, and later
// shows pass straight through.
class RecordingDesktop : public Desktop {
public:
    void Show(const Message& m) override {
        std::unique_lock l(mu_);
        threads_.insert(std::this_thread::get_id());
        ++entered_;
        // Waiting releases the mutex, which lets further shows enter and lets Entered be read
        // while others are blocked.
        cv_.wait(l, [&] { return open_; });
        // Thrown before the message is stored, so a failed show counts in Entered but is missing
        // from Shown.
        if (m.Text == "throw") throw std::runtime_error("tray gone");
        shown_.push_back(m);
    }
    void Open() {
        std::lock_guard l(mu_);
        open_ = true;
        cv_.notify_all();
    }
    int Entered() {
        std::lock_guard l(mu_);
        return entered_;
    }
    std::vector<Message> Shown() {
        std::lock_guard l(mu_);
        return shown_;
    }
    std::set<std::thread::id> Threads() {
        std::lock_guard l(mu_);
        return threads_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
    int entered_ = 0;
    std::vector<Message> shown_;
    std::set<std::thread::id> threads_;
};

}  // namespace

TEST(Hub, DesktopShowsOnThreadsOfItsOwnWithoutHoldingThePublisher) {
    logging::Capture cap;
    auto desktop = std::make_shared<RecordingDesktop>();
    {
        // The hub lives in an inner block so that its destructor has run before the last checks,
        // while the desktop and the log capture are still there.
        Hub hub(desktop);
        auto sub = hub.Subscribe();
        hub.Publish(Notification{Level::Error, "", "1300", {}});
        hub.Publish(Note("throw"));
        hub.Publish(Note("state.locked"));
        // Every Show is still blocked, yet the publisher returned and subscribers got everything.
        ASSERT_TRUE(WaitFor([&] { return desktop->Entered() == 3; }));
        EXPECT_EQ(hub.Recent().size(), 3u);
        EXPECT_EQ(sub.queue->Size(), 3u);
        // Needed before Wait, which would otherwise block on shows that can't finish.
        desktop->Open();
        hub.Wait();
        auto shown = desktop->Shown();
        // Two of three, as the "throw" message is not stored. Their order is left unchecked
        // because the threads race after the gate opens.
        ASSERT_EQ(shown.size(), 2u);
        // The three shows were blocked at the same time, so their thread ids must differ; an id
        // can be reused only after its thread has ended.
        EXPECT_EQ(desktop->Threads().size(), 3u);
        EXPECT_FALSE(desktop->Threads().contains(std::this_thread::get_id()));
        // No Wait follows: the count of three after the block shows that the destructor waited for
        // this one.
        hub.Publish(Note("state.active"));
    }  // the destructor joins the last Show
    EXPECT_EQ(desktop->Shown().size(), 3u);
    EXPECT_EQ(cap.Count({"level=ERROR", "msg=\"Desktop notification failed\"", "panic=\"tray gone\""}), 1u);
}

TEST(Hub, ListensOnTheBus) {
    events::Bus bus;
    Hub hub;
    hub.Listen(bus);
    bus.NotifyError("1300");
    bus.NotifyWarning("info.certificate-expiring", {30});
    // Read without waiting, so the test also requires the bus to run the handler before the Notify
    // call returns.
    auto r = hub.Recent();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].Type, Level::Error);
    EXPECT_EQ(r[0].Text, "Smart kartica nije prisutna. Dalji rad nemoguć.");
    EXPECT_EQ(r[1].Type, Level::Warning);
    EXPECT_EQ(r[1].Text, "Upozorenje: sertifikat na vašoj kartici ističe za 30 dana");
}

TEST(Hub, ConcurrentPublishersAndSubscribers) {
    Hub hub;
    std::atomic<bool> done{false};
    std::vector<std::thread> ts;
    // Four publishers send 1,200 messages in total while a fifth thread keeps subscribing and
    // cancelling, so the subscriber list changes between publishes.
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) hub.Publish(Note(fmt::format("t{} {}", t, i)));
        });
    ts.emplace_back([&] {
        while (!done) {
            auto s = hub.Subscribe();
            (void)s.queue->TryPop();
            (void)hub.Recent();
            s.cancel();
        }
    });
    // The publishers are the first four threads. The fifth loops until done is set, so joining it
    // before that would block for good.
    for (int t = 0; t < 4; ++t) ts[static_cast<size_t>(t)].join();
    done = true;
    ts.back().join();
    // The interleaving is unknown, so just the size of the history can be checked.
    EXPECT_EQ(hub.Recent().size(), 50u);
}

TEST(SSE, DataIsCompactJSONWithHTMLEscaped) {
    struct Case {
        Message m;
        std::string want;
    } cases[] = {
        {{Level::Error, "R-ORO", "Smart kartica nije prisutna.", {}},
         R"({"type":"ERROR","title":"R-ORO","text":"Smart kartica nije prisutna."})"},
        {{Level::Warning, "a <b> & c", "say \"hi\"\\\n", {}},
         R"({"type":"WARNING","title":"a \u003cb\u003e \u0026 c","text":"say \"hi\"\\\n"})"},
        {{Level::Info, "", "x\u2028y\x01", {}}, R"({"type":"INFO","title":"","text":"x\u2028y\u0001"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(SSEData(c.m), c.want);
}

TEST(SSE, TimeTextIsRFC3339AtTheHostOffset) {
    // Copied into a string because the pointer from getenv may not stay valid once setenv changes
    // the variable.
    std::string old = std::getenv("TZ") ? std::getenv("TZ") : "";
    // Kept apart from the value, since an unset TZ and an empty one are different states to
    // restore.
    bool had = std::getenv("TZ") != nullptr;
    using namespace std::chrono;
    auto t = sys_days{year{2026} / 12 / 14} + 12h + 5min + 9s;
    // In a POSIX TZ string the sign is reversed, so CET-1 lies one hour east of UTC. December is
    // outside the summer-time rule, so 12:05:09 UTC reads 13:05:09+01:00. Trailing zeros of the
    // fraction are dropped, 120 ms giving .12, a whole second has no fraction, and a zero offset
    // is written as Z.
    struct Case {
        const char* tz;
        system_clock::time_point t;
        std::string want;
    } cases[] = {
        {"CET-1CEST,M3.5.0,M10.5.0/3", t + 123456789ns, "2026-12-14T13:05:09.123456789+01:00"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", t + 120ms, "2026-12-14T13:05:09.12+01:00"},
        {"UTC0", t, "2026-12-14T12:05:09Z"},
    };
    for (const auto& c : cases) {
        setenv("TZ", c.tz, 1);
        // Makes the C library read the changed TZ before the time is formatted.
        tzset();
        EXPECT_EQ(TimeText(c.t), c.want) << c.tz;
    }
    // TZ belongs to the whole process, so it is put back for the tests that follow. The checks
    // above use EXPECT, which doesn't leave the function on failure, so this part is still
    // reached.
    if (had)
        setenv("TZ", old.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}
