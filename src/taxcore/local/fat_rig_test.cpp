// Two trips through a real FAT drive: an image made by mkfs.vfat, mounted in this test's own
// mount namespace (kernel vfat, else fusefat), found through the drive layer, with the real
// card service on the card simulator and End Audit built with the test TaxCore's proof key.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cstring>
#include <set>

#include "card/service.hpp"
#include "card/testing/audit_proof.hpp"
#include "card/testing/sim_control.hpp"
#include "card/testing/vpcd_card.hpp"
#include "esdc/store/store.hpp"
#include "events/bus.hpp"
#include "lib/codec/codec.hpp"
#include "lib/fsx/fsx.hpp"
#include "lib/json/json.hpp"
#include "lib/text/text.hpp"
#include "rig/isolated.hpp"
#include "taxcore/commands/executors.hpp"
#include "taxcore/commands/service.hpp"
#include "taxcore/commands/testing/fakes.hpp"
#include "taxcore/local/drives/drives.hpp"
#include "taxcore/local/service.hpp"
#include "taxcore/local/testing/fakes.hpp"
#include "notify/notify.hpp"

namespace kvirn::taxcore::local {
namespace {

namespace fs = std::filesystem;
namespace store = esdc::store;
using card::testing::Child;
using card::testing::SimCard;
using card::testing::WaitUntil;
using Lines = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

// A missing file reads as "<missing>", so a comparison fails with a telling text instead of an
// access to an empty result.
std::string Read(const fs::path& p) { return fsx::ReadFile(p.string()).value_or("<missing>"); }
void Write(const fs::path& p, std::string_view data) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(fsx::WriteFileAtomic(p.string(), data));
}
// Paths are relative to root and folders are left out. The set sorts them, so comparisons do not
// depend on the order in which the directory is read.
std::set<std::string> FilesBelow(const fs::path& root) {
    std::set<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out.insert(fs::relative(e.path(), root).string());
    return out;
}
// Plain writes for files on the drive, as another program would put them there.
void WriteDrive(const fs::path& p, std::string_view data) {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << data;
    // Closing flushes the buffer, so the stream's state is checked only afterwards; a write error
    // on a full drive could otherwise go unnoticed.
    f.close();
    ASSERT_TRUE(f) << p;
}
bool Tool(const char* path) { return ::access(path, X_OK) == 0; }
// In /proc/filesystems the name follows a tab, so searching for the tab, the name and the newline
// cannot match part of a longer name. A kernel module that is not loaded is not listed, and then
// Mount takes the fusefat way.
bool KernelHasVfat() {
    auto fsys = fsx::ReadFile("/proc/filesystems");
    return fsys && fsys->find("\tvfat\n") != std::string::npos;
}

// Forwards to the command service; the first call may first pull the drive out.
class PullingCommands final : public local::Commands {
public:
    PullingCommands(std::shared_ptr<local::Commands> next, std::function<void()> pull)
        : next_(std::move(next)), pull_(std::move(pull)) {}
    // The service calls this after it has read the commands file and before it writes the results,
    // which is the moment the pulled drive test needs.
    std::vector<model::CommandExecutionResult> ExecuteLocal(const model::List<model::Command>& c) override {
        // std::exchange empties pull_ before the hook runs, so later calls go straight to next_.
        if (pull_) std::exchange(pull_, nullptr)();
        return next_->ExecuteLocal(c);
    }

private:
    std::shared_ptr<local::Commands> next_;
    // May be empty, which means forwarding alone; it is empty after the first call in any case.
    std::function<void()> pull_;
};

// Each test gets its own directory with a fresh FAT image, card simulator, card service, store and
// command service, while the mount namespace and the test PKI serve the whole suite. SetUp builds
// them in the order in which they depend on each other: the store needs the card's subject, and
// End Audit needs the card, the store and the fiscal lock.
class FatDrive : public ::testing::Test {
protected:
    // unshare moves the calling thread, and threads or child processes started later inherit its
    // namespace. That is how the mount commands run as children and the services here see the same
    // drive. Problems are kept in nsError_ for SetUp to report.
    static void SetUpTestSuite() {
        // A mount namespace of our own while the process has a single thread.
        nsError_.clear();
        // The new namespace starts with the propagation settings of the old one. Making / private,
        // with all mounts below it, keeps the test's mounts from appearing on the host.
        if (::geteuid() != 0)
            nsError_ = "needs root to mount a drive image";
        else if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            nsError_ = std::string("no mount namespace: ") + std::strerror(errno);
        pki_ = fs::temp_directory_path() / ("kvirn-local-pki-" + std::to_string(getpid()));
        pkiOK_ = card::testing::MakeTestPKI(pki_);
    }
    static void TearDownTestSuite() { fs::remove_all(pki_); }

    void SetUp() override {
        RIG_REQUIRE_ISOLATED_NETWORK();
        RIG_REQUIRE_PEER(nsError_.empty(), nsError_);
        RIG_REQUIRE_PEER(Tool("/sbin/mkfs.vfat") || Tool("/usr/sbin/mkfs.vfat"), "mkfs.vfat (dosfstools)");
        RIG_REQUIRE_PEER(KernelHasVfat() || (Tool("/usr/bin/fusefat") && fs::exists("/dev/fuse")),
                         "vfat in the kernel or fusefat with /dev/fuse");
        RIG_REQUIRE_PEER(card::testing::VpcdAvailable(), "pcscd with vpcd");
        ASSERT_TRUE(pkiOK_) << "tests/rig/pki.sh failed";

        dir_ = fs::temp_directory_path() / ("kvirn-local-fat-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A directory left by an earlier process with the same id would bring in old packages, so
        // it is cleared first.
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "data");
        // Comes before the services are built, because roots_ is filled in here and NewService
        // hands it on.
        Mount();

        sim_ = std::make_unique<SimCard>(dir_, pki_, "1234");
        ASSERT_TRUE(sim_->Ready()) << "card simulator did not start";
        card_ = card::NewService({.Events = std::make_shared<card::BusPublisher>(bus_),
                                 .Now = [] { return model::Instant::FromUnix(time(nullptr)); }}).value();
        card_->Start();
        ASSERT_TRUE(sim_->Ok("insert"));
        // The subject is dereferenced just below for the store and for uid_, so the test waits
        // until the card service has read it from the simulator.
        ASSERT_TRUE(WaitUntil([&] { return card_->State() == events::CardState::Locked && card_->Subject(); }));
        store_ = store::New((dir_ / "data").string());
        ASSERT_TRUE(store_->Initialize(*card_->Subject()));
        uid_ = card_->Subject()->UID();

        commands_ = commands::Service::New({.Store = store_,
                                            .Reporter = std::make_shared<commands::testing::FakeReporter>(),
                                            .Now = [] { return model::Instant::FromUnix(time(nullptr)); },
                                            .Refresh = nullptr,
                                            .IsConnectionProblem = commands::testing::IsOffline})
                        .value();
        auto card = std::make_shared<commands::CardOf<card::Service>>(card_);
        commands_->Register({*commands::NewEndAudit({.Card = card,
                                                     .Store = store_,
                                                     .Bus = bus_,
                                                     .Now = [] { return model::Instant::FromUnix(time(nullptr)); },
                                                     .FiscalLock = fiscalLock_,
                                                     .KeepDays = nullptr})});
        Write(dir_ / "logs/errors-2026-12-15.log", "E1\n");
    }
    // gtest calls this also when SetUp gave up early, hence the checks for what was really built.
    // The drive is unmounted before the directory is removed, since its mount point lies inside
    // it.
    void TearDown() override {
        if (card_) card_->Stop();
        card_.reset();
        if (sim_) sim_->Ok("remove");
        sim_.reset();
        // MNT_DETACH takes the mount out of the tree at once, even if a file on it is still open.
        if (mounted_) ::umount2(mnt_.c_str(), MNT_DETACH);
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    void Mount() {
        mnt_ = (dir_ / "mnt").string();
        fs::create_directories(mnt_);
        std::string img = (dir_ / "drive.img").string();
        // With -C mkfs.vfat creates the file itself, and the size is in blocks of 1024 bytes: 4096
        // blocks make a drive of 4 MiB, small enough for a test to fill.
        ASSERT_EQ(Child({"/bin/sh", "-c", "mkfs.vfat -C " + img + " 4096 >/dev/null"}).Wait(), 0);
        if (KernelHasVfat())
            ASSERT_EQ(Child({"/bin/mount", "-t", "vfat", "-o", "loop", img, mnt_}).Wait(), 0);
        else
            ASSERT_EQ(Child({"/bin/sh", "-c", "fusefat -o rw+ " + img + " " + mnt_ + " >/dev/null"}).Wait(), 0);
        std::string majmin;
        // Polls the mount table instead of relying on the mount command's exit. The same entry
        // supplies the device's major:minor pair, which names the sysfs link below.
        ASSERT_TRUE(WaitUntil([&] {
            for (const auto& m : drives::ParseMountInfo(fsx::ReadFile("/proc/self/mountinfo").value_or("")))
                if (m.Point == mnt_) majmin = m.MajorMinor;
            return !majmin.empty();
        })) << "the image did not mount";
        mounted_ = true;
        // The drive's device as a USB stick's partition.
        std::string sys = (dir_ / "sys").string();
        // The mount is real but its device is not a USB stick, so a prepared sysfs describes it as
        // partition sdz1 of a removable disk sdz.
        Write(sys + "/devices/pci0/usb1/1-1/block/sdz/removable", "1\n");
        Write(sys + "/devices/pci0/usb1/1-1/block/sdz/sdz1/partition", "1\n");
        fs::create_directories(sys + "/dev/block");
        // For a loop device 7:0 the link is sys/dev/block/7:0, which leads the drive layer to sdz1
        // and from there to the flag of sdz.
        fs::create_symlink("../../devices/pci0/usb1/1-1/block/sdz/sdz1", sys + "/dev/block/" + majmin);
        // The mount table is the live one of this process, while the sysfs is the prepared one.
        // The label folder is not created, so the drive has no label.
        roots_ = {"/proc/self/mountinfo", sys, (dir_ / "by-label").string()};
    }

    // Without a hook the service talks to the command service directly; with one, PullingCommands
    // stands in between. Both ways share the fixture's store, bus and fiscal lock.
    std::unique_ptr<Service> NewService(std::function<void()> pull = nullptr) {
        std::shared_ptr<local::Commands> cmds = std::make_shared<CommandsOf<commands::Service>>(commands_);
        if (pull) cmds = std::make_shared<PullingCommands>(cmds, std::move(pull));
        return Service::New({.Card = std::make_shared<CardOf<card::Service>>(card_),
                             .Commands = cmds,
                             .Store = store_,
                             .Bus = bus_,
                             .FiscalLock = fiscalLock_,
                             .Text = [](std::string_view k, const std::vector<events::Value>& a) { return ui::notify::Text(k, a); },
                             .ProofOfAuditRequest = testing::ProofOfAuditRequest,
                             .ErrorReports = [this] { return Lines{(dir_ / "logs/errors-2026-12-15.log").string()}; },
                             .DeviceID = [] { return std::string("RC01-0042"); },
                             .Drives = roots_})
            .value();
    }
    // For FOREIGN1 and 9 this gives FOREIGN1-FOREIGN1-9.json.
    std::string Pkg(std::string_view uid, int64_t n) const { return fmt::format("{}-{}-{}.json", uid, uid, n); }
    fs::path Data(std::string_view uid, std::string_view folder) { return dir_ / "data" / uid / "audit" / folder; }

    static inline fs::path pki_;
    static inline bool pkiOK_ = false;
    static inline std::string nsError_;
    fs::path dir_;
    std::string mnt_;
    // Tells TearDown whether there is still something to unmount; a test that unmounts the drive
    // itself must clear it.
    bool mounted_ = false;
    drives::Roots roots_;
    std::unique_ptr<SimCard> sim_;
    std::shared_ptr<events::Bus> bus_ = events::NewBus();
    std::shared_ptr<card::Service> card_;
    std::shared_ptr<store::Store> store_;
    std::string uid_;
    // The one mutex shared by End Audit and the local audit service. It is declared before
    // commands_, so it is destroyed after it.
    std::mutex fiscalLock_;
    std::shared_ptr<commands::Service> commands_;
};

TEST_F(FatDrive, TwoTripsToTheTaxAuthority) {
    const std::string other = "FOREIGN1";
    Write(Data(uid_, "pending") / Pkg(uid_, 1), "p1");
    Write(Data(uid_, "pending") / Pkg(uid_, 2), "p2");
    // Lies in the unapproved folder, so it is not copied to the drive, but it does count for the
    // range in the start record.
    Write(Data(uid_, "unapproved") / Pkg(uid_, 3), "p3");
    Write(Data(other, "pending") / Pkg(other, 9), "f9");
    auto svc = NewService();
    ASSERT_EQ(svc->RemovableDrives(), Lines{mnt_});
    const fs::path D = mnt_;

    // First trip: packages, the start record, the audit request and the error log.
    auto r = svc->Run(mnt_);
    ASSERT_TRUE(r.Errors.empty()) << r.Errors.at(0);
    // Packages are exported for other cards too, not just for the one inserted. The two lines
    // follow the order of the UIDs, and the card's UID is known only at run time, so the expected
    // order is worked out by comparing them.
    Lines uidLines = {"( " + uid_ + " ) Broj iščitanih paketa: 2"};
    Lines otherLines = {"( " + other + " ) Broj iščitanih paketa: 1"};
    Lines expected = {"Iščitavanje završeno", "Nema novih komandi"};
    for (auto& l : (other < uid_ ? otherLines : uidLines)) expected.push_back(l);
    for (auto& l : (other < uid_ ? uidLines : otherLines)) expected.push_back(l);
    expected.push_back("( " + uid_ + " ) Eksportovan ARP fajl");
    expected.push_back("Eksportovan izveštaj o greškama (broj fajlova: 1)");
    EXPECT_EQ(r.Infos, expected);
    // FAT keeps names as written (long names), so the listing is exact.
    EXPECT_EQ(FilesBelow(D), (std::set<std::string>{other + "/" + Pkg(other, 9), uid_ + "/" + Pkg(uid_, 1),
                                                     uid_ + "/" + Pkg(uid_, 2), uid_ + "/" + uid_ + ".arp",
                                                     "kvirn-errors/RC01-0042/errors-2026-12-15.log"}));
    EXPECT_EQ(Read(D / uid_ / Pkg(uid_, 2)), "p2");
    model::StartAudit range;
    ASSERT_TRUE(store::ReadJSON((dir_ / "data" / uid_ / "audit/start-audit.json").string(), range));
    // The record spans both folders: 1 and 2 are pending, 3 is unapproved, so the range is 1 to 3
    // although two packages were copied.
    EXPECT_EQ(range.StartNumber, 1);
    EXPECT_EQ(range.EndNumber, 3);

    // The tax authority answers for this card: End Audit with its proof (uid in lower case),
    // one command for another card, one of a type nobody handles.
    auto arp = json::Parse(Read(D / uid_ / (uid_ + ".arp")));
    ASSERT_TRUE(arp);
    auto request = codec::DecodeBase64(arp->Root().Find("auditRequestPayload").Text());
    ASSERT_TRUE(request);
    Bytes key;
    {
        std::ifstream f(pki_ / "proof.key", std::ios::binary);
        key.assign(std::istreambuf_iterator<char>(f), {});
    }
    // The proof is computed over the decoded request of this very run, so it cannot be a fixed
    // value in the test.
    const std::string proof = codec::Base64(card::testing::AuditProof(Bytes(request->begin(), request->end()), key));
    // Three commands are loaded, away-1 is skipped for its UID, and end-1 and odd-1 are executed.
    // The doubled braces are how fmt writes a single one.
    const std::string commandsFile = fmt::format(
        R"({{"commands": [{{"commandId": "end-1", "type": 5, "payload": "{}", "uid": "{}"}},)"
        R"( {{"commandId": "away-1", "type": 5, "payload": "{}", "uid": "{}"}},)"
        R"( {{"commandId": "odd-1", "type": 99, "payload": "x", "uid": "{}"}}]}})",
        proof, text::ToLower(uid_), proof, other, uid_);
    WriteDrive(D / uid_ / (uid_ + ".commands"), commandsFile);

    r = svc->Run(mnt_);
    ASSERT_TRUE(r.Errors.empty()) << r.Errors.at(0);
    // Fatal, because the next check takes an iterator four elements past the beginning.
    ASSERT_GE(r.Infos.size(), 4u);
    EXPECT_EQ(Lines(r.Infos.begin(), r.Infos.begin() + 4),
              (Lines{"Iščitavanje završeno", "Broj učitanih komandi: 3", "Broj preskočenih komandi za drugu karticu: 1",
                     "Broj izvršenih komandi: 2"}));
    // End Audit has emptied the card's pending folder before the export looks at it. The message
    // is searched for, since its place depends on the order of the UIDs.
    EXPECT_NE(std::find(r.Infos.begin(), r.Infos.end(), "( " + uid_ + " ) Nema neiščitanih paketa"), r.Infos.end());
    auto results = json::Parse(Read(D / uid_ / (uid_ + ".results")));
    ASSERT_TRUE(results);
    Lines outcome;
    for (auto e : results->Root())
        outcome.push_back(std::string(e.Find("commandId").Text()) + "=" + std::string(e.Find("success").Text()));
    // A command that fails still has a result, so the count of executed commands is 2 with one
    // success. The command for the other card has no result at all.
    EXPECT_EQ(outcome, (Lines{"end-1=true", "odd-1=false"}));
    EXPECT_FALSE(fs::exists(Data(uid_, "pending") / Pkg(uid_, 1)));
    EXPECT_FALSE(fs::exists(Data(uid_, "pending") / Pkg(uid_, 2)));
    // Package 3 goes as well, in line with the recorded range of 1 to 3, although it was never on
    // the drive.
    EXPECT_FALSE(fs::exists(Data(uid_, "unapproved") / Pkg(uid_, 3)));
    // The other card's package was exported on both trips but stays, because this card's End Audit
    // does not concern it.
    EXPECT_EQ(Read(Data(other, "pending") / Pkg(other, 9)), "f9");
    EXPECT_EQ(Read(D / uid_ / (uid_ + ".commands")), commandsFile);
}

TEST_F(FatDrive, FullDriveAndDrivePulledMidRun) {
    // Fill the drive, leaving too little for one package.
    const std::string big(256 * 1024, 'z');
    Write(Data(uid_, "pending") / Pkg(uid_, 1), big);
    // Made before the drive is filled, so the run gets as far as copying and fails there, not at
    // creating the folder.
    fs::create_directories(fs::path(mnt_) / uid_);
    {
        std::ofstream fill(fs::path(mnt_) / "fill.bin", std::ios::binary);
        const std::string chunk(64 * 1024, 'f');
        // Flushing after each chunk hands it to the filesystem, so the loop ends at the chunk that
        // no longer fits. Less than 64 KiB is then left, too little for the package of 256 KiB.
        while (fill.write(chunk.data(), static_cast<std::streamsize>(chunk.size())) && fill.flush()) {
        }
    }
    auto r = NewService()->Run(mnt_);
    ASSERT_FALSE(r.Errors.empty());
    // rfind with position 0 tests for a prefix; the paths that follow vary from run to run.
    EXPECT_EQ(r.Errors.at(0).rfind("Neuspelo kopiranje paketa za iščitavanje: ", 0), 0u) << r.Errors.at(0);
    EXPECT_EQ(Read(Data(uid_, "pending") / Pkg(uid_, 1)), big);

    // Pulled after the commands file was read: the results cannot be written, nothing else runs.
    fs::remove(fs::path(mnt_) / "fill.bin");
    // exportUID writes this record even when a copy failed. Removing it lets the last check prove
    // that the second run wrote none.
    fs::remove(dir_ / "data" / uid_ / "audit/start-audit.json");  // from the export above
    // An empty list is enough, because the service calls ExecuteLocal even with no commands and so
    // sets off the hook.
    WriteDrive(fs::path(mnt_) / uid_ / (uid_ + ".commands"), "[]");
    auto svc = NewService([this] {
        // After this, mnt_ is the empty folder the image was mounted over. It has no folder for
        // the UID, so the results file cannot be written there.
        ASSERT_EQ(::umount2(mnt_.c_str(), MNT_DETACH), 0) << std::strerror(errno);
        mounted_ = false;
    });
    r = svc->Run(mnt_);
    // The error of the commands step ends run before the export. Run still goes on to the error
    // reports, which add no error here.
    EXPECT_EQ(r.Errors, Lines{"Rezultati izvršavanja komandi se ne mogu sačuvati"});
    EXPECT_EQ(Read(Data(uid_, "pending") / Pkg(uid_, 1)), big);
    EXPECT_FALSE(fs::exists(dir_ / "data" / uid_ / "audit/start-audit.json"));
}

}  // namespace
}  // namespace kvirn::taxcore::local
