/*
 * Checks the invoice history against real files in a temporary data directory: which UIDs are
 * listed, paging, date ranges, lookup by number, and how the index keeps up with the folders.
 * Tests write invoices through Put, mostly past the store's own calls, and compare the service's
 * answers with counters worked out by hand or read from the folders. The later tests change,
 * replace or link folders under a live service, or start a second service over them, to show that
 * answers follow the files and not an outdated index.
 */
#include "esdc/history/history.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "lib/json/json.hpp"
#include "logging/capture.hpp"

namespace kvirn::esdc::history {
namespace {

namespace fs = std::filesystem;
using model::Instant;
using model::LocalDate;

class HistoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep runs at the same time out of each other's
        // folders.
        dir_ = fs::temp_directory_path() / ("history-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        store_ = store::New(dir_ / "data");
        // Made before any file exists, so the tests also cover an index that is first built after
        // their files are written.
        service_ = std::make_unique<Service>(store_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path Folder(const std::string& uid, store::Folder f) const { return dir_ / "data" / uid / f->Path(); }

    // Stores an invoice signed at t (Unix seconds) under name in the UID's folder.
    void Put(const std::string& uid, store::Folder f, const std::string& name, int64_t t, bool request = true) {
        model::AuditData d;
        // With request false the stored invoice lacks its request, which the service refuses as
        // incomplete.
        if (request) d.Request = model::InvoiceRequest{};
        d.Result = model::InvoiceResponse{};
        // The number repeats the file name, so a test can tell from the answer which file was
        // read.
        d.Result->InvoiceNumber = name;
        d.Result->SdcDateTime = Instant::FromUnix(t);
        fs::create_directories(Folder(uid, f));
        // Written straight to the path, so the store needs no initialized card. An existing file
        // of that name is replaced.
        ASSERT_TRUE(store::WriteJSON(Folder(uid, f) / (name + ".json"), d));
    }
    void PutRange(int from, int to) {
        // One hour apart and rising with the counter, since the search by date relies on days that
        // never decrease from one counter to the next.
        for (int i = from; i <= to; i++) Put("RX", store::AuditDataDir, "RX-RX-" + std::to_string(i), 1'790'000'000 + i * 3600);
    }

    static std::vector<std::string> Names(const Page& p) {
        std::vector<std::string> out;
        for (const auto& inv : p.Invoices) out.push_back(*inv.Result->InvoiceNumber);
        return out;
    }
    static std::vector<int> Counters(const Page& p) {
        std::vector<int> out;
        for (const auto& inv : p.Invoices) out.push_back(static_cast<int>(*CounterOf(*inv.Result->InvoiceNumber)));
        return out;
    }

    static std::string ReadAll(const fs::path& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Until a file written now carries a later time than the folder's last change.
    void LaterThan(const fs::path& folder) const {
        // Compares the folder's change time, which moves when entries come or go, with the probe's
        // modification time. File times advance in ticks, so files written close together can
        // carry equal ones; the loop rewrites the probe until its time is strictly later. The
        // probe lies outside the data directory and leaves the folders under test alone.
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        for (;;) {
            std::ofstream(dir_ / "probe") << "x";
            struct stat p {};
            ASSERT_EQ(::stat((dir_ / "probe").c_str(), &p), 0);
            if (p.st_mtim.tv_sec > st.st_ctim.tv_sec ||
                (p.st_mtim.tv_sec == st.st_ctim.tv_sec && p.st_mtim.tv_nsec > st.st_ctim.tv_nsec))
                return;
        }
    }

    fs::path dir_;
    std::shared_ptr<store::Store> store_;
    std::unique_ptr<Service> service_;
};

// The refusals cover the separate checks: no digits at all, nothing after the last dash, a letter
// between digits, zero, and a number too large for 64 bits.
TEST(CounterOf, Texts) {
    struct Case {
        std::string text;
        std::optional<int64_t> counter;
    } cases[] = {
        {"105", 105},         {"RX4F7Y5L-RX4F7Y5L-105", 105}, {"12/105ab", 105}, {"  A-B-105  ", 105},
        {"A-7/12", 12},       {"0", std::nullopt},            {"A-B-0", std::nullopt}, {"abc", std::nullopt},
        {"", std::nullopt},   {"105-", std::nullopt},         {"99999999999999999999", std::nullopt},
        {"1x2", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(CounterOf(c.text), c.counter) << c.text;
}

// Only AAAA and CCCC hold an invoice file, one in each kind of folder. BBBB has a folder named
// like an invoice and a file with an upper-case extension, DDDD is empty, and EEEE is no folder.
TEST_F(HistoryTest, UIDsWithStoredInvoices) {
    Put("AAAA", store::AuditDataDir, "AAAA-AAAA-1", 1'790'000'000);
    Put("CCCC", store::ApprovedDir, "CCCC-CCCC-1", 1'790'000'000);
    fs::create_directories(Folder("BBBB", store::AuditDataDir) / "x.json");  // a folder
    std::ofstream(Folder("BBBB", store::AuditDataDir) / "BBBB-BBBB-1.JSON") << "{}";
    fs::create_directories(Folder("DDDD", store::ApprovedDir));
    std::ofstream(dir_ / "data" / "EEEE") << "a file, not a UID folder";
    EXPECT_EQ(service_->UIDs(), (std::vector<std::string>{"AAAA", "CCCC"}));
}

// The first three rows walk through all 120 invoices: a page of 50 ends at 71, and 71 as the
// cursor starts the next page at 70. A size of 0, -3 or 500 counts as 50. Cursor 1 has nothing
// older, and a cursor past the newest changes nothing.
TEST_F(HistoryTest, PagesNewestFirst) {
    PutRange(1, 120);
    struct Case {
        int64_t cursor;
        int size;
        int newest, oldest;  // counters on the page
        int64_t next;
    } cases[] = {
        {0, 50, 120, 71, 71}, {71, 50, 70, 21, 21}, {21, 50, 20, 1, 0},
        {0, 0, 120, 71, 71},  {0, -3, 120, 71, 71}, {0, 500, 120, 71, 71},
        {0, 200, 120, 1, 0},  {1, 50, 0, 0, 0},     {1000, 10, 120, 111, 111},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "cursor " << c.cursor << " size " << c.size);
        auto page = service_->List("RX", std::nullopt, std::nullopt, c.cursor, c.size);
        ASSERT_TRUE(page) << page.error().Text();
        std::vector<int> want;
        // The test for i above 0 makes the row with newest 0 expect an empty page.
        for (int i = c.newest; i >= c.oldest && i > 0; i--) want.push_back(i);
        EXPECT_EQ(Counters(*page), want);
        EXPECT_EQ(page->Next, c.next);
    }
}

// Invoices 2 and 3 are two hours apart, on either side of local midnight but on the same UTC day.
// A search by UTC days would put 3 into March and fail the rows that start or end there.
TEST_F(HistoryTest, DateRangesInTheFiscalZone) {
    // Belgrade is two hours ahead of UTC from 29 March 2026.
    Put("RX", store::AuditDataDir, "RX-RX-1", 1'774'864'800);  // 2026-03-30T10:00Z
    Put("RX", store::AuditDataDir, "RX-RX-2", 1'774'992'600);  // 2026-03-31T21:30Z, 23:30 local
    Put("RX", store::AuditDataDir, "RX-RX-3", 1'774'999'800);  // 2026-03-31T23:30Z, 1 April local
    Put("RX", store::AuditDataDir, "RX-RX-4", 1'775'044'800);  // 2026-04-01T12:00Z
    Put("RX", store::AuditDataDir, "RX-RX-5", 1'775'116'800);  // 2026-04-02T08:00Z
    const auto d = [](int m, int day) { return std::optional<LocalDate>(LocalDate::Of(2026, m, day)); };
    const std::optional<LocalDate> none;
    struct Case {
        std::optional<LocalDate> first, last;
        int64_t cursor;
        int size;
        std::vector<int> counters;
        int64_t next;
    } cases[] = {
        {d(4, 1), d(4, 1), 0, 50, {4, 3}, 0},
        {d(3, 31), none, 0, 50, {5, 4, 3, 2}, 0},
        {none, d(3, 31), 0, 50, {2, 1}, 0},
        {d(4, 3), none, 0, 50, {}, 0},
        {none, d(3, 29), 0, 50, {}, 0},
        {d(4, 2), d(3, 30), 0, 50, {}, 0},
        {d(3, 31), d(4, 1), 0, 1, {4}, 4},
        {d(3, 31), d(4, 1), 4, 1, {3}, 3},
        {d(3, 31), d(4, 1), 3, 1, {2}, 0},
    };
    // The last three rows page through one range. From 31 March to 1 April lie 2, 3 and 4, so
    // cursors 4 and 3 lead on to 3 and 2. Next is 0 at invoice 2 although 1 is older, because 1
    // lies before the range. The row whose first day comes after its last expects an empty page
    // and no error.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.first ? c.first->String() : "-") << " "
                                          << (c.last ? c.last->String() : "-") << " cursor " << c.cursor);
        auto page = service_->List("RX", c.first, c.last, c.cursor, c.size);
        ASSERT_TRUE(page) << page.error().Text();
        EXPECT_EQ(Counters(*page), c.counters);
        EXPECT_EQ(page->Next, c.next);
    }
}

// Invoice 7 lies in both folders and has to appear once, as not audited, because audit/data is
// looked at first.
TEST_F(HistoryTest, AuditedFlagAndDuplicates) {
    Put("RX", store::AuditDataDir, "RX-RX-7", 1'790'000'000);
    Put("RX", store::ApprovedDir, "RX-RX-7", 1'790'000'000);
    Put("RX", store::ApprovedDir, "RX-RX-8", 1'790'000'100);
    // None of these three may be listed: a counter has to be above 0, a name has to end in a
    // number, and the extension has to be lower case.
    std::ofstream(Folder("RX", store::ApprovedDir) / "RX-RX-0.json") << "{}";
    std::ofstream(Folder("RX", store::ApprovedDir) / "notes.json") << "{}";
    std::ofstream(Folder("RX", store::ApprovedDir) / "RX-RX-9.JSON") << "{}";

    auto page = service_->List("RX", std::nullopt, std::nullopt, 0, 50);
    ASSERT_TRUE(page) << page.error().Text();
    ASSERT_EQ(Names(*page), (std::vector<std::string>{"RX-RX-8", "RX-RX-7"}));
    EXPECT_TRUE(page->Invoices[0].Audited);
    EXPECT_FALSE(page->Invoices[1].Audited);
    EXPECT_FALSE(service_->Find("RX", "7")->Audited);
    EXPECT_TRUE(service_->Find("RX", "8")->Audited);
    // CounterOf already refuses "0" and "notes". "9" is a proper number and has to be missing from
    // the index itself.
    for (std::string text : {"0", "notes", "9"}) EXPECT_TRUE(service_->Find("RX", text).error().Is(ErrInvoiceNotFound)) << text;
}

// A counter under several names: the one read is the plain name, else the first by name, and
// a name in audit/data before one in audit/approved.
TEST_F(HistoryTest, NamesOfOneCounter) {
    // read is the name whose file has to answer for counter 7, and audited the folder it came
    // from. Each file carries its own name as the invoice number, so the answer shows which one
    // was opened.
    struct Case {
        std::vector<std::string> data, approved;
        std::string read;
        bool audited;
    };
    // The third row has the plain name in approved, yet RX-RX-007 wins because its folder comes
    // first. In the fifth no plain name exists, and AB-7 sorts before RX-RX-0007.
    const Case cases[] = {
        {{"RX-RX-07", "RX-RX-7", "X-7"}, {}, "RX-RX-7", false},
        {{"X-7", "RX-RX-07"}, {}, "RX-RX-07", false},
        {{"RX-RX-007"}, {"RX-RX-7"}, "RX-RX-007", false},
        {{}, {"RX-RX-7", "AB-7"}, "RX-RX-7", true},
        {{}, {"RX-RX-0007", "AB-7"}, "AB-7", true},
        {{"7"}, {}, "7", false},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir_ / "data/RX");
        for (const auto& n : c.data) Put("RX", store::AuditDataDir, n, 1'790'000'000);
        for (const auto& n : c.approved) Put("RX", store::ApprovedDir, n, 1'790'000'000);
        // A service of its own for each case, so the name is chosen from the folders as this case
        // left them.
        Service fresh(store_);
        auto inv = fresh.Find("RX", "7");
        ASSERT_TRUE(inv) << c.read << ": " << inv.error().Text();
        EXPECT_EQ(*inv->Result->InvoiceNumber, c.read);
        EXPECT_EQ(inv->Audited, c.audited) << c.read;
        // List has to settle on the same file as Find and show the counter once.
        auto page = fresh.List("RX", std::nullopt, std::nullopt, 0, 50);
        ASSERT_TRUE(page) << page.error().Text();
        EXPECT_EQ(Names(*page), std::vector<std::string>{c.read});
    }
}

// Only the counter at the end of the text matters, so "ZZ-ZZ-105" finds RX-RX-105 under RX.
// Invoice 106 exists but belongs to OTHER, so RX must not find it. "..", an empty UID and the
// lower-case "rx" name no UID folder and get the ordinary not-found error.
TEST_F(HistoryTest, Find) {
    Put("RX", store::AuditDataDir, "RX-RX-105", 1'790'000'000);
    Put("RX", store::AuditDataDir, "RX-RX-9", 1'790'000'100);
    Put("OTHER", store::AuditDataDir, "OTHER-OTHER-106", 1'790'000'000);
    struct Case {
        std::string uid, text;
        bool found;
    } cases[] = {
        {"RX", "105", true},   {"RX", "ZZ-ZZ-105", true}, {"RX", "12/105ab", true}, {"RX", " 105 ", true},
        {"RX", "106", false},  {"RX", "0", false},        {"RX", "abc", false},     {"NOPE", "105", false},
        {"..", "105", false},  {"", "105", false},        {"rx", "105", false},
    };
    for (const auto& c : cases) {
        auto inv = service_->Find(c.uid, c.text);
        if (c.found) {
            ASSERT_TRUE(inv) << c.text << ": " << inv.error().Text();
            EXPECT_EQ(*inv->Result->InvoiceNumber, "RX-RX-105");
        } else {
            ASSERT_FALSE(inv) << c.uid << " " << c.text;
            EXPECT_EQ(inv.error().Text(), "history: invoice not found");
            EXPECT_TRUE(inv.error().Is(ErrInvoiceNotFound));
        }
    }
}

// Find asks for the file's size before reading it; declined, it reads nothing.
TEST_F(HistoryTest, FindAdmitsTheFileBeforeReadingIt) {
    Put("RX", store::AuditDataDir, "RX-RX-105", 1'790'000'000);
    const auto size = fs::file_size(Folder("RX", store::AuditDataDir) / "RX-RX-105.json");
    std::vector<uint64_t> asked;
    // The comma expression records the size and then admits the file. The list checked below shows
    // one question, with the exact size on disk.
    auto inv = service_->Find("RX", "105", [&](uint64_t bytes) { return asked.push_back(bytes), true; });
    ASSERT_TRUE(inv) << inv.error().Text();
    EXPECT_EQ(asked, std::vector<uint64_t>{size});
    // A refusal has its own error, so a caller can tell a declined invoice from a missing one.
    auto declined = service_->Find("RX", "105", [](uint64_t) { return false; });
    ASSERT_FALSE(declined);
    EXPECT_TRUE(declined.error().Is(ErrNotAdmitted));
}

TEST_F(HistoryTest, IncompleteAndUnreadableInvoices) {
    PutRange(1, 3);
    // Overwrites invoice 2 at its old time, so the order by day stays intact and only the missing
    // request is wrong.
    Put("RX", store::AuditDataDir, "RX-RX-2", 1'790'000'000 + 2 * 3600, /*request=*/false);
    std::ofstream(Folder("RX", store::AuditDataDir) / "RX-RX-3.json") << "{not json";

    auto missing = service_->Find("RX", "2");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Text(), "history: incomplete invoice RX-RX-2");
    auto broken = service_->Find("RX", "3");
    ASSERT_FALSE(broken);
    // A file that is there but can't be parsed has to fail as such and not pass for a missing
    // invoice.
    EXPECT_FALSE(broken.error().Is(ErrInvoiceNotFound));

    logging::Capture logs;
    auto page = service_->List("RX", std::nullopt, std::nullopt, 0, 50);
    ASSERT_TRUE(page) << page.error().Text();
    // A page without date bounds logs the two bad files and goes on, which leaves invoice 1.
    EXPECT_EQ(Counters(*page), std::vector<int>{1});
    EXPECT_EQ(logs.Count({"Couldn't read a stored invoice", "uid=RX", "invoice=RX-RX-2", "history: incomplete invoice"}), 1u);
    EXPECT_EQ(logs.Count({"Couldn't read a stored invoice", "invoice=RX-RX-3"}), 1u);

    // While the date bounds are searched, a bad file fails the whole list.
    auto bounded = service_->List("RX", LocalDate::Of(2020, 1, 1), std::nullopt, 0, 50);
    ASSERT_FALSE(bounded);
    EXPECT_EQ(bounded.error().Text(), "history: incomplete invoice RX-RX-2");
}

TEST_F(HistoryTest, UnlistableFolder) {
    Put("RX", store::ApprovedDir, "RX-RX-1", 1'790'000'000);
    fs::create_directories(Folder("RX", store::AuditDataDir).parent_path());
    fs::remove_all(Folder("RX", store::AuditDataDir));
    // A plain file where audit/data should be makes the listing fail, unlike a folder that is
    // merely missing.
    std::ofstream(Folder("RX", store::AuditDataDir)) << "not a folder";

    EXPECT_FALSE(service_->List("RX", std::nullopt, std::nullopt, 0, 50));
    auto found = service_->Find("RX", "1");
    ASSERT_FALSE(found);
    // With one folder unreadable the service can't know that an invoice is absent, so it has to
    // report the failure and not say "not found".
    EXPECT_FALSE(found.error().Is(ErrInvoiceNotFound));
    EXPECT_EQ(service_->UIDs(), std::vector<std::string>{"RX"});  // approved still counts

    // A missing folder is empty.
    fs::remove(Folder("RX", store::AuditDataDir));
    auto page = service_->List("RX", std::nullopt, std::nullopt, 0, 50);
    ASSERT_TRUE(page) << page.error().Text();
    EXPECT_EQ(Counters(*page), std::vector<int>{1});
}


// The index against the files: after each way a file can come or go (the store's own calls,
// another program, a folder replaced, a restart over files changed meanwhile), every answer
// is the one the folders give.
TEST_F(HistoryTest, IndexFollowsTheFiles) {
    // Persist, Move and Remove below work in the folder of the initialized card, so its serial
    // number has to be the UID the test asks for.
    model::Subject subject;
    subject.SerialNumber = "RX";
    ASSERT_TRUE(store_->Initialize(subject));
    // A folder keeps 8 changes until they are taken.
    service_ = std::make_unique<Service>(store_, watch::Watcher::New({.queueLimit = 8}));
    constexpr int64_t kDay0 = 1'790'000'000;
    // Invoice i is signed i days after kDay0, so the day of any counter can be worked out when
    // ranges are checked.
    auto data = [&](int i) {
        model::AuditData d;
        d.Request = model::InvoiceRequest{};
        d.Result = model::InvoiceResponse{};
        d.Result->InvoiceNumber = "RX-RX-" + std::to_string(i);
        d.Result->SdcDateTime = Instant::FromUnix(kDay0 + i * 86'400);
        return d;
    };
    auto name = [](int i) { return "RX-RX-" + std::to_string(i); };
    // For writing and removing files behind the store's back.
    auto path = [&](store::Folder f, int i) { return Folder("RX", f) / (name(i) + ".json"); };

    struct Step {
        std::string what;
        std::function<void()> act;
    } steps[] = {
        {"stored", [&] { for (int i = 1; i <= 8; i++) ASSERT_TRUE(store_->Persist(store::AuditDataDir, name(i), data(i))); }},
        {"approved", [&] { for (int i : {1, 2, 3}) ASSERT_TRUE(store_->Move(store::AuditDataDir, name(i), store::ApprovedDir, name(i))); }},
        {"removed", [&] { ASSERT_TRUE(store_->Remove(store::ApprovedDir, name(1))); }},
        {"written by another program", [&] {
             ASSERT_TRUE(store::WriteJSON(path(store::AuditDataDir, 9).string(), data(9)));
             // Written through a plain stream and not by the store's writer, as another program
             // might do it.
             std::ofstream(path(store::ApprovedDir, 12)) << json::Marshal(data(12));
         }},
        {"removed by another program", [&] { fs::remove(path(store::AuditDataDir, 5)); }},
        {"in both folders", [&] { fs::copy_file(path(store::ApprovedDir, 2), path(store::AuditDataDir, 2)); }},
        {"folder replaced", [&] {
             // The new folder has the same path but is a different one, so whatever followed the
             // old folder no longer sees changes here.
             fs::remove_all(Folder("RX", store::ApprovedDir));
             fs::create_directories(Folder("RX", store::ApprovedDir));
             // Invoice 12 is gone now, and 2 is left with its copy in audit/data. Invoice 4 lies
             // in both folders and has to stay not audited.
             for (int i : {3, 4, 20}) ASSERT_TRUE(store::WriteJSON(path(store::ApprovedDir, i).string(), data(i)));
         }},
        {"a burst beyond the queue", [&] {
             // Twenty files against a queue of 8: changes get lost, so the answers are right only
             // if the folder is listed again.
             for (int i = 30; i < 50; i++) ASSERT_TRUE(store::WriteJSON(path(store::ApprovedDir, i).string(), data(i)));
         }},
        // (A file the index knows and the copy lacks is found gone when read; one it does not
        // know only by the folder watched.)
        {"the card's folder replaced by a copy, then an invoice stored", [&] {
             fs::copy(dir_ / "data/RX", dir_ / "RX.new", fs::copy_options::recursive);
             fs::rename(dir_ / "data/RX", dir_ / "RX.old");
             fs::rename(dir_ / "RX.new", dir_ / "data/RX");
             // The store writes by path, so 51 lands in the new folder while the old one, now
             // RX.old, stays unchanged.
             ASSERT_TRUE(store_->Persist(store::AuditDataDir, name(51), data(51)));
         }},
        {"the audit folder replaced by a copy with another file", [&] {
             const fs::path audit = dir_ / "data/RX/audit";
             fs::copy(audit, dir_ / "audit.new", fs::copy_options::recursive);
             // Invoice 52 is put into the copy before the swap, so it never appears as a change
             // inside a folder already followed. What can be noticed is the exchange of the audit
             // folder above it.
             ASSERT_TRUE(store::WriteJSON((dir_ / "audit.new/data" / (name(52) + ".json")).string(), data(52)));
             fs::rename(audit, dir_ / "audit.old");
             fs::rename(dir_ / "audit.new", audit);
         }},
        {"the newest rewritten in place, a day later", [&] {
             // The name stays and the day moves from 52 to 60, so a day remembered in the index is
             // out of date. Asking from day 60 on has to find the invoice all the same.
             auto later = data(52);
             later.Result->SdcDateTime = Instant::FromUnix(kDay0 + 60 * 86'400);
             std::ofstream(path(store::AuditDataDir, 52), std::ios::trunc) << json::Marshal(later);
             auto from = service_->List("RX", model::DateOf(Instant::FromUnix(kDay0 + 60 * 86'400)), std::nullopt, 0, 200);
             ASSERT_TRUE(from) << from.error().Text();
             EXPECT_EQ(Counters(*from), std::vector<int>{52});
         }},
        {"restarted over changed files", [&] {
             // The old service is ended first, so the next two changes happen while nobody follows
             // the folders.
             service_.reset();
             fs::remove(path(store::AuditDataDir, 6));
             ASSERT_TRUE(store::WriteJSON(path(store::AuditDataDir, 21).string(), data(21)));
             service_ = std::make_unique<Service>(store_);
         }},
    };

    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        // What the folders hold: counter -> audited (a file in audit/data wins).
        std::map<int, bool> want;
        // audit/data comes second so that its false overwrites the true of a counter lying in both
        // folders.
        for (auto [f, audited] : {std::pair{store::ApprovedDir, true}, std::pair{store::AuditDataDir, false}})
            for (const auto& e : fs::directory_iterator(Folder("RX", f))) want[*CounterOf(e.path().stem().string())] = audited;

        auto page = service_->List("RX", std::nullopt, std::nullopt, 0, 200);
        ASSERT_TRUE(page) << page.error().Text();
        // The map is sorted by counter, and walking it backwards gives the newest-first order of a
        // page.
        std::vector<std::pair<int, bool>> got, wanted(want.rbegin(), want.rend());
        for (const auto& inv : page->Invoices) got.emplace_back(*CounterOf(*inv.Result->InvoiceNumber), inv.Audited);
        EXPECT_EQ(got, wanted);

        // From the day of the third newest on: the three newest.
        auto third = std::next(want.rbegin(), 2)->first;
        // Three steps from the end by counter are also the three latest days, even after 52 moved
        // to day 60. After that step the newest are 52, 51 and 49, and day 49 onwards holds just
        // these.
        auto ranged = service_->List("RX", model::DateOf(Instant::FromUnix(kDay0 + third * 86'400)), std::nullopt, 0, 200);
        ASSERT_TRUE(ranged) << ranged.error().Text();
        EXPECT_EQ(ranged->Invoices.size(), 3u);

        // Up to 22, to cover counters that were removed, moved, replaced or never stored as well
        // as those present.
        for (int i = 1; i <= 22; i++) {
            auto found = service_->Find("RX", std::to_string(i));
            auto it = want.find(i);
            if (it == want.end()) {
                ASSERT_FALSE(found) << i;
                EXPECT_TRUE(found.error().Is(ErrInvoiceNotFound)) << found.error().Text();
            } else {
                ASSERT_TRUE(found) << i << ": " << found.error().Text();
                EXPECT_EQ(found->Audited, it->second) << i;
            }
        }
        EXPECT_EQ(service_->UIDs(), std::vector<std::string>{"RX"});
    }
}

// Two card folders that are one folder (a link): each follows the files, and neither ends the
// other's watch.
TEST_F(HistoryTest, TwoCardFoldersOfOneFolder) {
    // The link RY shows the same files under a second UID, which the index treats as a card of its
    // own.
    PutRange(1, 3);
    fs::create_directory_symlink(dir_ / "data/RX", dir_ / "data/RY");
    auto newest = [&](const std::string& uid) {
        auto page = service_->List(uid, std::nullopt, std::nullopt, 0, 10);
        EXPECT_TRUE(page) << page.error().Text();
        // An empty list on failure, so the comparison in the caller fails without touching a
        // missing page.
        return page ? Counters(*page) : std::vector<int>{};
    };
    EXPECT_EQ(newest("RX"), (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(newest("RY"), (std::vector<int>{3, 2, 1}));
    // Written through RX, yet both UIDs have to show it.
    PutRange(4, 4);
    EXPECT_EQ(newest("RX"), (std::vector<int>{4, 3, 2, 1}));
    EXPECT_EQ(newest("RY"), (std::vector<int>{4, 3, 2, 1}));
    // Removes the link and leaves the folder it points to. The failed list that follows lets the
    // service notice that RY is gone before the next invoice is written.
    fs::remove(dir_ / "data/RY");
    EXPECT_FALSE(service_->List("RY", std::nullopt, std::nullopt, 0, 10));
    // Fails if giving up RY also stopped the following of RX, since both stand for one folder.
    PutRange(5, 5);
    EXPECT_EQ(newest("RX"), (std::vector<int>{5, 4, 3, 2, 1}));
}

// Built in the background at start, the index answers the same as one built on first use.
TEST_F(HistoryTest, WarmedIndex) {
    PutRange(1, 30);
    auto warmed = std::make_unique<Service>(store_);
    warmed->Warm();
    // Asked without waiting for the background work, so the answer has to be right whether it
    // comes before, during or after the warming.
    auto a = warmed->List("RX", std::nullopt, std::nullopt, 0, 10);
    auto b = service_->List("RX", std::nullopt, std::nullopt, 0, 10);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(Counters(*a), Counters(*b));
    // Thirty invoices at ten a page: 30 down to 21, with 21 as the cursor to go on.
    EXPECT_EQ(a->Next, 21);
}

// A stop keeps the index, and a start takes a card's back only while its folders are as the
// stop left them; otherwise they are listed. Which one answers shows in an entry taken out of
// the kept index.
TEST_F(HistoryTest, AKeptIndexIsTakenBackOnlyWhileItsFoldersAreAsTheStopLeftThem) {
    const fs::path kept = dir_ / "data/invoice-index.json";
    // Ends with the same names and contents in a different folder, so comparing file names alone
    // would not notice the change.
    auto putBack = [&] {
        fs::copy(Folder("RX", store::AuditDataDir), dir_ / "copy", fs::copy_options::recursive);
        fs::remove_all(Folder("RX", store::AuditDataDir));
        fs::rename(dir_ / "copy", Folder("RX", store::AuditDataDir));
    };
    auto otherVersion = [&] {
        std::string text = ReadAll(kept);
        // Puts in exactly the 12 characters it takes out, so the rest of the file keeps its place.
        text.replace(text.find("\"version\""), 12, "\"version\": 9");
        std::ofstream(kept, std::ios::trunc) << text;
    };
    struct Case {
        const char* name;
        std::function<void()> meanwhile;
        // A leading 4 means the kept index answered, since 5 was taken out of it while its file is
        // still on disk. A 5 in the list means the folders were listed again.
        std::vector<int> newest;
    } cases[] = {
        {"nothing changed", [] {}, {4, 3, 2, 1}},
        {"an invoice stored", [&] { PutRange(9, 9); }, {9, 5, 4, 3, 2, 1}},
        {"a folder put back from a copy", putBack, {5, 4, 3, 2, 1}},
        {"kept by another version", otherVersion, {5, 4, 3, 2, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_ / "data/RX");
        // Without this a case could start from the index the one before it left behind.
        fs::remove(kept);
        PutRange(1, 5);
        // Both folders have to exist, since LaterThan takes the file times of each.
        fs::create_directories(Folder("RX", store::ApprovedDir));
        {
            Service first(store_);
            // Builds the index, so that there is something to keep when first goes out of scope
            // and its destructor runs.
            ASSERT_TRUE(first.List("RX", std::nullopt, std::nullopt, 0, 10));
            // Kept in a later tick of the file times than the folders' last change, as a stop
            // after the last invoice is.
            for (auto f : {store::AuditDataDir, store::ApprovedDir}) LaterThan(Folder("RX", f));
        }
        ASSERT_TRUE(fs::exists(kept));
        // Counter 5 taken out of the kept runs: it answers only from the listed folders.
        std::string text = ReadAll(kept);
        const size_t runs = text.find('[', text.find("\"runs\""));
        // Replaces everything from the opening bracket to the closing one, which the + 1 takes
        // along. A file laid out with brackets inside the runs would be cut too early.
        text.replace(runs, text.find(']', runs) + 1 - runs, "[1, 4, 1, -2147483648]");
        // The index file lies beside the UID folders and not in them, so this edit leaves the
        // times of the invoice folders as the stop left them.
        std::ofstream(kept, std::ios::trunc) << text;
        // Runs between the stop and the next start, when no service is there to see the change.
        c.meanwhile();
        Service next(store_);
        auto page = next.List("RX", std::nullopt, std::nullopt, 0, 10);
        ASSERT_TRUE(page) << page.error().Text();
        EXPECT_EQ(Counters(*page), c.newest);
    }
}

}  // namespace
}  // namespace kvirn::esdc::history
