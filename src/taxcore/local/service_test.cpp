/*
 * Runs the local audit end to end against a real store in a temporary data directory and a folder
 * standing for the drive, with a fake card and fake commands. The fixture builds one Service,
 * whose collaborators stay reachable as members, so a test can change card flags or error logs
 * between runs. A test plants files, calls Run, then compares the returned lines in order, the
 * files left on the drive and in the store, and the notifications collected from the bus. The
 * expected operator lines are Serbian texts from the message catalogue.
 */
#include "taxcore/local/service.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "lib/fsx/fsx.hpp"
#include "lib/json/json.hpp"
#include "logging/capture.hpp"
#include "taxcore/local/testing/fakes.hpp"
#include "notify/notify.hpp"

namespace kvirn::taxcore::local {
namespace {

namespace fs = std::filesystem;
namespace store = esdc::store;
using testing::FakeCard;
using testing::FakeCommands;
using Lines = std::vector<std::string>;

// Serves as both the store's subject and the card's serial, so the data folder, the drive folder
// and the commands file share this name.
constexpr std::string_view kUID = "AB12CD34";

// An unreadable file yields a marker instead of an error, so a missing copy shows up as a plain
// mismatch in the comparison.
std::string Read(const fs::path& p) { return fsx::ReadFile(p.string()).value_or("<missing>"); }
// Makes missing parent folders first, so tests can plant a file at any depth. The ASSERT leaves
// only this helper: the calling test goes on, with the failure recorded.
void Write(const fs::path& p, std::string_view data) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(fsx::WriteFileAtomic(p.string(), data));
}
// The uid appears twice in the name: uid AB12CD34 and number 7 give AB12CD34-AB12CD34-7.json.
std::string Pkg(std::string_view uid, int n) { return fmt::format("{}-{}-{}.json", uid, uid, n); }

class LocalAudit : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep tests running side by side in separate folders.
        dir_ = fs::temp_directory_path() / ("kvirn-local-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A process id can come round again, so leftovers of an earlier run under the same name
        // are cleared before anything is planted.
        fs::remove_all(dir_);
        fs::create_directories(drive_ = dir_ / "drive");
        store_ = store::New((dir_ / "data").string());
        model::Subject subject;
        subject.SerialNumber = std::string(kUID);
        ASSERT_TRUE(store_->Initialize(subject));
        card_->Serial = std::string(kUID);
        // Tests read notes_ straight after Run without waiting, so they count on the handler
        // having run by then. Any level other than Error is recorded as INFO.
        bus_->Subscribe<events::Notification>([this](events::Notification n) {
            notes_.push_back(fmt::format("{}:{}", n.Level == events::Level::Error ? "ERROR" : "INFO", n.Text));
        });
        commands_->Lock = &fiscalLock_;
        auto s = Service::New(Deps());
        ASSERT_TRUE(s) << s.error().Text();
        svc_ = std::move(*s);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Makes a new set on each call around the same shared fixture members, which lets the factory
    // test blank one entry without disturbing svc_.
    Service::Deps Deps() {
        return Service::Deps{.Card = card_,
                             .Commands = commands_,
                             .Store = store_,
                             .Bus = bus_,
                             .FiscalLock = fiscalLock_,
                             .Text = [](std::string_view k, const std::vector<events::Value>& a) { return ui::notify::Text(k, a); },
                             .ProofOfAuditRequest =
                                 [this](local::Card& c) {
                                     heldDuringProof_ = !fiscalLock_.try_lock();
                                     if (!heldDuringProof_) fiscalLock_.unlock();
                                     return testing::ProofOfAuditRequest(c);
                                 },
                             .ErrorReports = [this] { return errorLogs_; },
                             .DeviceID = [] { return std::string("RC01-0042"); },
                             .Drives = {}};
    }
    fs::path UIDDir(std::string_view uid) { return dir_ / "data" / uid; }
    // The number is in the content as well as the name, so a copy can be matched to its own
    // source.
    void Pending(std::string_view uid, int n) { Write(UIDDir(uid) / "audit/pending" / Pkg(uid, n), fmt::format("pkg {}", n)); }

    fs::path dir_, drive_;
    std::shared_ptr<store::Store> store_;
    std::shared_ptr<FakeCard> card_ = std::make_shared<FakeCard>();
    std::shared_ptr<FakeCommands> commands_ = std::make_shared<FakeCommands>();
    std::shared_ptr<events::Bus> bus_ = events::NewBus();
    std::mutex fiscalLock_;
    // The ErrorReports callback reads this at the time of the call, so a test may set it after the
    // service has been built.
    std::vector<std::string> errorLogs_;
    bool heldDuringProof_ = false;
    Lines notes_;
    // Declared last and so destroyed first: the service holds a reference to fiscalLock_ and
    // callbacks that use this fixture.
    std::unique_ptr<Service> svc_;
};

TEST_F(LocalAudit, FactoryChecksItsCollaborators) {
    // Each label is also the end of the expected error text, so a case checks that the right
    // collaborator is named.
    std::vector<std::pair<std::string, std::function<void(Service::Deps&)>>> cases = {
        {"card", [](auto& d) { d.Card = nullptr; }},
        {"command service", [](auto& d) { d.Commands = nullptr; }},
        {"store", [](auto& d) { d.Store = nullptr; }},
        {"event bus", [](auto& d) { d.Bus = nullptr; }},
        {"message texts", [](auto& d) { d.Text = nullptr; }},
        {"proof of audit request", [](auto& d) { d.ProofOfAuditRequest = nullptr; }},
    };
    for (auto& [what, clear] : cases) {
        auto d = Deps();
        clear(d);
        auto s = Service::New(std::move(d));
        ASSERT_FALSE(s) << what;
        EXPECT_EQ(s.error().Text(), "localaudit: missing " + what);
    }
    // These two callbacks may be left out together, and the factory still succeeds.
    auto d = Deps();
    d.ErrorReports = nullptr;
    d.DeviceID = nullptr;
    EXPECT_TRUE(Service::New(std::move(d)));
}

TEST_F(LocalAudit, SelectionThatIsNoFolder) {
    Write(dir_ / "file", "x");
    // Gives the run a real log to copy, so the empty drive at the end shows that it stopped before
    // the error logs too.
    errorLogs_ = {(dir_ / "file").string()};
    for (auto p : {dir_ / "file", dir_ / "missing"}) {
        auto r = svc_->Run(p.string());
        EXPECT_EQ(r.Errors, Lines{"Izaberite direktorijum"});
        EXPECT_TRUE(r.Infos.empty());
        EXPECT_EQ(r.JSON(), R"({"infos":null,"errors":["Izaberite direktorijum"]})");
    }
    // A rejected selection ends before the start notification, so there is no finished or failed
    // one either.
    EXPECT_TRUE(notes_.empty());
    EXPECT_TRUE(fs::is_empty(drive_));
}

TEST_F(LocalAudit, NoCardExportsPackagesOnly) {
    card_->Present = false;
    // Planted with the higher number first and a gap between, so neither planting order nor
    // consecutive numbers can be taken for granted.
    Pending(kUID, 7);
    Pending(kUID, 3);
    Write(UIDDir(kUID) / "audit/unapproved" / Pkg(kUID, 2), "u");
    // A second UID with an empty pending folder gets its own line, but neither a folder on the
    // drive nor a recorded range.
    fs::create_directories(UIDDir("ZZ99ZZ99") / "audit/pending");
    // The commands file is there for this UID, yet the expected lines say nothing of commands,
    // because without a card none are loaded.
    Write(drive_ / (std::string(kUID) + ".commands"), "[]");

    auto r = svc_->Run(drive_.string());
    // The completion line comes first although it tells how the whole run ended; the UIDs follow
    // in name order.
    EXPECT_EQ(r.Infos, (Lines{"Iščitavanje završeno", "Smart kartica nije prisutna u čitaču",
                              "( AB12CD34 ) Broj iščitanih paketa: 2", "( ZZ99ZZ99 ) Nema neiščitanih paketa",
                              "Nema zabeleženih grešaka"}));
    EXPECT_TRUE(r.Errors.empty());
    EXPECT_EQ(Read(drive_ / kUID / Pkg(kUID, 3)), "pkg 3");
    EXPECT_EQ(Read(drive_ / kUID / Pkg(kUID, 7)), "pkg 7");
    EXPECT_FALSE(fs::exists(drive_ / kUID / (std::string(kUID) + ".arp")));
    EXPECT_FALSE(fs::exists(drive_ / "ZZ99ZZ99"));
    EXPECT_FALSE(fs::exists(UIDDir("ZZ99ZZ99") / "audit/start-audit.json"));
    // Packages 3 and 7 are pending and 2 is unapproved; the recorded range is 2 to 7, although
    // only two files were copied.
    EXPECT_EQ(json::Parse(Read(UIDDir(kUID) / "audit/start-audit.json"))->Root().Find("startNumber").Text(), "2");
    EXPECT_EQ(json::Parse(Read(UIDDir(kUID) / "audit/start-audit.json"))->Root().Find("endNumber").Text(), "7");
    EXPECT_EQ(card_->StartAudits, 0);
    EXPECT_TRUE(commands_->Seen.empty());
    EXPECT_EQ(notes_, (Lines{"INFO:info.local-audit-started", "INFO:info.local-audit-finished"}));
}

// Commands in the UID's sub-folder win over those in the folder itself; only this card's run
// (uid compared ignoring case); the fiscal lock is free while they run and held for Start Audit.
TEST_F(LocalAudit, FullTripWithCommandsAndErrorLogs) {
    Pending(kUID, 1);
    // Of four commands, c1 matches once case is ignored and c4 matches exactly. c2 names another
    // card and c3 names none, which counts as another card's, so the lines report 4 loaded, 2
    // skipped and 2 executed.
    const std::string cmds = R"([
      {"commandId":"c1","type":5,"payload":"AAEC","uid":"ab12cd34"},
      {"commandId":"c2","type":0,"payload":"{}","uid":"FFFF0000"},
      {"commandId":"c3","type":1,"payload":"x"},
      {"commandId":"c4","type":7,"payload":"y","uid":"AB12CD34"}])";
    Write(drive_ / kUID / (std::string(kUID) + ".commands"), cmds);
    // This text is not JSON, so picking this file over the one in the sub-folder would show up as
    // a load error.
    Write(drive_ / (std::string(kUID) + ".commands"), "not used");
    for (auto n : {"errors-2026-12-13.log", "errors-2026-12-14.log"}) Write(dir_ / "logs" / n, n);
    errorLogs_ = {(dir_ / "logs/errors-2026-12-13.log").string(), (dir_ / "logs/errors-2026-12-14.log").string()};
    card_->Amount = {1234567, 99990000};

    logging::Capture logs;
    auto r = svc_->Run(drive_.string());
    // The at(0) is evaluated only when the expectation fails, that is, when there is an error to
    // show; on an empty list it would throw.
    EXPECT_TRUE(r.Errors.empty()) << r.Errors.at(0);
    EXPECT_EQ(r.Infos, (Lines{"Iščitavanje završeno", "Broj učitanih komandi: 4",
                              "Broj preskočenih komandi za drugu karticu: 2", "Broj izvršenih komandi: 2",
                              "( AB12CD34 ) Broj iščitanih paketa: 1", "( AB12CD34 ) Eksportovan ARP fajl",
                              "Eksportovan izveštaj o greškama (broj fajlova: 2)"}));
    EXPECT_EQ(commands_->Seen, (Lines{"c1", "c4"}));
    EXPECT_FALSE(commands_->LockHeld);
    EXPECT_TRUE(heldDuringProof_);
    EXPECT_EQ(logs.Count({"Skipping command for another secure element", "c2", "FFFF0000"}), 1u);
    EXPECT_EQ(logs.Count({"Skipping command for another secure element", "c3"}), 1u);

    auto results = json::Parse(Read(drive_ / kUID / (std::string(kUID) + ".results")));
    ASSERT_TRUE(results);
    ASSERT_EQ(results->Root().Size(), 2u);
    EXPECT_EQ((*results->Root().begin()).Find("commandId").Text(), "c1");
    // Results go beside the commands file that was used, so the drive's top folder must have none.
    EXPECT_FALSE(fs::exists(drive_ / (std::string(kUID) + ".results")));

    auto arp = json::Parse(Read(drive_ / kUID / (std::string(kUID) + ".arp")));
    ASSERT_TRUE(arp);
    // Base64 of the bytes 1, 2, 3, 4 that FakeCard::StartAudit returns: the first three give AQID
    // and the last gives BA==.
    EXPECT_EQ(arp->Root().Find("auditRequestPayload").Text(), "AQIDBA==");
    EXPECT_EQ(arp->Root().Find("sum").Text(), "1234567");
    EXPECT_EQ(arp->Root().Find("limit").Text(), "99990000");
    EXPECT_EQ(card_->StartAudits, 1);
    // Each log was written with its own name as content, so this also proves that the files were
    // not mixed up.
    EXPECT_EQ(Read(drive_ / "kvirn-errors/RC01-0042/errors-2026-12-14.log"), "errors-2026-12-14.log");
    EXPECT_EQ(notes_, (Lines{"INFO:info.local-audit-started", "INFO:info.local-audit-finished"}));

    // Results found directly in the folder are written there, an empty list included.
    fs::remove_all(drive_ / kUID);
    Write(drive_ / (std::string(kUID) + ".commands"), "[]");
    r = svc_->Run(drive_.string());
    EXPECT_EQ(Read(drive_ / (std::string(kUID) + ".results")), "[]\n");
}

// Faults before the export stop it: no package leaves, no Start Audit; the error logs still go.
TEST_F(LocalAudit, BadCommandsFiles) {
    const std::string name = std::string(kUID) + ".commands";
    struct Case {
        std::string what;
        std::function<void(const fs::path&)> plant;
        std::string error;
    } cases[] = {
        {"invalid JSON", [&](const fs::path& d) { Write(d / name, "{\"commands\": [1,"); }, "Učitavanje komandi nije uspelo"},
        {"symbolic link", [&](const fs::path& d) { fs::create_symlink(dir_ / "data" / kUID / "subject.json", d / name); },
         "Učitavanje komandi nije uspelo"},
        {"100 MiB", [&](const fs::path& d) {
             Write(d / name, "[]");
             // Grows the two-byte file to 100 * 1048576 = 104857600 bytes, and the run must report
             // it as a failed load.
             fs::resize_file(d / name, 100u << 20);
         }, "Učitavanje komandi nije uspelo"},
        {"results path is a link", [&](const fs::path& d) {
             Write(d / name, "[]");
             // The commands themselves load here, so the fault arises only when results are saved.
             // The link's target does not exist; writing through the link would create it, which
             // the loop checks for.
             fs::create_symlink(dir_ / "outside.results", d / (std::string(kUID) + ".results"));
         }, "Rezultati izvršavanja komandi se ne mogu sačuvati"},
    };
    // Planted once for all cases: a failed run must leave the package pending, so every later case
    // starts with it too.
    Pending(kUID, 1);
    errorLogs_ = {};
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new drive folder for each case keeps one case's planted file or link out of the next.
        fs::remove_all(drive_);
        fs::create_directories(drive_);
        c.plant(drive_);
        notes_.clear();
        auto r = svc_->Run(drive_.string());
        EXPECT_EQ(r.Errors, Lines{c.error});
        // Stops the test here if there are no lines, since back() on an empty vector is undefined.
        ASSERT_FALSE(r.Infos.empty());
        EXPECT_EQ(r.Infos.back(), "Nema zabeleženih grešaka");
        EXPECT_FALSE(fs::exists(drive_ / kUID));
        EXPECT_EQ(card_->StartAudits, 0);
        EXPECT_EQ(notes_, (Lines{"INFO:info.local-audit-started", "ERROR:error.local-audit-failed"}));
        EXPECT_EQ(Read(UIDDir(kUID) / "audit/pending" / Pkg(kUID, 1)), "pkg 1");
        EXPECT_FALSE(fs::exists(dir_ / "outside.results"));
    }
    // A folder where the file would be is no commands file.
    fs::remove_all(drive_);
    fs::create_directories(drive_ / name);
    auto r = svc_->Run(drive_.string());
    EXPECT_TRUE(r.Errors.empty());
    // Index 0 holds the completion line, so the line about commands is the second.
    EXPECT_EQ(r.Infos.at(1), "Nema novih komandi");
}

TEST_F(LocalAudit, FailuresDuringTheExport) {
    Pending(kUID, 1);
    Pending(kUID, 2);
    // A link planted where a package goes is refused; its target stays as it was.
    Write(dir_ / "victim", "keep");
    // The UID folder has to exist before the run so that the link can wait at the exact path
    // package 2 is copied to.
    fs::create_directories(drive_ / kUID);
    fs::create_symlink(dir_ / "victim", drive_ / kUID / Pkg(kUID, 2));
    // Three error logs, one gone.
    for (auto n : {"a.log", "c.log"}) Write(dir_ / "logs" / n, n);
    // b.log is never written: it is reported by its bare name, while the two others are still
    // copied and counted.
    errorLogs_ = {(dir_ / "logs/a.log").string(), (dir_ / "logs/b.log").string(), (dir_ / "logs/c.log").string()};
    card_->StartAuditError = true;

    auto r = svc_->Run(drive_.string());
    const std::string from = (UIDDir(kUID) / "audit/pending" / Pkg(kUID, 2)).string();
    // One error from each stage, in order: a package that cannot be copied does not stop the other
    // package, Start Audit or the error logs.
    EXPECT_EQ(r.Errors, (Lines{"Neuspelo kopiranje paketa za iščitavanje: " + from + " -> " +
                                   (drive_ / kUID / Pkg(kUID, 2)).string(),
                               "Neuspelo izvršavanje komande za početak iščitavanja",
                               "Neuspelo eksportovanje izveštaja o greškama: b.log"}));
    EXPECT_EQ(r.Infos.back(), "Eksportovan izveštaj o greškama (broj fajlova: 2)");
    EXPECT_NE(r.Infos.front(), "Iščitavanje završeno");
    EXPECT_EQ(Read(dir_ / "victim"), "keep");
    EXPECT_EQ(Read(drive_ / kUID / Pkg(kUID, 1)), "pkg 1");
    // The package that failed to copy is still pending in the data directory.
    EXPECT_EQ(Read(from), "pkg 2");
    EXPECT_EQ(notes_.back(), "ERROR:error.local-audit-failed");

    // The UID's folder on the drive cannot be made: a file stands there.
    fs::remove_all(drive_);
    // A regular file now has the name the UID folder needs, so creating that directory fails.
    Write(drive_ / kUID, "file");
    card_->StartAuditError = false;
    r = svc_->Run(drive_.string());
    EXPECT_EQ(r.Errors.at(0), "Neuspelo kreiranje direktorijuma: " + (drive_ / kUID).string());
}

TEST_F(LocalAudit, UnreadableCardCertificate) {
    // The empty serial goes with a failed certificate read. The other is read without error but
    // would lead out of the folder when used as a path, and it must give the same error with
    // nothing written.
    for (std::string serial : {"", "../evil"}) {
        card_->Serial = serial;
        card_->SubjectError = serial.empty();
        auto r = svc_->Run(drive_.string());
        EXPECT_EQ(r.Errors, Lines{"Greška prilikom čitanja sertifikata sa kartice"});
        EXPECT_TRUE(fs::is_empty(drive_));
    }
}

}  // namespace
}  // namespace kvirn::taxcore::local
