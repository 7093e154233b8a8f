/*
 * Runs the store on real folders in a temporary directory and checks what lands on the disk, the
 * texts of errors and the log lines. The fixture makes a fresh store for a test, without a card
 * until Init is called; tests of a start or a stop make their stores themselves. Put, Get and Mode
 * work beside the store, so that its results are checked by other means than its own reading.
 * Tests that break flushing run in a child process, and two others run threads against one store
 * to show that readers see whole files and whole paths.
 */
#include "esdc/store/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/fsx/fsx.hpp"
#include "lib/fsx/testing/failing_calls.hpp"
#include "logging/capture.hpp"

namespace kvirn::esdc::store {
namespace {

namespace fs = std::filesystem;

class Tmp {
public:
    Tmp() {
        // mkdtemp writes the chosen name over the X's, so it needs a string of its own to change.
        std::string tmpl = (fs::temp_directory_path() / "kvirn-store-XXXXXX").string();
        if (char* d = ::mkdtemp(tmpl.data())) path_ = d;
    }
    ~Tmp() {
        // The forms with an error code do not throw, as a destructor must not. The owner's rights
        // are given back first, since a folder without them cannot be emptied.
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    const std::string& Path() const { return path_; }
    std::string operator/(std::string_view rel) const { return fsx::Join({path_, rel}); }

private:
    std::string path_;
};

// Writes through fsx and not through the store, making the parent folders first. A failed ASSERT
// here leaves only this function, and the test goes on.
void Put(const std::string& path, std::string_view data) {
    ASSERT_TRUE(fsx::MkdirAll(fsx::Dir(path)));
    ASSERT_TRUE(fsx::WriteFileAtomic(path, data));
}

// A failure comes back as its text in angle brackets, so a comparison that fails prints why the
// file could not be read instead of an empty string.
std::string Get(const std::string& path) {
    auto r = fsx::ReadFile(path);
    return r ? *r : "<" + r.error().Text() + ">";
}

// 0xFFFF has bits outside the 07777 mask, so a missing file cannot be taken for a real mode.
unsigned Mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFF;
}

model::Subject SubjectOf(std::string serial, std::string name = "Prodavnica") {
    model::Subject s;
    s.SerialNumber = std::move(serial);
    s.BusinessName = std::move(name);
    return s;
}

// The added slash tells a folder named "folder.json" from a file of that name in the expected
// lists.
std::vector<std::string> Names(const std::vector<File>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.Name + (f.IsDir ? "/" : ""));
    return out;
}

// A small record for round trips. Its type name "store.Rec" appears in the decode errors that
// ReadJSONErrors expects, and ConcurrentWritersLeaveOneWholeFile uses n as the length of name.
struct Rec {
    std::string name;
    int64_t n = 0;
    static const json::RecordTable& JsonTable() {
        static const json::FieldDesc f[] = {
            json::Field<Rec, &Rec::name>("name"),
            json::Field<Rec, &Rec::n>("n"),
        };
        static const json::RecordTable t{"store.Rec", f};
        return t;
    }
};

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        data = dir / "data";
        s = New(data);
    }
    void Init(std::string uid = "AB12CD34") { ASSERT_TRUE(s->Initialize(SubjectOf(uid))); }

    // Members are destroyed in reverse order: the store goes first and writes its stop mark under
    // data, then dir deletes the lot. Declared the other way round, the stop would come after the
    // deletion.
    Tmp dir;
    std::string data;
    std::shared_ptr<Store> s;
};

// The suffix check is case-sensitive and looks at the end alone, so "last.JSON" and "a.json.tmp"
// both get a further ".json".
TEST(Names, FileNameCompletion) {
    struct {
        std::string_view in, want;
    } cases[] = {
        {"last", "last.json"},
        {"last.json", "last.json"},
        {"last.JSON", "last.JSON.json"},
        {"a.json.tmp", "a.json.tmp.json"},
        {"", ".json"},
    };
    for (auto& c : cases) EXPECT_EQ(fileName(c.in), c.want) << c.in;
}

TEST(Names, SafeName) {
    // The rows sit on both sides of the length limit, 64 and 65. "č" fails because its bytes are
    // outside ASCII, and the name with a NUL is built with a length, as a plain literal would end
    // at "a".
    struct {
        std::string in;
        bool safe;
    } cases[] = {
        {"AB12CD34", true},
        {"a-b_c.d", true},
        {std::string(64, 'x'), true},
        {std::string(65, 'x'), false},
        {"", false},
        {".hidden", false},
        {"..", false},
        {"../etc", false},
        {"a/b", false},
        {"a\\b", false},
        {"a b", false},
        {"č", false},
        {std::string("a\0b", 3), false},
    };
    for (auto& c : cases) EXPECT_EQ(SafeName(c.in), c.safe) << c.in;
}

TEST(Names, DirPaths) {
    std::vector<std::string> got;
    for (Folder d : fixedDirs) got.push_back(d->String());
    // Compares the whole list in order, so a folder added to fixedDirs or moved in it must be
    // changed here too.
    EXPECT_EQ(got, (std::vector<std::string>{"commands", "config", "invoices", "invoices/pos-response", "report",
                                             "audit", "audit/data", "audit/pending", "audit/unapproved",
                                             "audit/rejected", "audit/resubmit", "audit/approved", "temp",
                                             "temp/agent"}));
}

TEST_F(StoreTest, WithoutRootFolderOperationsRefuse) {
    EXPECT_FALSE(s->Initialized());
    const std::string want = "store: service not initialized";
    // A generic lambda, as the calls return results of different types; a call that works shows as
    // "<ok>" and fails the comparison.
    auto text = [](const auto& r) { return r ? std::string("<ok>") : r.error().Text(); };
    Rec rec;
    EXPECT_EQ(text(s->Root()), want);
    EXPECT_EQ(text(s->Path(ConfigDir, "ntp")), want);
    EXPECT_EQ(text(s->Path(nullptr, "last")), want);
    EXPECT_EQ(text(s->DirPath(AuditDir)), want);
    EXPECT_EQ(text(s->Persist(ConfigDir, "x", rec)), want);
    EXPECT_EQ(text(s->Retrieve(ConfigDir, "x", rec)), want);
    EXPECT_EQ(text(s->Exists(ConfigDir, "x")), want);
    EXPECT_EQ(text(s->Remove(ConfigDir, "x")), want);
    EXPECT_EQ(text(s->Move(ConfigDir, "x", AuditDir, "x")), want);
    EXPECT_EQ(text(s->Copy(ConfigDir, "x", AuditDir, "x")), want);
    EXPECT_EQ(text(s->Files(ConfigDir)), want);
    EXPECT_EQ(text(s->JSONFiles(ConfigDir)), want);
    EXPECT_EQ(text(s->Count(ConfigDir)), want);

    // The data-directory files need no card.
    EXPECT_EQ(s->DataDir(), data);
    EXPECT_EQ(s->RootPath("serial.json"), data + "/serial.json");
    EXPECT_EQ(s->RootPath("last-response"), data + "/last-response.json");
    ASSERT_TRUE(s->PersistRoot("serial.json", std::string("ABCDEFGH1234")));
    EXPECT_TRUE(s->ExistsRoot("serial"));
    std::string serial;
    ASSERT_TRUE(s->RetrieveRoot("serial", serial));
    EXPECT_EQ(serial, "ABCDEFGH1234");
    // A bare string is a whole JSON document: quotes around it and the final line feed.
    EXPECT_EQ(Get(data + "/serial.json"), "\"ABCDEFGH1234\"\n");
    EXPECT_EQ(s->RemoveRoot("serial.json"), Result<bool>(true));
    EXPECT_EQ(s->RemoveRoot("serial.json"), Result<bool>(false));
    EXPECT_TRUE(s->UIDDirs().empty());
}

TEST_F(StoreTest, Paths) {
    Init();
    const std::string root = data + "/AB12CD34";
    EXPECT_EQ(*s->Root(), root);
    // An empty name stands for the folder itself and a null folder for the card root, so both
    // together give the root path.
    struct {
        Folder folder;
        std::string_view name, want;
    } cases[] = {
        {ConfigDir, "ntp", "/config/ntp.json"},
        {ConfigDir, "ntp.json", "/config/ntp.json"},
        {ConfigDir, "ntp.JSON", "/config/ntp.JSON.json"},
        {nullptr, "subject.json", "/subject.json"},
        {PosResponseDir, "", "/invoices/pos-response"},
        {AuditDataDir, "AB12CD34-AB12CD34-1", "/audit/data/AB12CD34-AB12CD34-1.json"},
        {nullptr, "", ""},
    };
    for (auto& c : cases) {
        auto p = s->Path(c.folder, c.name);
        ASSERT_TRUE(p) << c.name;
        EXPECT_EQ(*p, root + std::string(c.want)) << c.name;
    }
    EXPECT_EQ(*s->DirPath(TempDir), root + "/temp");
}

// A name from a record or a request never leaves its folder, and only a regular file under
// a name counts as the file: a folder or a FIFO in its place is none.
TEST_F(StoreTest, NamesAreSafeAndOnlyARegularFileExists) {
    Init();
    const std::string root = data + "/AB12CD34";
    // The name with a NUL is given its length of 2, so that the NUL is part of it.
    const std::string_view unsafe[] = {"../../escape", "../subject", "a/b", "..", ".hidden", "x y",
                                       std::string_view("n\0", 2), "/etc/passwd"};
    for (std::string_view name : unsafe) {
        // An EXPECT_FALSE on a Result is met by an error, not by a value of false, so the Exists
        // line below checks for a refusal too.
        EXPECT_FALSE(s->Path(PosResponseDir, name)) << name;
        EXPECT_FALSE(s->Persist(PosResponseDir, name, std::string("x"))) << name;
        EXPECT_FALSE(s->Exists(PosResponseDir, name)) << name;
    }
    EXPECT_EQ(Names(*ListDir(data)), std::vector<std::string>{"AB12CD34/"}) << "nothing written beside the root";
    Put(root + "/audit/pending/file.json", "{}");
    ASSERT_TRUE(fsx::MkdirAll(root + "/audit/pending/folder.json"));
    // A plain open of a FIFO for reading waits for a writer. Were the read not to refuse it first,
    // the test would hang here.
    ASSERT_EQ(::mkfifo((root + "/audit/pending/fifo.json").c_str(), 0600), 0);
    struct {
        std::string_view name;
        bool exists;
    } cases[] = {{"file", true}, {"folder", false}, {"fifo", false}, {"none", false}};
    for (const auto& c : cases) {
        // value_or turns an error into the wrong answer, so a failing call cannot pass for "does
        // not exist".
        EXPECT_EQ(s->Exists(PendingDir, c.name).value_or(!c.exists), c.exists) << c.name;
        std::string got;
        if (!c.exists) {
            EXPECT_FALSE(s->Retrieve(PendingDir, c.name, got)) << c.name << ": read without waiting";
        }
    }
}

// The temporary files of writes a crash cut short go when the store is made, in the data
// folder and every card's folders; other files stay.
TEST(New, TemporaryFilesOfInterruptedWritesGo) {
    Tmp dir;
    const std::string data = dir / "data";
    // Names with 16 hex digits before ".tmp", in the data directory and in folders of two cards,
    // neither of them opened by Initialize: the clean-up finds cards by their folders.
    const std::vector<std::string> left = {"/.signed-invoices.log.0123456789abcdef.tmp",
                                           "/AB12CD34/.last.json.00000000000000aa.tmp",
                                           "/AB12CD34/audit/pending/.AB12CD34-AB12CD34-7.json.1111111111111111.tmp",
                                           "/ZX98WV76/invoices/pos-response/.K.json.2222222222222222.tmp"};
    // ".notes.tmp" has no hex part, and "elsewhere" is not one of the fixed folders, so its file
    // stays though the name fits.
    const std::vector<std::string> kept = {"/AB12CD34/audit/pending/AB12CD34-AB12CD34-7.json",
                                           "/AB12CD34/audit/pending/.notes.tmp", "/AB12CD34/elsewhere/.a.3333333333333333.tmp"};
    for (const auto& p : left) Put(data + p, "x");
    for (const auto& p : kept) Put(data + p, "x");
    // The capture must begin before New, whose constructor writes the line counted below.
    logging::Capture logs;
    auto s = New(data);
    for (const auto& p : left) EXPECT_FALSE(fsx::Exists(data + p)) << p;
    for (const auto& p : kept) EXPECT_TRUE(fsx::Exists(data + p)) << p;
    EXPECT_EQ(logs.Count({"INFO", "Temporary files of interrupted writes removed", "count=4"}), 1u);
}

// A start looks only through the card folders changed since a stop that left no temporary
// file: one the stop left as it was is not read again (a stray file there stays), one changed
// since (a crash's temporary file in it, the folder put back from a copy) is.
TEST(New, AStartLooksOnlyThroughFoldersChangedSinceTheStop) {
    Tmp dir;
    const std::string data = dir / "data", uid = data + "/AB12CD34";
    for (const char* f : {"approved/AB12CD34-AB12CD34-1.json", "pending/AB12CD34-AB12CD34-2.json", "data/AB12CD34-AB12CD34-3.json"})
        Put(uid + "/audit/" + f, "x");
    const std::string stray = uid + "/audit/approved/.AB12CD34-AB12CD34-1.json.0123456789abcdef.tmp";
    const std::string crashed = uid + "/audit/pending/.AB12CD34-AB12CD34-2.json.1111111111111111.tmp";
    const std::string putBack = ".AB12CD34-AB12CD34-3.json.2222222222222222.tmp";
    {
        // The inner block ends the store, whose destructor writes the stop mark that the second
        // New reads.
        auto s = New(data);
        // Put after the start, or this start's own clean-up would remove it. It moves the folder's
        // times before the stop records them.
        Put(stray, "x");
        // The stop comes in a later tick of the file times than the stray file (as a stop
        // does after its last write): until then its mark is not trusted.
        struct stat folder {}, probe {};
        ASSERT_EQ(::stat((uid + "/audit/approved").c_str(), &folder), 0);
        for (bool later = false; !later;) {
            Put(dir / "probe", "x");
            ASSERT_EQ(::stat((dir / "probe").c_str(), &probe), 0);
            // Seconds first, nanoseconds only when they are equal: 11 s and 100 ns is later than
            // 10 s and 900 ns.
            later = probe.st_mtim.tv_sec > folder.st_ctim.tv_sec ||
                    (probe.st_mtim.tv_sec == folder.st_ctim.tv_sec && probe.st_mtim.tv_nsec > folder.st_ctim.tv_nsec);
        }
    }
    ASSERT_TRUE(fsx::Exists(data + "/stopped.json"));
    // A file made after the stop moves the times of pending, so they no longer match the mark.
    Put(crashed, "x");
    const std::string copy = dir / "copy";
    // The temporary file is put in before the swap, and the folder comes in under the old path
    // with another inode, so the node comparison fails.
    Put(copy + "/" + putBack, "x");
    ASSERT_EQ(::rename((uid + "/audit/data").c_str(), (dir / "old").c_str()), 0);
    ASSERT_EQ(::rename(copy.c_str(), (uid + "/audit/data").c_str()), 0);
    auto s = New(data);
    // Its presence is the proof that the folder was skipped: a look through it would have deleted
    // the file.
    EXPECT_TRUE(fsx::Exists(stray));
    EXPECT_FALSE(fsx::Exists(crashed));
    EXPECT_FALSE(fsx::Exists(uid + "/audit/data/" + putBack));
}

// An invoice's fiscal file is stored only once flushed: a failed flush fails the write and
// leaves the file as it was.
TEST_F(StoreTest, ARequiredFlushThatFailsFailsTheWrite) {
    Init();
    const std::string p = *s->Path(AuditDataDir, "AB12CD34-AB12CD34-1");
    ASSERT_TRUE(s->Persist(AuditDataDir, "AB12CD34-AB12CD34-1", std::string("old"), Flush::Required));
    // EXPECT_EXIT runs the block in a child process, so the broken flushes do not reach other
    // tests. Exit code 2 means they could not be broken, 1 that a check failed. _Exit skips
    // destructors, so the child neither deletes the test folder nor writes a stop mark.
    EXPECT_EXIT(
        {
            if (!fsx::testing::FailFlushes()) std::_Exit(2);
            logging::Capture logs;
            auto r = s->Persist(AuditDataDir, "AB12CD34-AB12CD34-1", std::string("new"), Flush::Required);
            const bool ok = !r && Get(p) == "\"old\"\n" && logs.Count({"Sync failed"}) == 0 &&
                            r.error().Text().starts_with("store: couldn't store object to file [path = " + p + "]: sync ") &&
                            Names(*ListDir(fsx::Dir(p))).size() == 1;
            if (!ok) fprintf(stderr, "%s\n", r ? "stored" : r.error().Text().c_str());
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(StoreTest, InitializeCreatesTreeAndKeepsSubject) {
    ASSERT_TRUE(s->Initialize(SubjectOf("AB12CD34", "Prva")));
    for (Folder d : fixedDirs) EXPECT_TRUE(fsx::IsDir(data + "/AB12CD34/" + d->Path())) << d->Path();
    const std::string first = Get(data + "/AB12CD34/subject.json");
    EXPECT_NE(first.find("\"businessName\": \"Prva\""), std::string::npos) << first;
    EXPECT_TRUE(first.starts_with("{\n  \"")) << first;
    EXPECT_TRUE(first.ends_with("}\n")) << first;

    // A second card, then the first one again with other data: its subject stays.
    ASSERT_TRUE(s->Initialize(SubjectOf("ZZ99", "Druga")));
    EXPECT_EQ(*s->Root(), data + "/ZZ99");
    // subject.json exists by now, so Initialize leaves the stored "Prva" and does not write
    // "Promenjena".
    ASSERT_TRUE(s->Initialize(SubjectOf("AB12CD34", "Promenjena")));
    EXPECT_EQ(Get(data + "/AB12CD34/subject.json"), first);
    model::Subject back;
    ASSERT_TRUE(s->Retrieve(nullptr, "subject", back));
    EXPECT_EQ(back.BusinessName, "Prva");

    s->Clear();
    EXPECT_FALSE(s->Initialized());
    EXPECT_EQ(s->UIDDirs(), (std::vector<std::string>{"AB12CD34", "ZZ99"}));
}

TEST_F(StoreTest, InitializeRefusals) {
    struct {
        std::optional<std::string> serial;
        std::string want;
    } cases[] = {
        {std::nullopt, "store: subject has no serial number"},
        {"", "store: subject has no serial number"},
        {"../outside", "store: subject serial number is not a safe name: \"../outside\""},
        {"a/b", "store: subject serial number is not a safe name: \"a/b\""},
        {".", "store: subject serial number is not a safe name: \".\""},
        {std::string(65, 'A'), "store: subject serial number is not a safe name: \"" + std::string(65, 'A') + "\""},
    };
    // A card is opened first so that the loop can show that a refused Initialize leaves the root
    // as it was.
    Init("KEEP");
    for (auto& c : cases) {
        model::Subject sub;
        sub.SerialNumber = c.serial;
        auto r = s->Initialize(sub);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Text(), c.want);
        EXPECT_EQ(*s->Root(), data + "/KEEP");
    }
    EXPECT_EQ(s->UIDDirs(), (std::vector<std::string>{"KEEP"}));
    // From the data directory "../outside" would lead here.
    EXPECT_FALSE(fs::exists(dir / "outside"));
}

TEST_F(StoreTest, InitializeFailsWhenTreeCannotBeMade) {
    Init("KEEP");
    // A file where the folder "audit" belongs makes the creation fail midway: commands, config and
    // the others before it in fixedDirs are made already. The root is set only after the loop, so
    // KEEP stays open.
    Put(data + "/BAD/audit", "not a folder");
    auto r = s->Initialize(SubjectOf("BAD"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("store: couldn't initialize service: ")) << r.error().Text();
    EXPECT_EQ(*s->Root(), data + "/KEEP");
}

// Needs a file system that tells upper from lower case; on another, the old names would still be
// found after the rename.
TEST(Rename, OldNamesInDataDirectoryAndRoot) {
    Tmp dir;
    const std::string data = dir / "data";
    Put(data + "/Serial.json", "\"OLD\"\n");
    Put(data + "/U1/Subject.json", "{}\n");
    Put(data + "/U1/config/TaxGroups.json", "[]\n");
    Put(data + "/U1/config/NTP.json", "\"old\"\n");
    Put(data + "/U1/config/ntp.json", "\"new\"\n");
    Put(data + "/U1/config/AuditParams.json", "{}\n");

    // Making the store renames only at level 0; the card's files wait for Initialize.
    auto s = New(data);
    EXPECT_EQ(Get(data + "/serial.json"), "\"OLD\"\n");
    EXPECT_FALSE(fs::exists(data + "/Serial.json"));
    ASSERT_TRUE(s->Initialize(SubjectOf("U1")));
    EXPECT_EQ(Get(data + "/U1/subject.json"), "{}\n");  // renamed, so not rewritten
    EXPECT_FALSE(fs::exists(data + "/U1/Subject.json"));
    EXPECT_EQ(Get(data + "/U1/config/tax-groups.json"), "[]\n");
    EXPECT_TRUE(fs::exists(data + "/U1/config/audit-params.json"));
    // Both spellings present as different files: both stay.
    EXPECT_EQ(Get(data + "/U1/config/NTP.json"), "\"old\"\n");
    EXPECT_EQ(Get(data + "/U1/config/ntp.json"), "\"new\"\n");
}

TEST(Rename, BothSerialFilesStay) {
    Tmp dir;
    const std::string data = dir / "data";
    Put(data + "/Serial.json", "\"OLD\"\n");
    Put(data + "/serial.json", "\"NEW\"\n");
    New(data);
    EXPECT_EQ(Get(data + "/Serial.json"), "\"OLD\"\n");
    EXPECT_EQ(Get(data + "/serial.json"), "\"NEW\"\n");
}

TEST(New, DataDirectoryFailureIsLogged) {
    Tmp dir;
    Put(dir / "file", "x");
    logging::Capture logs;
    auto s = New(dir / "file/data");
    EXPECT_EQ(logs.Count({"ERROR", "Failed to create dataDirectory", "err="}), 1u);
    EXPECT_FALSE(s->PersistRoot("serial", std::string("X")));
}

TEST_F(StoreTest, WriteJSONFormAndModes) {
    Init();
    const std::string p = *s->Path(ConfigDir, "rec");
    ASSERT_TRUE(s->Persist(ConfigDir, "rec", Rec{"<a&b>", 7}));
    EXPECT_EQ(Get(p), "{\n  \"name\": \"<a&b>\",\n  \"n\": 7\n}\n");
    EXPECT_EQ(Mode(p), 0600u);

    // 0600 applies to a new file; a replaced one keeps the mode it had.
    ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
    ASSERT_TRUE(s->Persist(ConfigDir, "rec.json", Rec{"b", 8}));
    EXPECT_EQ(Mode(p), 0640u);
    Rec back;
    ASSERT_TRUE(s->Retrieve(ConfigDir, "rec", back));
    EXPECT_EQ(back.name, "b");
    EXPECT_EQ(back.n, 8);

    // Nothing but the target is left in the folder.
    EXPECT_EQ(Names(*ListDir(fsx::Dir(p))), std::vector<std::string>{"rec.json"});
    // ReadDir is asked as well, since ListDir hides leftover temporary names and could not show
    // one.
    auto raw = fsx::ReadDir(fsx::Dir(p));
    EXPECT_EQ(raw->size(), 1u);
}

TEST_F(StoreTest, FailedWriteKeepsTarget) {
    Init();
    const std::string folder = *s->DirPath(ConfigDir);
    ASSERT_TRUE(s->Persist(ConfigDir, "ntp", std::string("old")));
    ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);
    if (::geteuid() == 0) {
        ::chmod(folder.c_str(), 0755);
        // root ignores folder permissions: fail the rename with a folder at the target instead.
        const std::string target = folder + "/busy.json";
        // rename cannot put a file over a folder, and inner shows afterwards that the folder was
        // left alone.
        ASSERT_TRUE(fsx::MkdirAll(target + "/inner"));
        auto r = WriteFile(target, "x");
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Text().starts_with("store: couldn't store object to file [path = " + target + "]: "))
            << r.error().Text();
        EXPECT_TRUE(fsx::IsDir(target + "/inner"));
    } else {
        auto r = s->Persist(ConfigDir, "ntp", std::string("new"));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Text().starts_with("store: couldn't store object to file [path = " + folder +
                                                 "/ntp.json]: "))
            << r.error().Text();
        ::chmod(folder.c_str(), 0755);
        EXPECT_EQ(Get(folder + "/ntp.json"), "\"old\"\n");
    }
    auto raw = fsx::ReadDir(folder);
    for (auto& e : *raw) EXPECT_FALSE(e.name.ends_with(".tmp")) << e.name;
}

// A failed flush is logged and the file is still replaced.
TEST_F(StoreTest, FailedFlushIsLoggedAndTheWriteGoesOn) {
    Init();
    const std::string p = *s->Path(ConfigDir, "ntp");
    ASSERT_TRUE(s->Persist(ConfigDir, "ntp", std::string("old")));
    // Run in a child process for the same reason, here with the default Flush::Logged: one
    // warning, one "Object stored" and the new content. The expected error names the temporary
    // file, ".ntp.json." and more, since the flush comes before the rename.
    EXPECT_EXIT(
        {
            if (!fsx::testing::FailFlushes()) std::_Exit(2);
            logging::Capture logs;
            auto r = s->Persist(ConfigDir, "ntp", std::string("new"));
            const bool ok = r && Get(p) == "\"new\"\n" &&
                            logs.Count({"WARN", "Sync failed", "path=" + p, "err=\"sync " + fsx::Dir(p) + "/.ntp.json."}) == 1 &&
                            logs.Count({"DEBUG", "Object stored", "path=" + p}) == 1;
            if (!ok)
                for (const auto& l : logs.Lines()) fprintf(stderr, "%s\n", l.c_str());
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(StoreTest, ReadJSONErrors) {
    Init();
    const std::string root = *s->Root();
    // Four ways for a file to fail decoding: cut short, a string for a number, two documents, no
    // content.
    Put(root + "/config/bad.json", "{\"name\": ");
    Put(root + "/config/type.json", "{\"n\": \"seven\"}");
    Put(root + "/config/two.json", "{} {}");
    Put(root + "/config/empty.json", "");
    // A missing file fails in the read, before there is anything to decode, so its text carries no
    // type; it is also the one case that IsNotExist reports.
    struct {
        std::string name;
        std::string prefix;
        bool notExist;
    } cases[] = {
        {"missing", "store: couldn't retrieve object [path = " + root + "/config/missing.json]: ", true},
        {"bad", "store: couldn't retrieve object [path = " + root + "/config/bad.json, type = store.Rec]: ", false},
        {"type", "store: couldn't retrieve object [path = " + root + "/config/type.json, type = store.Rec]: ", false},
        {"two", "store: couldn't retrieve object [path = " + root + "/config/two.json, type = store.Rec]: ", false},
        {"empty", "store: couldn't retrieve object [path = " + root + "/config/empty.json, type = store.Rec]: ", false},
    };
    for (auto& c : cases) {
        Rec r;
        auto res = s->Retrieve(ConfigDir, c.name, r);
        ASSERT_FALSE(res) << c.name;
        EXPECT_TRUE(res.error().Text().starts_with(c.prefix)) << res.error().Text();
        EXPECT_EQ(IsNotExist(res.error()), c.notExist) << c.name;
    }
}

TEST_F(StoreTest, ListingsAndCounts) {
    Init();
    const std::string audit = *s->DirPath(AuditDataDir);
    Put(audit + "/b.json", "{}");
    Put(audit + "/A.JSON", "{}");
    Put(audit + "/c.txt", "x");
    // No leading dot here, and no ".tmp" on ".hidden" below: of these names ".b.json.123.tmp"
    // alone has both and is left out.
    Put(audit + "/d.tmp", "x");
    Put(audit + "/.b.json.123.tmp", "x");
    Put(audit + "/.hidden", "x");
    ASSERT_TRUE(fsx::MkdirAll(audit + "/folder.json"));

    auto files = s->Files(AuditDataDir);
    ASSERT_TRUE(files);
    // The order is by byte value: '.' is 46, 'A' 65, 'b' 98. Index 2 below is therefore b.json.
    EXPECT_EQ(Names(*files), (std::vector<std::string>{".hidden", "A.JSON", "b.json", "c.txt", "d.tmp", "folder.json/"}));
    EXPECT_EQ((*files)[2].Path, audit + "/b.json");
    struct stat st {};
    ASSERT_EQ(::stat((audit + "/b.json").c_str(), &st), 0);
    EXPECT_EQ((*files)[2].ModTime, st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1000000);
    EXPECT_EQ((*files)[2].Size, 2);  // from the same look at the file
    EXPECT_EQ((*files)[3].Size, 1);

    // The suffix check ignores case here, unlike fileName; folder.json drops out as a folder.
    EXPECT_EQ(Names(*s->JSONFiles(AuditDataDir)), (std::vector<std::string>{"A.JSON", "b.json"}));
    EXPECT_EQ(*s->Count(AuditDataDir), 6u);
    EXPECT_EQ(*s->Count(PendingDir), 0u);

    auto missing = ListDir(audit + "/nothing-here");
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->empty());
    auto notDir = ListDir(audit + "/c.txt");
    EXPECT_FALSE(notDir);
}

TEST_F(StoreTest, UIDDirsListsFoldersOnly) {
    Put(data + "/serial.json", "\"X\"");
    Put(data + "/last-response.json", "{}");
    ASSERT_TRUE(fsx::MkdirAll(data + "/B2"));
    ASSERT_TRUE(fsx::MkdirAll(data + "/A1"));
    // A folder counts with or without a card's tree, but only by its top name: request does not
    // appear.
    ASSERT_TRUE(fsx::MkdirAll(data + "/agent/request"));
    EXPECT_EQ(s->UIDDirs(), (std::vector<std::string>{"A1", "B2", "agent"}));
    EXPECT_TRUE(New(dir / "fresh")->UIDDirs().empty());
}

TEST_F(StoreTest, RemoveMoveCopy) {
    Init();
    ASSERT_TRUE(s->Persist(AuditDataDir, "inv1", Rec{"one", 1}));
    ASSERT_TRUE(s->Persist(ApprovedDir, "inv1", Rec{"old", 0}));

    // Move replaces an existing target.
    ASSERT_TRUE(s->Move(AuditDataDir, "inv1", ApprovedDir, "inv1.json"));
    EXPECT_EQ(s->Exists(AuditDataDir, "inv1"), Result<bool>(false));
    Rec r;
    ASSERT_TRUE(s->Retrieve(ApprovedDir, "inv1", r));
    EXPECT_EQ(r.name, "one");

    auto mv = s->Move(AuditDataDir, "gone", ApprovedDir, "gone");
    ASSERT_FALSE(mv);
    const std::string root = *s->Root();
    EXPECT_TRUE(mv.error().Text().starts_with("store: failed to move object [" + root + "/audit/data/gone.json -> " +
                                              root + "/audit/approved/gone.json]: "))
        << mv.error().Text();

    ASSERT_TRUE(s->Copy(ApprovedDir, "inv1", ReportDir, "inv1"));
    EXPECT_EQ(Get(root + "/report/inv1.json"), Get(root + "/audit/approved/inv1.json"));
    // A copy is written as a new file and so gets 0600.
    EXPECT_EQ(Mode(root + "/report/inv1.json"), 0600u);
    auto cp = s->Copy(PendingDir, "gone", ReportDir, "gone");
    ASSERT_FALSE(cp);
    EXPECT_TRUE(cp.error().Text().starts_with("store: failed to copy object [" + root + "/audit/pending/gone.json -> " +
                                              root + "/report/gone.json]: "))
        << cp.error().Text();
    EXPECT_TRUE(IsNotExist(cp.error()));

    EXPECT_EQ(s->Remove(ReportDir, "inv1"), Result<bool>(true));
    EXPECT_EQ(s->Remove(ReportDir, "inv1"), Result<bool>(false));
    EXPECT_EQ(RemoveFile(root + "/nothing.json"), Result<bool>(false));
    // A folder with content cannot be removed as an object.
    ASSERT_TRUE(s->Persist(ReportDir, "x", 1));
    auto rm = RemoveFile(root + "/report");
    ASSERT_FALSE(rm);
    EXPECT_TRUE(rm.error().Text().starts_with("store: couldn't delete object [path = " + root + "/report]: "))
        << rm.error().Text();
}

TEST_F(StoreTest, ConcurrentWritersLeaveOneWholeFile) {
    Init();
    const std::string p = *s->Path(ConfigDir, "shared");
    constexpr int kWriters = 8, kRounds = 50;
    std::atomic<int> failures{0}, torn{0};
    std::atomic<bool> done{false};
    // The reader checks that name is n long, so a file mixed from two writes shows either as a
    // decode failure or as a wrong length. A missing file is accepted, because the reader may come
    // before the first write.
    std::jthread reader([&] {
        while (!done) {
            Rec r;
            auto res = ReadJSON(p, r);
            if (res && r.name != std::string(static_cast<size_t>(r.n), 'x')) ++torn;
            if (!res && !IsNotExist(res.error())) ++torn;
        }
    });
    {
        // The end of this vector joins the writers, so done is set only when they have finished.
        std::vector<std::jthread> writers;
        for (int w = 1; w <= kWriters; ++w) {
            writers.emplace_back([&, w] {
                for (int i = 0; i < kRounds; ++i) {
                    // From 1000 for writer 1, round 0, to 8049 for writer 8, round 49; no two
                    // writes have the same length.
                    const int64_t n = w * 1000 + i;
                    if (!s->Persist(ConfigDir, "shared", Rec{std::string(static_cast<size_t>(n), 'x'), n})) ++failures;
                }
            });
        }
    }
    done = true;
    reader.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(Names(*s->Files(ConfigDir)), std::vector<std::string>{"shared.json"});
}

TEST_F(StoreTest, ConcurrentInitializeAndClear) {
    std::atomic<bool> done{false};
    std::jthread user([&] {
        while (!done) {
            // Path copies the root once under the lock, so a change of card in the middle gives
            // either a whole path or the refusal.
            auto p = s->Path(ConfigDir, "x");
            if (p) EXPECT_TRUE(p->ends_with("/config/x.json")) << *p;
            else EXPECT_EQ(p.error().Text(), "store: service not initialized");
        }
    });
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(s->Initialize(SubjectOf(i % 2 ? "C1" : "C2")));
        s->Clear();
    }
    // The thread is joined when user goes out of scope, before done, which was declared earlier.
    done = true;
}

TEST_F(StoreTest, LogLines) {
    Init();
    // Begun after Init, so that the lines of storing subject.json are not in the counts.
    logging::Capture logs;
    ASSERT_TRUE(s->Persist(ConfigDir, "a", 1));
    int v = 0;
    ASSERT_TRUE(s->Retrieve(ConfigDir, "a", v));
    ASSERT_TRUE(s->Move(ConfigDir, "a", ReportDir, "a"));
    ASSERT_TRUE(s->Remove(ReportDir, "a"));
    s->Clear();
    const std::string root = data + "/AB12CD34";
    EXPECT_EQ(logs.Count({"DEBUG", "Object stored", "path=" + root + "/config/a.json"}), 1u);
    EXPECT_EQ(logs.Count({"DEBUG", "Object retrieved", "path=" + root + "/config/a.json"}), 1u);
    EXPECT_EQ(logs.Count({"DEBUG", "Object moved", "from=" + root + "/config/a.json", "to=" + root + "/report/a.json"}),
              1u);
    EXPECT_EQ(logs.Count({"DEBUG", "Object removed", "path=" + root + "/report/a.json"}), 1u);
    EXPECT_EQ(logs.Count({"DEBUG", "Clear", "service=store"}), 1u);
}

TEST_F(StoreTest, OldResponsesArePurgedAfterADay) {
    EXPECT_EQ(HasResponses(*s), Result<bool>(false));  // no card root yet
    Init();
    auto dir = s->DirPath(PosResponseDir);
    ASSERT_TRUE(dir);
    EXPECT_EQ(HasResponses(*s), Result<bool>(false));
    struct Row {
        std::string name;
        std::chrono::hours age;
        bool kept;
    } rows[] = {{"old.json", std::chrono::hours(49), false}, {"day.json", std::chrono::hours(25), false},
                {"new.json", std::chrono::hours(1), true}};
    for (const auto& r : rows) {
        fs::path p = fs::path(*dir) / r.name;
        std::ofstream(p) << "{}";
        // The purge goes by the modification time, so setting it back makes a file old without
        // waiting.
        fs::last_write_time(p, fs::file_time_type::clock::now() - r.age);
    }
    EXPECT_EQ(HasResponses(*s), Result<bool>(true));
    ASSERT_TRUE(PurgeOldResponses(*s));
    for (const auto& r : rows) EXPECT_EQ(fs::exists(fs::path(*dir) / r.name), r.kept) << r.name;
}

}  // namespace
}  // namespace kvirn::esdc::store
