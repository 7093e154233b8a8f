// The notices to TaxCore with the command service over a real store; TaxCore is a fake Link.
#include "taxcore/commands/online.hpp"

#include <gtest/gtest.h>

#include "taxcore/commands/test_env.hpp"

namespace kvirn::taxcore::commands {
namespace {

using Commands = Result<std::vector<model::Command>>;

// The payload type is what marks this as a connection problem for testing::IsOffline. kRefused
// carries none, so it counts as a real failure that has to be logged or returned.
const Commands kOffline = Fail(Error::WithPayload("taxcore: internet not available", testing::Offline{}));
const Commands kRefused = Fail(Error::New("taxcore: 500 Internal Server Error: boom"));

// Answers from preset results and records the order of calls, so a test can tell that a request
// was never made and not just that it had no effect.
struct FakeLink final : Link {
    Commands online = std::vector<model::Command>{};
    Commands init = std::vector<model::Command>{};
    std::vector<std::string> calls;
    Result<std::vector<model::Command>> InitializationCommands() override {
        calls.push_back("init");
        return init;
    }
    Result<std::vector<model::Command>> NotifyOnlineStatus(bool online) override {
        calls.push_back(online ? "online" : "offline");
        // The parameter hides the member of the same name, hence this->. The offline notice gets
        // the same preset answer.
        return this->online;
    }
};

class OnlineTest : public CommandsEnv {
protected:
    // Hands the fixture's service over to Online and leaves svc_ empty, so it works once per
    // SetUp; a second call would pass a null Commands, which the factory refuses. ConfigComplete
    // reads complete_ at each call, so a test may change it later.
    std::unique_ptr<Online> Make() {
        auto o = Online::New({.TaxCore = link_,
                              .Commands = std::shared_ptr<Service>(svc_.release()),
                              .ConfigComplete = [this] { return complete_; },
                              .IsConnectionProblem = testing::IsOffline});
        EXPECT_TRUE(o);
        // The EXPECT above does not stop the test, so a failure comes back as null for the caller
        // to assert on.
        return o ? std::move(*o) : nullptr;
    }
    // A time server command. When it runs, ntp.json holds the payload as a quoted JSON string with
    // a newline.
    static std::vector<model::Command> NTP(std::string server) { return {Cmd("ntp-1", "1", std::move(server))}; }

    std::shared_ptr<FakeLink> link_ = std::make_shared<FakeLink>();
    bool complete_ = true;
};

// The "NotifyOnline" task: the notice's commands forced, then the initialisation commands
// unforced while the configuration is incomplete; failures logged unless a connection problem.
TEST_F(OnlineTest, NotifyOnline) {
    // ntpAfter tells forced from unforced runs: the file exists beforehand, so an unforced command
    // is skipped and leaves "old", while a forced one replaces it. That is why the offline row
    // keeps "old" even though its initialisation command did arrive.
    struct Row {
        const char* name;
        Commands online;
        bool complete;
        Commands init;
        std::string ntpAfter;  // ntp.json was "old"
        std::vector<std::string> calls;
        std::vector<std::string> logged, silent;
    } rows[] = {
        {"the notice's command is forced", NTP("10.0.0.1"), true, {}, "\"10.0.0.1\"\n", {"online"},
         {"Commands received"}, {"Couldn't send online status"}},
        {"offline: silent, the initialisation commands are unforced", kOffline, false, NTP("10.0.0.2"), "old",
         {"online", "init"}, {}, {"Couldn't send online status", "Couldn't get the initialization commands"}},
        {"refused twice: both logged", kRefused, false, kRefused, "old", {"online", "init"},
         {"Couldn't send online status", "Couldn't get the initialization commands from the TaxCore API, trying with "
                                         "the local resources"},
         {}},
        {"complete: no initialisation commands", std::vector<model::Command>{}, true, NTP("10.0.0.3"), "old",
         {"online"}, {}, {"Commands received"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Make took the service of the previous row, so each row needs its own environment.
        SetUp();
        // Without this file an unforced command would write it too, and the rows could not tell
        // the two runs apart.
        Put(store::ConfigDir, "ntp.json", "old");
        link_->online = r.online;
        link_->init = r.init;
        complete_ = r.complete;
        // Starts before the notice is sent, so that the silent rows really cover the whole call.
        logging::Capture log;
        auto online = Make();
        ASSERT_TRUE(online);
        EXPECT_TRUE(online->NotifyOnline());
        EXPECT_EQ(Read(store::ConfigDir, "ntp.json"), r.ntpAfter);
        EXPECT_EQ(link_->calls, r.calls);
        std::string lines;
        for (const auto& l : log.Lines()) lines += l + "\n";
        for (const auto& l : r.logged) EXPECT_NE(lines.find(l), std::string::npos) << l << "\n" << lines;
        for (const auto& l : r.silent) EXPECT_EQ(lines.find(l), std::string::npos) << l << "\n" << lines;
        // A new link starts the next row with an empty call list.
        link_ = std::make_shared<FakeLink>();
        TearDown();
    }
}

// Activation's notice: only a refusal is its error, and the answer's commands wait for the
// "NotifyOnline" task.
TEST_F(OnlineTest, NotifyActiveAndOffline) {
    link_->online = NTP("10.0.0.1");
    Put(store::ConfigDir, "ntp.json", "old");
    auto online = Make();
    ASSERT_TRUE(online);
    EXPECT_TRUE(online->NotifyActive());
    EXPECT_EQ(Read(store::ConfigDir, "ntp.json"), "old");
    // A connection problem counts as success here, unlike the refusal that follows.
    link_->online = kOffline;
    EXPECT_TRUE(online->NotifyActive());
    link_->online = kRefused;
    EXPECT_FALSE(online->NotifyActive());

    logging::Capture log;
    // The link still refuses, so this notice is logged. The next one meets a connection problem
    // and adds nothing, which leaves exactly one line.
    online->NotifyOffline();
    link_->online = kOffline;
    online->NotifyOffline();
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_NE(log.Lines()[0].find("Couldn't send online status on application shutdown"), std::string::npos);
    EXPECT_EQ(link_->calls, (std::vector<std::string>{"online", "online", "online", "offline", "offline"}));
}

// The error names every missing member at once and does not stop at the first.
TEST_F(OnlineTest, FactoryRefusesMissingMembers) {
    auto made = Online::New({});
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().Text(), "commands: online: missing TaxCore, Commands, ConfigComplete, IsConnectionProblem");
}

}  // namespace
}  // namespace kvirn::taxcore::commands
