// The command service with the real executors over a real store; TaxCore and the card are fakes.
#include "taxcore/commands/service.hpp"

#include <gtest/gtest.h>

#include "buildinfo/buildinfo.hpp"
#include "esdc/configcache/service.hpp"
#include "lib/codec/codec.hpp"
#include "lib/json/json.hpp"
#include "taxcore/commands/test_env.hpp"

namespace kvirn::taxcore::commands {
namespace {

using testing::Answer;

// The label is a lower-case letter on purpose: the tests expect its upper-case form in the stored
// file and in the cache, which shows that the payload is normalised and not copied through.
constexpr std::string_view kTaxGroups =
    R"([{"validFrom":"2024-01-01T00:00:00","groupId":3,"taxCategories":[{"categoryId":1,"name":"VAT",)"
    R"("categoryType":0,"orderId":1,"taxRates":[{"rateId":1,"rate":20,"label":"ђ"}]}]}])";
// The "extra" member is not part of the model, so its absence from the stored file shows that the
// payload was parsed and written anew.
constexpr std::string_view kEnvironment =
    R"({"organizationName":"Poreska uprava","country":"RS","extra":1,"endpoints":{"vsdc":"https://127.0.0.1/"}})";

// The expected content of a config file that holds one short JSON value: the value as given,
// quotes included, and a closing line feed.
std::string Stored(const std::string& json) { return json + "\n"; }

// The fixture supplies the service, store, card and reporter that the tests share through members
// such as svc_ and store_, along with the refreshes_ and reloads_ counters.
class ServiceTest : public CommandsEnv {};

// One command at a time, unforced unless the row says so, with what it leaves behind.
TEST_F(ServiceTest, EachCommandType) {
    // Compared byte for byte, so it fixes the two-space indent, the member order, the upper-case
    // label and the final line feed of the stored tax groups.
    const std::string taxGroupsFile =
        "[\n  {\n    \"validFrom\": \"2024-01-01T00:00:00\",\n    \"groupId\": 3,\n    \"taxCategories\": [\n      {\n"
        "        \"categoryId\": 1,\n        \"name\": \"VAT\",\n        \"categoryType\": 0,\n        \"orderId\": 1,\n"
        "        \"taxRates\": [\n          {\n            \"rateId\": 1,\n            \"rate\": 20,\n"
        "            \"label\": \"Ђ\"\n          }\n        ]\n      }\n    ]\n  }\n]\n";
    // The pair of force and existing chooses the path. With a file present and no force the
    // command is skipped, counts as a success and leaves "old"; with force the same command
    // rewrites the file. A forced command with a bad payload has to fail and still leave "old", so
    // the executor must parse before it writes.
    struct Case {
        const char* name;
        model::Command cmd;
        bool force;
        const char* existing;  // config file present before, with "old" as its content
        bool success;
        const char* file;      // config file to check afterwards ("" for none)
        std::string content;   // its content afterwards
        int refreshes;
        std::string log;       // a line holding this text
    } cases[] = {
        {"tax rates", Cmd("t1", "0", std::string(kTaxGroups)), false, nullptr, true, "tax-groups", taxGroupsFile, 1,
         "Command sucessfully executed"},
        {"tax rates without payload", Cmd("t2", "0"), false, nullptr, false, "tax-groups", "", 0,
         "couldn't parse AllTaxRates payload: "},
        {"tax rates, bad JSON, file kept", Cmd("t3", "0", "[{"), true, "tax-groups", false, "tax-groups", "old", 0,
         "Error while executing command"},
        {"time server", Cmd("n1", "1", "127.0.0.1"), false, nullptr, true, "ntp", Stored("\"127.0.0.1\""), 1,
         R"(executed" type=UpdateNTPServiceUrl)"},
        {"time server blank, file kept", Cmd("n2", "1", " \t"), true, "ntp", false, "ntp", "old", 0,
         "couldn't parse UpdateNTPServiceUrl payload: empty payload"},
        {"verification URL", Cmd("v1", "2", "https://127.0.0.1:9/v/?vl="), false, nullptr, true, "verification-url",
         Stored("\"https://127.0.0.1:9/v/?vl=\""), 1, "Starting command execution"},
        {"verification URL absent, file kept", Cmd("v2", "2"), true, "verification-url", false, "verification-url",
         "old", 0, "couldn't parse UpdateVerificationURL payload"},
        {"environment", Cmd("e1", "7", std::string(kEnvironment)), false, nullptr, true, "environment", "", 1,
         R"(executed" type=TaxCoreConfiguration)"},
        {"unforced, file present: skipped", Cmd("s1", "1", "10.0.0.1"), false, "ntp", true, "ntp", "old", 1,
         "Skipping initialized command"},
        {"forced, file present: rewritten", Cmd("s2", "1", "10.0.0.1"), true, "ntp", true, "ntp",
         Stored("\"10.0.0.1\""), 1, "Starting command execution"},
        {"public key reset", Cmd("k1", "4", "ignored"), false, nullptr, true, "", "", 0, R"(executed" type=TaxCorePublicKey)"},
        {"card command", Cmd("a1", "8", "iEAEAAMBAgM="), false, nullptr, true, "", "", 0, R"(executed" type=SecureElementCommand)"},
        {"card command, bad Base64", Cmd("a2", "8", "iEAE*AMBAgM="), false, nullptr, false, "", "", 0,
         "illegal base64 data at input byte 4"},
        {"unknown type 3", Cmd("u1", "3"), false, nullptr, false, "", "", 0,
         "Couldn't find any executors for supplied command"},
        {"type compared exactly: 05", Cmd("u2", "05", "AA=="), false, nullptr, false, "", "", 0,
         R"(type="" commandId=u2)"},
        {"unknown type x", Cmd("u3", "x"), false, nullptr, false, "", "", 0, "commandId=u3"},
    };
    // The rows share one service, reporter and card. Only the config folder, refreshes_ and the
    // log capture start anew for each row, so the card and reload checks after the loop cover the
    // whole table.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptying the folder makes an unforced row depend on its own existing file alone; a file
        // left by an earlier row would make the executor report itself as initialized and the
        // command would be skipped.
        fs::remove_all(File(store::ConfigDir, ""));
        fs::create_directories(File(store::ConfigDir, ""));
        if (c.existing) Put(store::ConfigDir, c.existing, "old");
        refreshes_ = 0;
        logging::Capture logs;

        // Called as execute with local false, so each row goes through the whole path: run, store,
        // report, delete.
        auto results = svc_->execute(model::List<model::Command>{{c.cmd}}, c.force, false);

        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].CommandID, c.cmd.CommandID);
        EXPECT_EQ(results[0].Success, c.success);
        EXPECT_EQ(results[0].DateAndTime, kNow);
        // A skipped row expects one reload as well, since executeOne asks the executor for its
        // flag on that path too. Failed rows expect none, and neither do the successful public key
        // and card commands.
        EXPECT_EQ(refreshes_, c.refreshes);
        if (*c.file) {
            // Empty content has two meanings. On a failed row the file must not exist; on a
            // successful one, such as the environment row, the content is not compared here and
            // has a test of its own.
            if (c.content.empty() && !c.success) {
                EXPECT_FALSE(Has(store::ConfigDir, c.file));
            } else if (!c.content.empty()) {
                EXPECT_EQ(Read(store::ConfigDir, c.file), c.content);
            }
        }
        // Exactly one line may match, so a message logged twice fails the row; the captured lines
        // are printed to show what was there.
        EXPECT_EQ(logs.Count({c.log}), 1u) << fmt::format("{}", fmt::join(logs.Lines(), "\n"));
        // Stored, reported with its outcome, then deleted once accepted.
        EXPECT_EQ(reporter_->Reports().back(), c.cmd.CommandID + (c.success ? "=true" : "=false"));
        // The folder is empty again after failed commands too, because deletion depends on TaxCore
        // accepting the report and not on the outcome of the command.
        EXPECT_TRUE(Names(store::CommandsDir).empty());
    }
    // One entry for the whole table: row a1 reaches the card with its decoded bytes, while a2
    // fails at the '*' in position 4, counted from zero, before anything is sent.
    EXPECT_EQ(card_->seCommands, (std::vector<std::vector<uint8_t>>{{0x88, 0x40, 0x04, 0x00, 0x03, 1, 2, 3}}));
    // Only row k1 triggers this reload. It is a different counter from refreshes_, which that row
    // leaves at 0.
    EXPECT_EQ(reloads_, 1);
}

// Checks the reload alone, on a fresh fixture, so the count cannot come from another command as it
// could in the table above.
TEST_F(ServiceTest, PublicKeyCommandCallsReload) {
    svc_->execute(model::List<model::Command>{{Cmd("k", "4")}}, false, false);
    EXPECT_EQ(reloads_, 1);
}

TEST_F(ServiceTest, EnvironmentIsStoredInTheModelsForm) {
    svc_->execute(model::List<model::Command>{{Cmd("e", "7", std::string(kEnvironment))}}, false, false);
    model::Environment env;
    ASSERT_TRUE(store_->Retrieve(store::ConfigDir, "environment", env));
    EXPECT_EQ(env.OrganizationName, "Poreska uprava");
    EXPECT_EQ(env.Endpoints.VSDC, "https://127.0.0.1/");
    // The file has to equal the indented form of the very object read back from it, which fixes
    // the layout without spelling it out.
    EXPECT_EQ(Read(store::ConfigDir, "environment"), json::MarshalIndent(env));
    EXPECT_EQ(Read(store::ConfigDir, "environment").find("extra"), std::string::npos);
}

// The list alternates failure and success: "a" has no executor, "b" works, "c" fails on the card
// and "d" works. A run that stopped at the first failure would return one result and not four.
TEST_F(ServiceTest, ListRunsInOrderWithOneReloadAndNeverStops) {
    card_->seError = Error::New("card: gone");
    logging::Capture logs;
    auto results = svc_->execute(model::List<model::Command>{{Cmd("a", "9"), Cmd("b", "1", "127.0.0.1"),
                                                             Cmd("c", "8", "AQ=="), Cmd("d", "2", "https://x/")}},
                                 false, false);
    ASSERT_EQ(results.size(), 4u);
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& r : results) got.emplace_back(r.CommandID, r.Success);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"a", false}, {"b", true}, {"c", false}, {"d", true}}));
    // Both "b" and "d" ask for a reload, yet the callback runs once, after the list.
    EXPECT_EQ(refreshes_, 1);
    // Both texts must be on the same line: the service's own message and, as its err value, the
    // executor's error wrapping that of the card.
    EXPECT_EQ(logs.Count({"Error while executing command", "Error while executing Secure Element command: card: gone"}),
              1u);
    EXPECT_EQ(logs.Count({"Executing commands", "size=4"}), 1u);
    // Reported in file-name order, which is the ids' order here.
    EXPECT_EQ(reporter_->Reports(), (std::vector<std::string>{"a=false", "b=true", "c=false", "d=true"}));
}

TEST_F(ServiceTest, FirstRegisteredExecutorOfATypeWins) {
    // Its Execute gives back a fixed answer without an error, so the outcome tells which of two
    // executors of one type has run.
    class Always final : public Executor {
    public:
        explicit Always(bool v) : v_(v) {}
        Result<bool> Execute(const model::Command&) override { return v_; }
        bool Initialized() override { return false; }
        bool RefreshConfiguration() override { return false; }
        model::CommandType Type() const override { return {"42"}; }

    private:
        bool v_;
    };
    // The refusing one comes first. If the later registration won, the command would succeed and
    // the check on Success below would fail.
    svc_->Register({std::make_shared<Always>(false), std::make_shared<Always>(true)});
    logging::Capture logs;
    auto r = svc_->execute(model::List<model::Command>{{Cmd("z", "42")}}, true, false);
    EXPECT_FALSE(r.at(0).Success);
    // A refusal has no error to print, so it gets its own message, different from the one for an
    // executor that returned an error.
    EXPECT_EQ(logs.Count({"ERROR", "Command execution failed", "commandId=z"}), 1u);
}

TEST_F(ServiceTest, MissingAndEmptyLists) {
    // Stands for a result left by an earlier run, so that the test can see whether a call reaches
    // SubmitResults.
    Put(store::CommandsDir, "old", R"({"commandId":"old","success":true,"dateAndTime":"2025-01-01T10:00:00"})");
    logging::Capture logs;
    // A missing list returns before the first log line, hence no lines at all and no report of the
    // waiting file.
    EXPECT_TRUE(svc_->execute(std::nullopt, false, false).empty());
    EXPECT_TRUE(reporter_->Reports().empty());
    EXPECT_TRUE(logs.Lines().empty());
    // An empty list still reports what earlier runs left.
    EXPECT_TRUE(svc_->Execute(model::List<model::Command>{std::vector<model::Command>{}}, true).empty());
    EXPECT_EQ(reporter_->Reports(), (std::vector<std::string>{"old=true"}));
    EXPECT_FALSE(svc_->PendingResults());
}

TEST_F(ServiceTest, LocalRunOnlyGivesResults) {
    // With Decline, a result file written by mistake would stay in the folder and be seen below;
    // with an accepting reporter it would be deleted and the empty folder would prove nothing.
    reporter_->SetDefault(Answer::Decline);
    auto r = svc_->ExecuteLocal(model::List<model::Command>{{Cmd("l1", "1", "127.0.0.1"), Cmd("l2", "x")}});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_TRUE(r[0].Success);
    EXPECT_FALSE(r[1].Success);
    // Local runs skip storing and reporting but not the reload, which "l1" asks for.
    EXPECT_EQ(refreshes_, 1);
    EXPECT_TRUE(Names(store::CommandsDir).empty());
    EXPECT_TRUE(reporter_->Reports().empty());
    // Local runs are forced: a present file is written again.
    EXPECT_TRUE(svc_->ExecuteLocal(model::List<model::Command>{{Cmd("l3", "1", "10.1.1.1")}}).at(0).Success);
    EXPECT_EQ(Read(store::ConfigDir, "ntp"), Stored("\"10.1.1.1\""));
}

TEST_F(ServiceTest, ResultFilesAndTheirNames) {
    // Declined results stay on disk, which lets the test look at their names and content after the
    // run.
    reporter_->SetDefault(Answer::Decline);
    const std::string unsafe = "../../etc/x";
    // Five ids for the naming rule: "c-1" and "id.json" are kept as they are, while the one with
    // path separators, the one of 65 letters and the one with a leading dot are replaced by their
    // hash.
    svc_->execute(model::List<model::Command>{{Cmd("c-1", "1", "127.0.0.1"), Cmd(unsafe, "x"), Cmd("id.json", "x"),
                                               Cmd(std::string(65, 'a'), "x"), Cmd(".hidden", "x")}},
                  false, false);
    const std::string h = ResultName(unsafe);
    ASSERT_EQ(h.size(), 64u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
    auto names = Names(store::CommandsDir);
    // The id "id.json" yields "id.json" and not "id.json.json", so the suffix is not added a
    // second time.
    std::vector<std::string> want = {"c-1.json", h + ".json", "id.json", ResultName(std::string(65, 'a')) + ".json",
                                     ResultName(".hidden") + ".json"};
    // The hashes have no order that can be written down by hand, so the expected names are sorted
    // to match the listing.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);
    EXPECT_EQ(Read(store::CommandsDir, "c-1"),
              "{\n  \"commandId\": \"c-1\",\n  \"success\": true,\n  \"dateAndTime\": \"2025-06-15T17:06:40.123\"\n}\n");
    // A hashed file still carries and reports the id itself.
    model::CommandExecutionResult r;
    ASSERT_TRUE(store_->Retrieve(store::CommandsDir, h, r));
    EXPECT_EQ(r.CommandID, unsafe);
    // Used as a path, the id would climb out of the commands folder; no "etc" may turn up in the
    // test directory.
    EXPECT_FALSE(fs::exists(dir_ / "etc"));
    auto reports = reporter_->Reports();
    EXPECT_NE(std::find(reports.begin(), reports.end(), unsafe + "=false"), reports.end());
    // A later result for the same id replaces the file.
    svc_->execute(model::List<model::Command>{{Cmd("c-1", "x")}}, false, false);
    EXPECT_NE(Read(store::CommandsDir, "c-1").find("\"success\": false"), std::string::npos);
}

// A slash makes an id unsafe, and so does having no characters, so both are hashed; letters of
// either case, digits, underscore, dot and dash inside a name pass unchanged.
TEST_F(ServiceTest, ResultNameIsTheSha256OfAnUnsafeId) {
    EXPECT_EQ(ResultName("abc/def"), "3c56f20931870aab85951364886aef949368f5f12d572ea95f5ca96a280944e6");
    EXPECT_EQ(ResultName(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(ResultName("Ab_9.x-y"), "Ab_9.x-y");
}

// What each answer of TaxCore does to a stored result, and what is logged.
TEST_F(ServiceTest, SubmitResults) {
    // The column errorLines counts lines for one stored file. The loop stores two, so a refused
    // report gives 2 * 1 = 2 lines and the other answers give 0.
    struct Case {
        const char* name;
        Answer answer;
        bool kept;
        size_t errorLines;
    } cases[] = {
        {"accepted", Answer::Accept, false, 0},
        {"declined without error", Answer::Decline, true, 0},
        {"connection problem", Answer::Offline, true, 0},
        {"other failure", Answer::Refuse, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declining during the setup keeps both files, because execute itself submits at its end;
        // the answer under test is set only afterwards.
        reporter_->SetDefault(Answer::Decline);
        svc_->execute(model::List<model::Command>{{Cmd("r1", "x"), Cmd("r2", "x")}}, false, false);
        reporter_->SetDefault(c.answer);
        // Capturing from Warn upwards leaves out debug and info lines, so the total checked below
        // shows that a kept result is not mentioned at that level unless the failure is a real
        // one.
        logging::Capture logs(logging::Level::Warn);
        svc_->SubmitResults();
        EXPECT_EQ(Has(store::CommandsDir, "r1"), c.kept);
        EXPECT_EQ(Has(store::CommandsDir, "r2"), c.kept);
        EXPECT_EQ(svc_->PendingResults(), c.kept);
        EXPECT_EQ(logs.Count({"ERROR", "Failed to submit Command Execution Result", "boom"}), 2 * c.errorLines);
        EXPECT_EQ(logs.Lines().size(), 2 * c.errorLines);
        // With an answer other than Accept the files are still there, and they would be counted in
        // the next row.
        fs::remove_all(File(store::CommandsDir, ""));
        fs::create_directories(File(store::CommandsDir, ""));
    }
}

// The bad file sorts before the good one, so reporting "b" shows that the loop goes on after a
// read failure.
TEST_F(ServiceTest, UnreadableResultIsKeptAndTheOthersReported) {
    Put(store::CommandsDir, "a-bad", "{not json");
    Put(store::CommandsDir, "b", R"({"commandId":"b","success":false,"dateAndTime":"2025-01-01T10:00:00"})");
    // A directory whose name ends in ".json" must not be taken for a result; it is neither
    // reported nor deleted.
    fs::create_directories(File(store::CommandsDir, "dir.json"));
    // The second run finds "a-bad" again and logs it again, but "b" was deleted after the first,
    // which is why only one report is expected in the end.
    for (int run = 0; run < 2; ++run) {
        logging::Capture logs;
        svc_->SubmitResults();
        EXPECT_EQ(logs.Count({"ERROR", "Failed to read command execution result", "a-bad.json"}), 1u);
    }
    EXPECT_EQ(reporter_->Reports(), (std::vector<std::string>{"b=false"}));
    EXPECT_TRUE(Has(store::CommandsDir, "a-bad"));
    EXPECT_FALSE(Has(store::CommandsDir, "b"));
    // The unreadable file keeps the answer true, since PendingResults looks at the listing and
    // does not open the files.
    EXPECT_TRUE(svc_->PendingResults());
}

TEST_F(ServiceTest, WithoutACardNothingIsReported) {
    // With the store cleared, both listing and writing fail. SubmitResults logs that and returns,
    // and PendingResults answers false and not an error.
    store_->Clear();
    logging::Capture logs;
    svc_->SubmitResults();
    EXPECT_EQ(logs.Count({"ERROR", "Failed to read command execution results", "store: service not initialized"}), 1u);
    EXPECT_FALSE(svc_->PendingResults());
    // The caller still gets its result when nothing can be stored, but no report goes out, because
    // reports are made only from files.
    auto r = svc_->execute(model::List<model::Command>{{Cmd("n", "1", "127.0.0.1")}}, true, false);
    EXPECT_FALSE(r.at(0).Success);
    EXPECT_EQ(logs.Count({"Couldn't persist Command Execution Result", "commandId=n"}), 1u);
    EXPECT_TRUE(reporter_->Reports().empty());
}

// TaxCore unreachable: results wait in the card's folder across a restart and go out once
// it answers again.
TEST_F(ServiceTest, UnreportedResultSurvivesARestart) {
    reporter_->SetDefault(Answer::Offline);
    {
        logging::Capture logs(logging::Level::Warn);
        svc_->execute(model::List<model::Command>{{Cmd("p1", "1", "127.0.0.1"), Cmd("p2", "x")}}, false, false);
        // The failure is a connection problem, so two undelivered results leave no line at Warn or
        // above.
        EXPECT_EQ(logs.Count({"Failed to submit"}), 0u);
    }
    EXPECT_TRUE(svc_->PendingResults());
    // The service holds a share of the store, so it is dropped first; resetting store_ alone would
    // not let go of the old store.
    svc_.reset();
    store_.reset();

    OpenStore();
    // A new reporter starts with an empty record and accepts by default, so the reports below can
    // only come from files written before the restart.
    reporter_ = std::make_shared<testing::FakeReporter>();
    svc_ = MakeService();
    ASSERT_TRUE(svc_->PendingResults());
    svc_->SubmitResults();
    EXPECT_EQ(reporter_->Reports(), (std::vector<std::string>{"p1=true", "p2=false"}));
    EXPECT_FALSE(svc_->PendingResults());
    EXPECT_TRUE(Names(store::CommandsDir).empty());
}

TEST_F(ServiceTest, NewChecksTheRequiredMembers) {
    auto now = [] { return kNow; };
    // Each row leaves out one required member. The fourth value, Refresh, is null in all of them
    // and is never the one named in the error.
    struct Case {
        const char* name;
        Service::Deps deps;
        std::string err;
    } cases[] = {
        {"no store", {nullptr, reporter_, now, nullptr, testing::IsOffline}, "commands: Store is required"},
        {"no reporter", {store_, nullptr, now, nullptr, testing::IsOffline}, "commands: Reporter is required"},
        {"no clock", {store_, reporter_, nullptr, nullptr, testing::IsOffline}, "commands: Now is required"},
        {"no classifier", {store_, reporter_, now, nullptr, nullptr}, "commands: IsConnectionProblem is required"},
    };
    for (auto& c : cases) {
        auto s = Service::New(c.deps);
        ASSERT_FALSE(s) << c.name;
        EXPECT_EQ(s.error().Text(), c.err);
    }
    EXPECT_TRUE(Service::New({store_, reporter_, now, nullptr, testing::IsOffline}));  // Refresh may be absent
}

// The client may answer a report with a bare success or with TaxCore's verdict.
TEST(ReporterOf, AdaptsBothAnswerForms) {
    // Answers with Result<void>, so the adapter has to turn a bare success into true and pass an
    // error on unchanged.
    struct Plain {
        Error err;
        Result<void> NotifyCommandProcessed(const model::CommandExecutionResult&) {
            if (err) return Fail(err);
            return {};
        }
    };
    // Returns the Success flag of the result as its verdict, which gives the test a false that is
    // not an error.
    struct Verdict {
        Result<bool> NotifyCommandProcessed(const model::CommandExecutionResult& r) { return r.Success; }
    };
    auto plain = std::make_shared<Plain>();
    ReporterOf<Plain> p(plain);
    model::CommandExecutionResult r{"c", false, kNow};
    // The command itself failed, yet the report counts as accepted: the adapter looks at whether
    // the call succeeded, not at the result it carried.
    EXPECT_EQ(p.NotifyCommandProcessed(r), Result<bool>(true));
    plain->err = Error::New("taxcore: 404 Not Found: ");
    EXPECT_EQ(p.NotifyCommandProcessed(r).error().Text(), "taxcore: 404 Not Found: ");
    ReporterOf<Verdict> v(std::make_shared<Verdict>());
    // A verdict of false must stay false; if it became true, the service would delete a result
    // that TaxCore had declined.
    EXPECT_EQ(v.NotifyCommandProcessed(r), Result<bool>(false));
}

TEST(ParseCommandsFile, Forms) {
    // A row with err set must fail, any other must parse. An empty list is valid in both forms and
    // gives no ids, while an object whose "commands" is absent or null is an error.
    struct Case {
        const char* name;
        std::string in;
        std::vector<std::string> ids;  // when it parses
        std::string err;               // a part of the error otherwise
    } cases[] = {
        {"array", R"([{"commandId":"a","type":0,"payload":"[]"},{"commandId":"b","type":"8"}])", {"a", "b"}, ""},
        {"bom and blanks", "\xEF\xBB\xBF \n [{\"commandId\":\"a\",\"type\":1}] \r\n", {"a"}, ""},
        {"empty array", "[]", {}, ""},
        {"object", R"({"other":1,"commands":[{"commandId":"c","type":7}]})", {"c"}, ""},
        {"object, empty list", R"({"commands":[]})", {}, ""},
        {"object without commands", R"({"other":[]})", {}, "no commands"},
        {"object, commands null", R"({"commands":null})", {}, "no commands"},
        {"only a bom and blanks", "\xEF\xBB\xBF  \n", {}, "unexpected end of JSON input"},
        {"bad syntax", "[{\"commandId\":", {}, "unexpected end of JSON input"},
        {"bad type", R"([{"commandId":5}])", {}, "cannot unmarshal number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = ParseCommandsFile(c.in);
        // Only part of the message is compared, so the wording around it may change without
        // breaking the row.
        if (!c.err.empty()) {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().Text().find(c.err), std::string::npos) << r.error().Text();
            continue;
        }
        ASSERT_TRUE(r) << r.error().Text();
        std::vector<std::string> ids;
        for (const auto& cmd : *r) ids.push_back(cmd.CommandID);
        EXPECT_EQ(ids, c.ids);
    }
    // Covers loose input: a type of 5.9 is cut to the code "5", not rounded to 6, and a null
    // payload reads as no payload.
    auto r = ParseCommandsFile(R"([{"commandId":"a","type":5.9,"payload":null,"uid":"U"}])");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->at(0).Type.Code, "5");
    EXPECT_FALSE(r->at(0).Payload);
    EXPECT_EQ(r->at(0).UID, "U");
}

// The initialisation commands TaxCore sends complete the configuration cache they refresh.
TEST_F(ServiceTest, InitialisationCommandsCompleteTheConfiguration) {
    buildinfo::Values build;
    build.env = "demo";
    build.version = "1.0";
    build.manufacturerCode = "MK";
    build.modelCode = "1234";
    auto settings = config::Load(dir_.string(), {}, build);
    ASSERT_TRUE(settings) << settings.error().Text();
    // The cache reads the same store_ that the executors below write to, which is how a command's
    // effect reaches it.
    std::shared_ptr<esdc::configcache::Service> cache =
        esdc::configcache::New({*settings, store_, bus_, []() -> Result<void> { return {}; }}).value();
    cache->Init();
    cache->Refresh();
    // With nothing stored yet the check must fail; otherwise its success at the end would say
    // nothing about the commands.
    ASSERT_FALSE(cache->Check());

    // Built by hand and not taken from the fixture, because Refresh has to reload this cache. The
    // lambda holds its own share of it.
    auto svc = Service::New({store_, reporter_, [] { return kNow; }, [cache] { cache->Refresh(); }, testing::IsOffline});
    ASSERT_TRUE(svc);
    (*svc)->Register(ConfigExecutors(store_));
    // The doubled braces are fmt's escape for single ones. Marshal turns each payload into a
    // quoted JSON string, since the payload is text that itself holds JSON. The types mix numbers
    // with a string, and both forms have to match an executor.
    auto commands = json::Parse(fmt::format(
        R"([{{"commandId":"1","type":0,"payload":{}}},{{"commandId":"2","type":"1","payload":"127.0.0.1"}},)"
        R"({{"commandId":"3","type":2,"payload":"https://127.0.0.1:9/v/?vl="}},{{"commandId":"4","type":7,"payload":{}}}])",
        json::Marshal(std::string(kTaxGroups)), json::Marshal(std::string(kEnvironment))));
    ASSERT_TRUE(commands);
    model::List<model::Command> list;
    ASSERT_TRUE(json::Bind(commands->Root(), list));
    // Unforced is enough here: no config file exists yet, so none of the four commands is skipped.
    auto results = (*svc)->execute(list, false, false);
    for (const auto& r : results) EXPECT_TRUE(r.Success) << r.CommandID;

    // There is no direct Refresh call after the commands, so a complete cache shows that the
    // service made the call, and made it after the files were written.
    EXPECT_TRUE(cache->Check()) << cache->Check().error().Text();
    EXPECT_EQ(*cache->NTP(), "127.0.0.1");
    EXPECT_EQ(*cache->VerificationURL(), "https://127.0.0.1:9/v/?vl=");
    EXPECT_EQ((*cache->Environment())->OrganizationName, "Poreska uprava");
    EXPECT_EQ((*cache->TaxGroups())->at(0).TaxCategories->at(0).TaxRates->at(0).Label, "Ђ");
    EXPECT_EQ(reporter_->Reports(), (std::vector<std::string>{"1=true", "2=true", "3=true", "4=true"}));
}

}  // namespace
}  // namespace kvirn::taxcore::commands
