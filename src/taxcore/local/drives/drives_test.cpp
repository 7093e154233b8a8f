/*
 * Exercises the drive layer: parsing the mount table, listing removable drives, reading and
 * writing below a drive's root, the write probe and the watch loop. Listing is pointed at a mount
 * table, a sysfs tree and a label folder built under a temporary directory, so the result does not
 * depend on the drives of the machine. The file tests use a plain folder as the drive and put
 * symbolic links and a FIFO into it. The watch test feeds a scripted series of drive lists to a
 * loop in a second thread and compares the recorded callbacks after that thread has ended.
 */
#include "taxcore/local/drives/drives.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "lib/fsx/fsx.hpp"

namespace fs = std::filesystem;
using namespace kvirn::taxcore::local::drives;

namespace {

struct TempDir {
    std::string path;
    // mkdtemp replaces the X characters in place, so it needs the writable buffer of t rather than
    // a constant string.
    TempDir() {
        std::string t = (fs::temp_directory_path() / "kvirn-drives-XXXXXX").string();
        path = ::mkdtemp(t.data());
    }
    ~TempDir() {
        // Passing an error_code keeps remove_all from throwing on a filesystem error, which inside
        // a destructor would end the process.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

void write(const std::string& path, std::string_view data) {
    fs::create_directories(fs::path(path).parent_path());
    // A failing ASSERT returns from this helper alone; the calling test goes on and fails at its
    // later checks.
    ASSERT_TRUE(kvirn::fsx::WriteFileAtomic(path, data));
}

}  // namespace

TEST(MountInfo, ParsesFieldsAndEscapes) {
    // A count of 0 means the line must yield no entry, and the remaining fields are then not
    // compared. The doubled backslashes put literal octal escapes into the line: \040 is 32, a
    // space, and \134 is 92, a backslash.
    struct Case {
        std::string line;
        size_t count;
        std::string point, fstype, source, majmin;
    } cases[] = {
        {"36 35 8:17 / /media/usb rw,nosuid shared:1 - vfat /dev/sdb1 rw,fmask=0022", 1, "/media/usb", "vfat",
         "/dev/sdb1", "8:17"},
        {"36 35 8:17 / /media/my\\040stick rw - vfat /dev/sdb1 rw", 1, "/media/my stick", "vfat", "/dev/sdb1", "8:17"},
        {"37 35 0:45 / /mnt/f rw,nosuid master:3 propagate_from:2 - fuse.fusefat /tmp/a\\134b.img rw", 1, "/mnt/f",
         "fuse.fusefat", "/tmp/a\\b.img", "0:45"},
        {"garbage line", 0, "", "", "", ""},
        {"1 2 3:4 / /x rw vfat /dev/x rw", 0, "", "", "", ""},  // no separator
    };
    for (const auto& c : cases) {
        auto m = ParseMountInfo(c.line + "\n");
        // Fatal on a mismatch, because m[0] below would be out of range for an empty result.
        ASSERT_EQ(m.size(), c.count) << c.line;
        if (!c.count) continue;
        EXPECT_EQ(m[0].Point, c.point);
        EXPECT_EQ(m[0].FSType, c.fstype);
        EXPECT_EQ(m[0].Source, c.source);
        EXPECT_EQ(m[0].MajorMinor, c.majmin);
    }
}

// A prepared sysfs and by-label tree: a USB stick partition (flag on its disk), a removable
// disk without partitions, a fixed disk, and a mount whose point is gone.
TEST(List, RemovableDrivesFromPreparedTree) {
    TempDir t;
    std::string sys = t.path + "/sys", byLabel = t.path + "/by-label";
    std::string usb = t.path + "/mnt/usb", card = t.path + "/mnt/card", root = t.path + "/mnt/root";
    for (auto& p : {usb, card, root}) fs::create_directories(p);
    // sdb: removable disk, partition sdb1 mounted.
    write(sys + "/devices/pci0/usb1/1-1/block/sdb/removable", "1\n");
    // The partition has no removable flag of its own. For 8:17 the flag has to come from the
    // parent folder sdb, which holds "1".
    write(sys + "/devices/pci0/usb1/1-1/block/sdb/sdb1/partition", "1\n");
    // mmcblk0: removable flag on the device itself.
    write(sys + "/devices/mmc/block/mmcblk0/removable", "1\n");
    // sda: fixed.
    write(sys + "/devices/pci0/ata1/block/sda/removable", "0\n");
    write(sys + "/devices/pci0/ata1/block/sda/sda1/partition", "1\n");
    fs::create_directories(sys + "/dev/block");
    // The target is relative to the link's folder, sys/dev/block, so ../../ leads back to sys. The
    // link's name is the major:minor pair that the mount table gives for the device.
    fs::create_symlink("../../devices/pci0/usb1/1-1/block/sdb/sdb1", sys + "/dev/block/8:17");
    fs::create_symlink("../../devices/mmc/block/mmcblk0", sys + "/dev/block/179:0");
    fs::create_symlink("../../devices/pci0/ata1/block/sda/sda1", sys + "/dev/block/8:1");
    fs::create_directories(byLabel);
    // The label carries a literal \x20, hexadecimal for a space, and is expected back as "KVIRN
    // USB". The link's target sdb1 is not created in this tree; its name is what ties the label to
    // /dev/sdb1.
    fs::create_symlink("../../sdb1", byLabel + "/KVIRN\\x20USB");
    // Of the five mounts two may be listed: root is on a fixed disk, mnt/gone does not exist as a
    // folder, and 0:5 has no entry in the prepared sysfs.
    write(t.path + "/mountinfo",
          "20 1 8:1 / " + root + " rw - ext4 /dev/sda1 rw\n"
          "21 1 8:17 / " + usb + " rw,nosuid - vfat /dev/sdb1 rw\n"
          "22 1 179:0 / " + card + " rw - vfat /dev/mmcblk0 rw\n"
          "23 1 8:17 / " + t.path + "/mnt/gone rw - vfat /dev/sdb1 rw\n"
          "24 1 0:5 / /proc rw - proc proc rw\n");

    Roots roots{t.path + "/mountinfo", sys, byLabel};
    auto list = List(roots);
    ASSERT_EQ(list.size(), 2u);
    // The mount table names usb before card, yet card is expected first, so callers do not get the
    // order of the table.
    EXPECT_EQ(list[0].Root, card);
    EXPECT_EQ(list[0].Label, "");
    EXPECT_EQ(list[1].Root, usb);
    EXPECT_EQ(list[1].Device, "/dev/sdb1");
    EXPECT_EQ(list[1].Label, "KVIRN USB");
    // Free space is the one value not prepared here; it comes from the real filesystem below the
    // temporary directory.
    EXPECT_GT(list[1].Free, 0u);
    EXPECT_EQ(RemovableDrives(roots), (std::vector<std::string>{card, usb}));

    // An unreadable mount table gives an empty list, not a failure.
    EXPECT_TRUE(RemovableDrives(Roots{t.path + "/missing", sys, byLabel}).empty());
}

TEST(Files, NeverFollowSymbolicLinks) {
    TempDir t;
    std::string d = t.path + "/drive", outside = t.path + "/outside";
    fs::create_directories(d);
    fs::create_directories(outside);
    write(outside + "/secret", "data dir");
    fs::create_symlink(outside, d + "/linkdir");
    fs::create_symlink(outside + "/secret", d + "/link.commands");

    // Reads.
    auto r = ReadFile(d, "link.commands");
    // Fatal, because r.error() may be used only when the read has failed.
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("is a symbolic link"), std::string::npos) << r.error().Text();
    EXPECT_FALSE(ReadFile(d, "linkdir/secret"));
    EXPECT_TRUE(IsFile(d, "link.commands"));  // present, so its read fails visibly
    EXPECT_TRUE(IsFile(d, "linkdir"));  // a link, not a folder
    EXPECT_FALSE(IsFile(d, "linkdir/secret"));

    // Writes: a link in the file's place or on the way is refused, the target is untouched.
    auto w = WriteFile(d, "link.commands", "x");
    ASSERT_FALSE(w);
    EXPECT_NE(w.error().Text().find("is a symbolic link"), std::string::npos) << w.error().Text();
    EXPECT_FALSE(WriteFile(d, "linkdir/new", "x"));
    EXPECT_FALSE(MkdirAll(d, "linkdir/sub"));
    // Names that climb out of the drive with ".." are refused as well, without a link being
    // involved.
    EXPECT_FALSE(WriteFile(d, "../escape", "x"));
    EXPECT_EQ(*kvirn::fsx::ReadFile(outside + "/secret"), "data dir");
    EXPECT_FALSE(fs::exists(outside + "/new"));
    EXPECT_FALSE(fs::exists(outside + "/sub"));

    // The ordinary way.
    ASSERT_TRUE(MkdirAll(d, "A/B"));
    ASSERT_TRUE(WriteFile(d, "A/B/f.json", "one"));
    ASSERT_TRUE(WriteFile(d, "A/B/f.json", "two"));
    EXPECT_EQ(*ReadFile(d, "A/B/f.json"), "two");
    // The second write replaced the first, and one directory entry shows that no temporary file
    // stayed behind on the drive.
    EXPECT_EQ(std::distance(fs::directory_iterator(d + "/A/B"), fs::directory_iterator{}), 1);
}

// The limit is inclusive: 1025 bytes fail with a limit of 1024 and pass with a limit of 1025.
TEST(Files, ReadsAreCapped) {
    TempDir t;
    write(t.path + "/big", std::string(1025, 'x'));
    auto r = ReadFile(t.path, "big", 1024);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("file too large"), std::string::npos);
    EXPECT_TRUE(ReadFile(t.path, "big", 1025));
    // A FIFO is no file to read: the call neither blocks nor succeeds.
    ASSERT_EQ(::mkfifo((t.path + "/fifo").c_str(), 0600), 0);
    // Opening a FIFO for reading normally waits for a writer, and there is none here, so a plain
    // open would hang the test.
    EXPECT_FALSE(ReadFile(t.path, "fifo"));
}

TEST(Writable, CreatesAndRemovesItsProbe) {
    TempDir t;
    EXPECT_TRUE(Writable(t.path));
    // The probe must leave nothing on the user's drive, so the folder has to be empty again after
    // the check.
    EXPECT_TRUE(fs::is_empty(t.path));
    EXPECT_FALSE(Writable(t.path + "/missing"));
}

// Present at the start: never; attached: once, at the first tick that lists it, when writable;
// detached and attached again: once more; attached while not writable: not until re-attached.
TEST(Watch, TriggersOncePerWritableAttachment) {
    TempDir t;
    std::string a = t.path + "/a", b = t.path + "/b", nowrite = t.path + "/missing";
    fs::create_directories(a);
    fs::create_directories(b);
    // Traced by entry: a is there from the start and gets no call; b appears in the third, leaves
    // in the fifth and returns in the sixth, which makes two calls. The path nowrite appears in
    // the sixth but does not exist, so it gets none, although it stays listed.
    std::vector<std::vector<std::string>> script = {
        {a}, {a}, {a, b}, {a, b}, {a}, {a, b, nowrite}, {a, b, nowrite}, {a, b, nowrite}};
    // Guards tick and calls, which the watch thread changes and the test thread reads at the end.
    std::mutex mu;
    size_t tick = 0;
    std::vector<std::string> calls;
    std::atomic<bool> done = false;
    std::stop_source stop;
    std::jthread th([&] {
        Watch(stop.get_token(), std::chrono::milliseconds(5),
              [&] {
                  std::lock_guard l(mu);
                  // Ticks after the end of the script repeat its last entry, so they bring no new
                  // attachment.
                  auto v = script[std::min(tick, script.size() - 1)];
                  // Set when the eighth and last entry is handed out, two ticks after the last
                  // attachment in the sixth.
                  if (++tick >= script.size()) done = true;
                  return v;
              },
              [&](const std::string& root) {
                  std::lock_guard l(mu);
                  calls.push_back(root);
              });
    });
    // Bounds the wait below, so a watch loop that stops ticking leads to the failed check of done.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Watch listens to this stop source and not to the jthread's own token, so the stop must be
    // requested here before the join.
    stop.request_stop();
    th.join();
    ASSERT_TRUE(done);
    std::lock_guard l(mu);
    EXPECT_EQ(calls, (std::vector<std::string>{b, b}));
}
