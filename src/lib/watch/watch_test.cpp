/*
 * Runs Watcher and Folder against real folders and the real inotify of the machine. Each test arms
 * a folder, changes the disk and compares what Changes returns: a list, possibly empty, or nothing
 * when the folder must be read again. Most of the watchers have no background thread, so events
 * wait in the kernel until Changes or Arm drains them, which makes queue limits and overflows
 * repeatable.
 */
#include "lib/watch/watch.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

namespace kvirn::watch {
namespace {

namespace fs = std::filesystem;
using Kind = Change::Kind;

// The path helpers are public because the case table's functions reach them through a WatchTest
// reference.
class WatchTest : public ::testing::Test {
public:
    void SetUp() override {
        // The process id and test name keep runs side by side apart. The old tree is removed first
        // because the case table calls SetUp again for each case.
        t_ = fs::temp_directory_path() /
             ("watch-" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(t_);
        fs::create_directories(Dir());
        Write(Dir() / "a.json", "{\"amount\": 1000}");
        Write(Dir() / "b.json", "{}");
    }
    void TearDown() override { fs::remove_all(t_); }

    fs::path Top() const { return t_ / "data"; }
    fs::path Card() const { return Top() / "RX"; }
    fs::path Dir() const { return Card() / "report"; }
    static void Write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
    // p replaced by a copy, as cp -a and mv do it.
    static void Replace(const fs::path& p) {
        // The copy gets new inodes while the text stays the same, so only the identities can tell
        // it from the original. The original lives on as ".old", still carrying any watch set on
        // it.
        fs::copy(p, p.string() + ".new", fs::copy_options::recursive);
        fs::rename(p, p.string() + ".old");
        fs::rename(p.string() + ".new", p);
    }
    // The changes with repeats in a row folded: how often a write is told depends on how the
    // kernel merged its events.
    static std::optional<std::vector<Change>> Folded(std::optional<std::vector<Change>> c) {
        // Creating, writing and closing c.json may queue Written three times in a row; one is
        // left. Equal changes with another between them are both kept.
        if (c) c->erase(std::unique(c->begin(), c->end()), c->end());
        return c;
    }

    fs::path t_;
};

TEST_F(WatchTest, ChangesAreToldWhileThePathNamesTheWatchedFolder) {
    using Changes = std::optional<std::vector<Change>>;
    struct Case {
        std::string name;
        std::function<void(WatchTest&)> act;
        Changes want;      // none: the folder must be read again
        bool rearms = true;  // Arm watches the folder at the path again
    } cases[] = {
        {"a file written", [](WatchTest& t) { Write(t.Dir() / "c.json", "{}"); }, std::vector<Change>{{Kind::Written, "c.json"}}},
        {"a copy cut shorter", [](WatchTest& t) { fs::resize_file(t.Dir() / "a.json", 3); }, std::vector<Change>{{Kind::Written, "a.json"}}},
        {"a copy rewritten in place",
         [](WatchTest& t) { Write(t.Dir() / "a.json", "{\"amount\": 9}"); },
         std::vector<Change>{{Kind::Written, "a.json"}}},
        {"an atomic replacement, its temporary file left out",
         [](WatchTest& t) {
             // The events of the temporary name are dropped, including its IN_MOVED_FROM, so only
             // the arrival under the final name is told.
             Write(t.Dir() / ".a.json.123.tmp", "{}");
             fs::rename(t.Dir() / ".a.json.123.tmp", t.Dir() / "a.json");
         },
         std::vector<Change>{{Kind::MovedIn, "a.json"}}},
        {"removed and renamed away",
         [](WatchTest& t) {
             fs::remove(t.Dir() / "a.json");
             // A move out of the folder is seen only as IN_MOVED_FROM here, since the card's
             // folder has no watch; it is told just like a removal.
             fs::rename(t.Dir() / "b.json", t.Card() / "b.json");
         },
         std::vector<Change>{{Kind::Gone, "a.json"}, {Kind::Gone, "b.json"}}},
        {"a sub-folder made and removed",
         [](WatchTest& t) {
             // Folder events are skipped, so the answer is an empty list, which unlike no list
             // means that nothing of interest changed.
             fs::create_directory(t.Dir() / "closed");
             fs::remove(t.Dir() / "closed");
         },
         std::vector<Change>{}},
        {"the card's folder renamed away and back",
         [](WatchTest& t) {
             // The watched folder itself is not renamed, and the identities are compared only when
             // Changes runs, by which time the path leads to the same inodes again.
             fs::rename(t.Card(), t.Top() / "RX.x");
             fs::rename(t.Top() / "RX.x", t.Card());
         },
         std::vector<Change>{}},
        {"the folder renamed aside, a new one in its place",
         [](WatchTest& t) {
             fs::rename(t.Dir(), t.Card() / "report.old");
             fs::create_directory(t.Dir());
         },
         std::nullopt},
        {"the folder replaced by a copy", [](WatchTest& t) { Replace(t.Dir()); }, std::nullopt},
        {"the card's folder replaced by a copy", [](WatchTest& t) { Replace(t.Card()); }, std::nullopt},
        {"the top folder replaced by a copy", [](WatchTest& t) { Replace(t.Top()); }, std::nullopt},
        {"the folder removed", [](WatchTest& t) { fs::remove_all(t.Dir()); }, std::nullopt, false},
        {"more changes than the queue keeps",
         [](WatchTest& t) {
             // Each empty file is at least made and closed, so five files bring about ten changes
             // against a limit of 4.
             for (int i = 0; i < 5; i++) Write(t.Dir() / (std::to_string(i) + ".json"), "");
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // The limit of 4 still has room for one written file, whose making, writing and closing
        // give up to three changes.
        auto w = Watcher::New({.queueLimit = 4, .background = false});
        ASSERT_TRUE(w->Available());
        auto f = w->Watch(Top().string(), Dir().string());
        ASSERT_TRUE(f->Arm());
        c.act(*this);
        EXPECT_EQ(Folded(f->Changes()), c.want);
        if (!c.want) {
            EXPECT_EQ(f->Changes(), std::nullopt) << "until armed again";
        }
        ASSERT_EQ(f->Arm(), c.rearms);
        // Where the folder was removed this write quietly fails, and Changes must go on returning
        // nothing.
        Write(Dir() / "z.json", "{}");
        EXPECT_EQ(Folded(f->Changes()), c.rearms ? Changes(std::vector<Change>{{Kind::Written, "z.json"}}) : std::nullopt);
    }
}

// More events than the kernel keeps for a descriptor nobody drains.
TEST_F(WatchTest, AnOverflowOfTheKernelsQueueIsTold) {
    std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
    long queued = 0;
    // A larger limit would take too many files to fill, so the test is skipped then.
    if (!(limit >> queued) || queued <= 0 || queued > 100'000) GTEST_SKIP() << "inotify queue of " << queued << " events";
    // The folder's own limit is set far above the kernel's, so that only the kernel's overflow can
    // lose changes.
    auto w = Watcher::New({.queueLimit = 1'000'000, .background = false});
    auto f = w->Watch(Top().string(), Dir().string());
    auto other = w->Watch(Top().string(), Card().string());
    ASSERT_TRUE(f->Arm());
    // Nothing happens directly in this folder, yet it must be lost as well, because the overflow
    // event does not say whose events were dropped.
    ASSERT_TRUE(other->Arm());
    // Each file made and closed: two events.
    for (long i = 0; i <= queued / 2; i++) std::ofstream(Dir() / ("burst-" + std::to_string(i) + ".json"));
    EXPECT_EQ(f->Changes(), std::nullopt);
    EXPECT_EQ(other->Changes(), std::nullopt) << "every folder of the descriptor lost its events";
    ASSERT_TRUE(f->Arm());
    fs::remove(Dir() / "burst-0.json");
    EXPECT_EQ(f->Changes(), (std::vector<Change>{{Kind::Gone, "burst-0.json"}}));
}

// Two card folders that are one folder (a link): each is told, and neither's end ends the
// other's watch.
TEST_F(WatchTest, TwoPathsOfOneFolderAreBothTold) {
    // The link leads to the same inode, so both folders get one watch number and share an entry in
    // the watcher.
    fs::create_directory_symlink(Card(), Top() / "RY");
    for (bool background : {false, true}) {
        SCOPED_TRACE(background ? "drained by its thread" : "drained by the callers");
        auto w = Watcher::New({.queueLimit = 64, .background = background});
        auto rx = w->Watch(Top().string(), Dir().string());
        auto ry = w->Watch(Top().string(), (Top() / "RY" / "report").string());
        ASSERT_TRUE(rx->Arm());
        ASSERT_TRUE(ry->Arm());
        Write(Dir() / "c.json", "{}");
        const std::vector<Change> c = {{Kind::Written, "c.json"}};
        EXPECT_EQ(Folded(rx->Changes()), c);
        EXPECT_EQ(Folded(ry->Changes()), c);

        // Only rx leaves the shared entry; the kernel's watch must stay for ry. The second half
        // tries the same with the roles swapped.
        rx.reset();
        fs::remove(Dir() / "c.json");
        EXPECT_EQ(ry->Changes(), (std::vector<Change>{{Kind::Gone, "c.json"}}));

        rx = w->Watch(Top().string(), Dir().string());
        ASSERT_TRUE(rx->Arm());
        ry.reset();
        fs::remove(Dir() / "a.json");
        EXPECT_EQ(rx->Changes(), (std::vector<Change>{{Kind::Gone, "a.json"}}));
        // The second pass runs on the same tree without a new SetUp, so a.json has to be there
        // again to be removed.
        Write(Dir() / "a.json", "{}");
    }
}

}  // namespace
}  // namespace kvirn::watch
