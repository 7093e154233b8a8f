/*
 * Exercises saving settings against real files in temporary folders. Most tests write a text, load
 * it, call Update with a change, and then compare the file byte for byte, the published snapshot,
 * and often a fresh load of the same file. Other cases cover failed saves, file modes, overrides,
 * run-time changes and parallel saves. The last test checks diff and scalarText directly, without
 * a file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "config/config.hpp"
#include "config/editor.hpp"
#include "config/testing/temp_dir.hpp"
#include "lib/fsx/testing/failing_calls.hpp"
#include "logging/capture.hpp"

namespace kvirn::config {
namespace {

using testing::TempDir;

// Uses EXPECT because ASSERT cannot return from a function with a result. A failed load gives
// null, which callers have to check before use.
std::shared_ptr<Settings> MustLoad(const TempDir& dir, std::vector<std::string> overrides = {}) {
    auto s = Load(dir.Path(), std::move(overrides));
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : nullptr;
}

// The expected text: was replaced by now, or now inserted before at (at the end when null).
std::string Expected(std::string_view text, const char* was, const char* now, const char* at) {
    std::string out(text);
    if (*was) {
        // The first match is taken, so a row's search text must be long enough to hit the intended
        // line. "enabled: false  # daily" includes the comment for that reason.
        size_t i = out.find(was);
        EXPECT_NE(i, std::string::npos) << was;
        // The failed EXPECT does not stop the function, and replace would throw on npos.
        if (i != std::string::npos) out.replace(i, strlen(was), now);
    } else if (at) {
        size_t i = out.find(at);
        EXPECT_NE(i, std::string::npos) << at;
        if (i != std::string::npos) out.insert(i, now);
    } else {
        out += now;
    }
    return out;
}

// One edit and its expected effect on the text. With was empty the new text is inserted before at,
// or appended when at is null.
struct EditCase {
    const char* name;
    std::function<void(Config&)> change;
    const char* was;  // replaced by now; empty: now is inserted before at
    const char* now;
    const char* at = nullptr;
};

// Runs one case in its own folder and checks three results: the bytes on disk, the snapshot in
// memory, and what a second load reads back. The last catches a value that is written but decodes
// differently.
void Check(std::string_view text, const EditCase& r) {
    TempDir dir;
    dir.Write(text);
    auto s = MustLoad(dir);
    ASSERT_TRUE(s) << r.name;
    // A copy of the loaded settings gets the same change as Update, so any other field altered by
    // the save shows up as a difference.
    Config want = *s->Get();
    r.change(want);
    auto u = s->Update(r.change);
    ASSERT_TRUE(u) << r.name << ": " << u.error().Text();
    EXPECT_EQ(dir.Read(), Expected(text, r.was, r.now, r.at)) << r.name;
    EXPECT_TRUE(*s->Get() == want) << r.name;
    EXPECT_TRUE(*MustLoad(dir)->Get() == want) << r.name;
}

TEST(Update, TheDefaultFileChangesOnlyTheEditedBytes) {
    // The rows also pin the quoting. A bare 0123 could be read as a number and a bare # would
    // start a comment, so both are quoted, while the URL and EscPosPrinter need no quotes.
    EditCase rows[] = {
        {"port", [](Config& c) { c.Server.Port = 8990; }, "port: 8787", "port: 8990"},
        {"sdc-url", [](Config& c) { c.Agent.SDCURL = "http://127.0.0.1:8787/api"; }, "sdc-url: \"\"",
         "sdc-url: http://127.0.0.1:8787/api"},
        {"price", [](Config& c) { c.Journal.Format.Price = "#,##0.000"; }, "price: \"#,##0.00\"",
         "price: '#,##0.000'"},
        {"qr auto", [](Config& c) { c.Agent.Printer.QRCodeSize = {true, 0}; }, "qr-code-size: 4 ",
         "qr-code-size: Auto "},
        {"reports on", [](Config& c) { c.Reports.Enabled = true; }, "enabled: false  # daily",
         "enabled: true  # daily"},
        {"window", [](Config& c) { c.Update.Window = ""; }, "window: 02:00-05:00", "window: \"\""},
        {"printer type", [](Config& c) { c.Agent.Printer.Type = "EscPosPrinter"; }, "type: \"\"",
         "type: EscPosPrinter"},
        {"pin", [](Config& c) { c.Testing.SmartcardPIN = "0123"; }, "smartcard-pin: \"\"",
         "smartcard-pin: \"0123\""},
        {"two edits", [](Config& c) {
             // Two separate places change, which a single was and now pair cannot express. The
             // loop below picks this row out by name and builds its expected text in two steps.
             c.Agent.RowLength = 48;
             c.Agent.Printer.EscPos.Cut = false;
         }, "", ""},
    };
    for (const auto& r : rows) {
        if (std::string_view(r.name) != "two edits") {
            Check(DefaultFileText(), r);
            continue;
        }
        TempDir dir;
        dir.Write(DefaultFileText());
        auto s = MustLoad(dir);
        ASSERT_TRUE(s->Update(r.change));
        // journal.row-length has the default 40 as well, so the trailing comment is part of the
        // search text to select the receipt setting.
        std::string want = Expected(DefaultFileText(), "  row-length: 40  # characters per receipt",
                                    "  row-length: 48  # characters per receipt", nullptr);
        want = Expected(want, "cut: true", "cut: false", nullptr);
        EXPECT_EQ(dir.Read(), want);
    }
}

TEST(Update, FixturesWithCommentsCrlfBomFlowAndMultiLineValues) {
    // Combines a byte order mark, CRLF line ends and multi-byte letters ahead of the edited
    // values, so an edit placed by characters instead of bytes would land in the wrong spot.
    const std::string crlf =
        "\xEF\xBB\xBF# Podešavanja uređaja — Ђурђевак\r\n"
        "server: {port: 8787, ui-remote-addresses: ''}  # flow style\r\n"
        "pos:\r\n"
        "  logo: config/kasa\r\n"
        "    logo.png   # continued on the next line\r\n"
        "  printer:\r\n"
        "    name: |\r\n"
        "      Kasa 1\r\n"
        "       (levo)\r\n"
        "    font-name: \"DejaVu\r\n"
        "      Sans\"\r\n"
        "    type:\r\n"
        "update:\r\n"
        "  mode: manual # ručno\r\n";
    // Expected additions carry CRLF like the rest of the text. The new dpi key goes at the end of
    // the printer mapping, just before update, while the absent audit section goes at the end of
    // the file. The word off is quoted because some YAML readers take it for a boolean.
    EditCase rows[] = {
        {"flow", [](Config& c) { c.Server.Port = 9000; }, "8787,", "9000,"},
        {"flow text", [](Config& c) { c.Server.UIRemoteAddresses = "10.0.0.1, 10.0.0.2"; }, "''",
         "'10.0.0.1, 10.0.0.2'"},
        {"multi-line plain", [](Config& c) { c.Agent.Logo = "/srv/logo.png"; },
         "config/kasa\r\n    logo.png", "/srv/logo.png"},
        {"multi-line quoted", [](Config& c) { c.Agent.Printer.FontName = "Consolas"; }, "\"DejaVu\r\n      Sans\"",
         "Consolas"},
        {"block scalar", [](Config& c) { c.Agent.Printer.Name = "Kasa 2"; }, "|\r\n      Kasa 1\r\n       (levo)",
         "Kasa 2"},
        {"empty value", [](Config& c) { c.Agent.Printer.Type = "EscPosPrinter"; }, "", " EscPosPrinter",
         "\r\nupdate:"},
        {"comment kept", [](Config& c) { c.Update.Mode = "off"; }, "manual", "\"off\""},
        {"missing key", [](Config& c) { c.Agent.Printer.DPI = 96; }, "", "    dpi: 96\r\n", "update:"},
        {"missing section", [](Config& c) { c.Audit.KeepDays = 30; }, "", "audit:\r\n  keep-days: 30\r\n"},
    };
    {
        TempDir dir;
        dir.Write(crlf);
        auto s = MustLoad(dir);
        ASSERT_TRUE(s);
        // A line break inside a plain or quoted value folds into one space.
        EXPECT_EQ(s->Get()->Agent.Logo, "config/kasa logo.png");
        // The literal block keeps its line breaks. Its indentation is six spaces, so the line with
        // seven keeps one of them.
        EXPECT_EQ(s->Get()->Agent.Printer.Name, "Kasa 1\n (levo)\n");
        EXPECT_EQ(s->Get()->Agent.Printer.FontName, "DejaVu Sans");
        EXPECT_EQ(s->Get()->Agent.Printer.Type, "");
    }
    // Check writes the fixture afresh each time, so the rows do not build on each other.
    for (const auto& r : rows) Check(crlf, r);
}

TEST(Update, MissingKeysAreAddedAtTheEndOfTheirMapping) {
    TempDir dir;
    std::string text(DefaultFileText());
    size_t at = text.find("# New builds");
    // erase takes a length, hence the difference between the two offsets.
    text.erase(at, text.find("# Test devices") - at);  // the whole update section
    dir.Write(text);
    auto s = MustLoad(dir);
    // Two of the changes belong to the erased section and one to a section that still exists, so a
    // single save has to both append and edit in place.
    ASSERT_TRUE(s->Update([](Config& c) {
        c.Update.Mode = "manual";
        c.Update.IdleMinutes = 5;
        c.Agent.GTINEnabled = true;
    }));
    std::string after = dir.Read();
    EXPECT_NE(after.find("testing:\n"), std::string::npos);
    // The section returns at the end of the file, not at its former place, and holds just the two
    // changed keys.
    EXPECT_TRUE(after.ends_with("  update-server: \"\"  # replaces the update server's URL\n"
                                "update:\n  mode: manual\n  idle-minutes: 5\n"))
        << after;
    EXPECT_NE(after.find("  gtin-enabled: true  # show the items' GTIN on receipts\n"), std::string::npos);
    EXPECT_NE(after.find("# corvanthel-kvirn configuration"), std::string::npos);
    // The window key was not written back, so this value comes from the defaults.
    EXPECT_EQ(s->Get()->Update.Window, "02:00-05:00");
}

TEST(Update, FailuresLeaveFileAndSnapshot) {
    TempDir dir;
    const std::string text = "pos:\n  row-length: 40\nserver:\n  port: [1]\n";
    const std::string valid = "pos:\n  row-length: 40  # keep\n";
    dir.Write(valid);
    auto s = MustLoad(dir);
    // Kept to compare pointers later: a failed save must not publish a new snapshot, even one with
    // equal contents.
    auto before = s->Get();

    // The range check refuses the value 10 before anything is written.
    auto bad = s->Update([](Config& c) { c.Agent.RowLength = 10; });
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text(), "config/config.yaml: pos.row-length: 10 is outside 16-200");
    EXPECT_EQ(dir.Read(), valid);
    EXPECT_EQ(s->Get(), before);

    // The name passes the settings check but has no one-line YAML form, so the save fails while
    // the edit is being made.
    auto multi = s->Update([](Config& c) { c.Agent.Printer.Name = "a\nb"; });
    ASSERT_FALSE(multi);
    EXPECT_EQ(multi.error().Text(), "config/config.yaml: pos.printer.name: multi-line value \"a\\nb\"");
    EXPECT_EQ(dir.Read(), valid);

    dir.Write("pos: 5\n");  // changed by hand since the load
    // The edit applies to the text now on disk, not to the text read at load. There pos is the
    // number 5, so row-length has no mapping to go into.
    auto notMap = s->Update([](Config& c) { c.Agent.RowLength = 41; });
    ASSERT_FALSE(notMap);
    EXPECT_EQ(notMap.error().Text(), "config/config.yaml: pos.row-length: pos is not a mapping");

    dir.Write("pos: [\n");
    auto syntax = s->Update([](Config& c) { c.Agent.RowLength = 41; });
    ASSERT_FALSE(syntax);
    // rfind with position 0 tests for a prefix, which leaves the rest of the parser's message
    // open.
    EXPECT_EQ(syntax.error().Text().rfind("config/config.yaml: pos.row-length: yaml: line", 0), 0u);
    EXPECT_EQ(s->Get(), before);

    auto d = Defaults({});
    ASSERT_TRUE(d);
    // Even a change that alters nothing is refused when there is no file to save to.
    EXPECT_EQ((*d)->Update([](Config&) {}).error().Text(), "config: settings without a file (Defaults) can't be saved");
    (void)text;
}

// The mask drops the file type and keeps the permission bits. Its largest result is 07777, so
// 0xFFFF cannot be mistaken for a real mode.
unsigned ModeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFF;
}

// The file is replaced as the data store replaces its files: owner-only mode for a new file,
// the store's failure text, a failed flush logged.
TEST(Update, TheFileIsReplacedAsTheDataStoreFiles) {
    // Fixes the mask so the result does not depend on the environment. Under 022 an ordinary 0666
    // creation would give 0644, so 0600 shows that the save asks for the narrower mode.
    const mode_t umaskWas = ::umask(022);
    TempDir dir;
    auto s = MustLoad(dir);
    ASSERT_TRUE(s->Update([](Config& c) { c.Server.Port = 9000; }));
    EXPECT_EQ(ModeOf(dir.File()), 0600u);
    // The second save must carry the existing file's mode over to its replacement instead of going
    // back to 0600.
    ASSERT_EQ(::chmod(dir.File().c_str(), 0640), 0);
    ASSERT_TRUE(s->Update([](Config& c) { c.Server.Port = 9001; }));
    EXPECT_EQ(ModeOf(dir.File()), 0640u);
    const std::string saved = dir.Read();

    // The block runs in a child process, so the forced rename failure does not reach the rest of
    // the test. Exit code 2 means the failure could not be set up and 1 that a check failed. The
    // folder must still hold a single entry, which shows that no temporary file is left behind.
    EXPECT_EXIT(
        {
            if (!fsx::testing::FailRenames()) std::_Exit(2);
            auto before = s->Get();
            auto r = s->Update([](Config& c) { c.Server.Port = 9002; });
            const std::string want = "store: couldn't store object to file [path = " + dir.File() + "]: rename ";
            const bool ok = !r && r.error().Text().starts_with(want) && dir.Read() == saved && s->Get() == before &&
                            fsx::ReadDir(dir.Path() + "/config")->size() == 1;
            if (!r) fprintf(stderr, "%s\n", r.error().Text().c_str());
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // A failed flush is milder than a failed rename: the save succeeds, the file and the snapshot
    // both hold 9003, and one warning is logged.
    EXPECT_EXIT(
        {
            if (!fsx::testing::FailFlushes()) std::_Exit(2);
            logging::Capture logs;
            auto r = s->Update([](Config& c) { c.Server.Port = 9003; });
            const bool ok = r && s->Get()->Server.Port == 9003 && dir.Read().find("9003") != std::string::npos &&
                            logs.Count({"WARN", "Sync failed", "path=" + dir.File(), "err=\"sync "}) == 1;
            if (!ok)
                for (const auto& l : logs.Lines()) fprintf(stderr, "%s\n", l.c_str());
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    ::umask(umaskWas);
}

TEST(Update, NoChangeMissingFileOverridesAndRunTimeChanges) {
    TempDir dir;
    auto s = MustLoad(dir, {"server.port=8990"});
    ASSERT_FALSE(dir.Exists());

    // No file: the save creates the folder and a file holding only the changed values.
    ASSERT_TRUE(s->Update([](Config& c) {
        c.Server.Port = 9100;
        c.Reports.Print.Format = "a4";
    }));
    // The file gets the 9100 that was asked for, although the override keeps the running value at
    // 8990.
    EXPECT_EQ(dir.Read(), "server:\n  port: 9100\nreports:\n  print:\n    format: a4\n");
    EXPECT_EQ(s->Get()->Server.Port, 8990);  // the override still rules
    EXPECT_EQ(s->Get()->Reports.Print.Format, "a4");

    // A change that alters nothing still decodes and publishes a new snapshot.
    auto before = s->Get();
    ASSERT_TRUE(s->Update([](Config&) {}));
    // Compares the pointers, while the next line compares the contents.
    EXPECT_NE(s->Get(), before);
    EXPECT_TRUE(*s->Get() == *before);

    // A run-time change is never written and survives later saves.
    s->Apply([](Config& c) { c.Reports.Enabled = true; });
    EXPECT_TRUE(s->Get()->Reports.Enabled);
    ASSERT_TRUE(s->Update([](Config& c) { c.Update.Mode = "notify"; }));
    EXPECT_TRUE(s->Get()->Reports.Enabled);
    EXPECT_EQ(s->Get()->Update.Mode, "notify");
    // The run-time value must not leak into the file when a different field is saved.
    EXPECT_EQ(dir.Read().find("enabled"), std::string::npos);
}

// Four threads each save their own field five times. If two saves could read the same old text,
// one would overwrite the other's edit and a final value would be too low.
TEST(Update, ConcurrentSavesAllLand) {
    TempDir dir;
    dir.Write(DefaultFileText());
    auto s = MustLoad(dir);
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            for (int j = 0; j < 5; ++j) {
                auto r = s->Update([&](Config& c) {
                    if (i == 0) c.Agent.Printer.DPI = 100 + j;
                    if (i == 1) c.Agent.Printer.FontSize = 10 + j;
                    if (i == 2) c.Reports.Print.FontSize = 30 + j;
                    if (i == 3) c.Update.IdleMinutes = 60 + j;
                });
                EXPECT_TRUE(r) << r.error().Text();
                auto snap = s->Get();
                // Checks the snapshot while other threads go on publishing newer ones.
                EXPECT_TRUE(snap->Validate());
            }
        });
    }
    // Destroying a jthread joins it, so all 20 saves are finished before the file is read.
    threads.clear();
    Config got = *MustLoad(dir)->Get();
    // The last round has j = 4, which gives 100 + 4 here and 14, 34 and 64 below.
    EXPECT_EQ(got.Agent.Printer.DPI, 104);
    EXPECT_EQ(got.Agent.Printer.FontSize, 14);
    EXPECT_EQ(got.Reports.Print.FontSize, 34);
    EXPECT_EQ(got.Update.IdleMinutes, 64);
    EXPECT_TRUE(got == *s->Get());
}

TEST(Editor, DiffAndScalarText) {
    Config a = Default(), b = Default();
    b.Update.IdleMinutes = 1;
    b.Server.Port = 2;
    b.Agent.Printer.QRCodeSize = {true, 0};
    auto edits = diff(a, b);
    ASSERT_EQ(edits.size(), 3u);
    // The minutes were changed first, yet the port comes first here, because diff follows the
    // schema and not the order of assignment.
    EXPECT_EQ(edits[0].path, (std::vector<std::string>{"server", "port"}));
    EXPECT_EQ(edits[1].path, (std::vector<std::string>{"pos", "printer", "qr-code-size"}));
    EXPECT_EQ(edits[2].path, (std::vector<std::string>{"update", "idle-minutes"}));
    EXPECT_TRUE(diff(a, a).empty());

    EXPECT_EQ(scalarText(FieldValue(int64_t{8990})).value(), "8990");
    EXPECT_EQ(scalarText(FieldValue(true)).value(), "true");
    EXPECT_EQ(scalarText(FieldValue(QRSize{true, 0})).value(), "Auto");
    EXPECT_EQ(scalarText(FieldValue(QRSize{false, 7})).value(), "7");
    // Text that looks like a boolean is quoted so it reads back as text, unlike the real boolean
    // above.
    EXPECT_EQ(scalarText(FieldValue(std::string("yes"))).value(), "\"yes\"");
    EXPECT_EQ(scalarText(FieldValue(std::string(""))).value(), "\"\"");
}

}  // namespace
}  // namespace kvirn::config
