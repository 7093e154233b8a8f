/*
 * Checks the settings from the outside: the table against the default file, loading with
 * overrides, the exact refusal texts, the section rename, paths and build values, the module
 * search and the text forms of fields. Tests that need a file write it into a temporary folder of
 * their own. Several compare its bytes after loading, because a load may change the file only to
 * rename the old section.
 */
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config/editor.hpp"
#include "config/schema.hpp"
#include "config/testing/temp_dir.hpp"
#include "lib/yaml/yaml.hpp"

namespace kvirn::config {
namespace {

using testing::TempDir;

// Every value is recognisable, so a test can tell a build value from an override. Only env varies:
// with "demo" the testing.* settings count, with "prod" they are ignored.
buildinfo::Values Build(std::string env) {
    buildinfo::Values v;
    v.env = std::move(env);
    v.version = "1.0";
    v.number = "58";
    v.console = "true";
    v.displayName = "Corvanthel Kvirn";
    v.make = "Maker d.o.o.";
    v.manufacturerCode = "MK";
    v.modelCode = "1234";
    v.updateKey = "KEY";
    v.updateServer = "https://updates.invalid/api";
    return v;
}

TEST(Defaults, TheDefaultFileDecodesToExactlyTheDefaults) {
    Config want = Default();
    auto doc = yaml::Parse(DefaultFileText());
    ASSERT_TRUE(doc) << doc.error().Text();
    Config got = Config{};  // zero: every value must come from the file
    ASSERT_TRUE(DecodeInto(*doc, got));
    // Comparing field by field names the key that differs; the comparison of the whole Config
    // below also covers members without a row in the table.
    for (const auto& f : Fields()) {
        EXPECT_EQ(f.Show(got), f.Show(want)) << f.key;
        // The value alone cannot reveal a missing key whose default is empty or zero:
        // sdc.pkcs11-library would be "" either way. So the key itself is looked up.
        EXPECT_NE(yaml::Find(*doc, f.Path()), nullptr) << f.key << " is missing from the default file";
    }
    EXPECT_TRUE(got == want);
    EXPECT_TRUE(want.Validate()) << want.Validate().error().Text();

    // The file lists the keys in field order.
    std::vector<std::string> order;
    // A mapping keeps keys and values alternately in children, hence the step of two. The lambda
    // gets itself as an argument because it cannot name itself, and it joins nested keys with dots
    // to match the table's keys.
    auto walk = [&](auto& self, const yaml::Node& m, const std::string& prefix) -> void {
        for (size_t i = 0; i + 1 < m.children.size(); i += 2) {
            std::string key = prefix.empty() ? m.children[i].value : prefix + "." + m.children[i].value;
            if (m.children[i + 1].IsMapping()) {
                self(self, m.children[i + 1], key);
            } else {
                order.push_back(key);
            }
        }
    };
    walk(walk, *doc->root, "");
    std::vector<std::string> fields;
    for (const auto& f : Fields()) fields.emplace_back(f.key);
    // Comparing the full lists finds a moved key, a key the table lacks and a field the file
    // lacks.
    EXPECT_EQ(order, fields);
}

TEST(Defaults, TheDefaultFileIsValidForOtherReaders) {
    // PyYAML reads YAML 1.1; every value of the default file must mean the same there.
    TempDir dir;
    dir.Write(DefaultFileText());
    // repr keeps the quotes in the output, so a text cannot pass for a number or a null. The price
    // format begins with "#", which without quotes in the file would start a comment and leave no
    // value.
    std::string cmd = "python3 -c 'import sys, yaml; d = yaml.safe_load(open(sys.argv[1])); "
                      "print(d[\"server\"][\"port\"], repr(d[\"journal\"][\"format\"][\"price\"]), "
                      "repr(d[\"update\"][\"window\"]), repr(d[\"pos\"][\"sdc-url\"]), "
                      "d[\"pos\"][\"printer\"][\"escpos\"][\"cut\"])' " + dir.File() + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512] = {};
    // One byte of the zeroed buffer stays unused. The output is read before pclose, which closes
    // the stream and gives the command's status.
    size_t n = fread(buf, 1, sizeof buf - 1, p);
    int rc = pclose(p);
    if (rc != 0) GTEST_SKIP() << "python3 with PyYAML is not available";
    // Python prints a true boolean as True; the empty sdc-url must come back as '' and not as
    // None.
    EXPECT_EQ(std::string(buf, n), "8787 '#,##0.00' '02:00-05:00' '' True\n");
}

TEST(Load, MissingEmptyAndCommentOnlyFilesGiveTheDefaults) {
    TempDir dir;
    auto s = Load(dir.Path(), {});
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_TRUE(*(*s)->Get() == Default());
    // Loading without a file gives the defaults and does not create one.
    EXPECT_FALSE(dir.Exists());

    // The last text is a UTF-8 byte order mark with nothing after it.
    for (const char* text : {"", "# nothing\n\n", "---\n", "\xEF\xBB\xBF"}) {
        dir.Write(text);
        auto t = Load(dir.Path(), {});
        ASSERT_TRUE(t) << t.error().Text();
        EXPECT_TRUE(*(*t)->Get() == Default()) << text;
        // A file without settings is not filled in with defaults either.
        EXPECT_EQ(dir.Read(), text);
    }
}

TEST(Load, ValuesAndOverrides) {
    TempDir dir;
    // The values test how the file is read: the address has host bits set, row-length has no
    // value, and the PIN is quoted with a leading zero that must survive.
    const std::string file =
        "server:\n  port: 8787\n  ui-remote-addresses: 192.168.1.7/24\n"
        "logging:\n  level: debug\n"
        "pos:\n  row-length:\n  printer:\n    qr-code-size: auto\n"
        "testing:\n  smartcard-pin: '0123'\n";
    dir.Write(file);
    // Each row gives the overrides and the port and PIN expected from them. A later override of
    // the same key wins, an empty one brings back the built-in default, and everything after the
    // first "=" is the value. An override 0123 without quotes still gives the text "0123".
    struct Row {
        std::vector<std::string> overrides;
        int64_t port;
        std::string pin;
    } rows[] = {
        {{}, 8787, "0123"},
        {{"server.port=8990"}, 8990, "0123"},
        {{"server.port="}, 8787, "0123"},
        {{"server.port=8990", "server.port=9000"}, 9000, "0123"},
        {{"testing.smartcard-pin=0123"}, 8787, "0123"},
        {{"testing.smartcard-pin=a=b.c"}, 8787, "a=b.c"},
        {{"testing.smartcard-pin="}, 8787, ""},  // the default, not the file's value
    };
    for (const auto& r : rows) {
        auto s = Load(dir.Path(), r.overrides);
        ASSERT_TRUE(s) << s.error().Text();
        auto c = (*s)->Get();
        EXPECT_EQ(c->Server.Port, r.port);
        EXPECT_EQ(c->Testing.SmartcardPIN, r.pin);
        EXPECT_EQ(c->Logging.Level, "debug");
        EXPECT_EQ(c->Agent.RowLength, 40);  // written with no value
        EXPECT_TRUE(c->Agent.Printer.QRCodeSize.Auto);
        EXPECT_EQ((*s)->Port(), r.port);
        // The size is asserted first, since the next line reads element 0.
        ASSERT_EQ((*s)->UIRemoteAddresses().size(), 1u);
        EXPECT_EQ((*s)->UIRemoteAddresses()[0].String(), "192.168.1.0/24");
    }
    // Overrides act on the parsed document only and do not reach the file.
    EXPECT_EQ(dir.Read(), file);

    // An override may add a section the file lacks.
    auto s = Load(dir.Path(), {"update.mode=off", "reports.print.format=a4"});
    ASSERT_TRUE(s) << s.error().Text();
    // "off" must stay a text, though YAML 1.1 reads that word as a boolean.
    EXPECT_EQ((*s)->Get()->Update.Mode, "off");
    EXPECT_EQ((*s)->Get()->Reports.Print.Format, "a4");
}

// Compares whole messages, so a change of wording fails here too. A value of the wrong type is
// reported with its line if it stands in the file and without one if it came from an override:
// "abc" for server.port appears both ways. Several problems in one file are reported together, one
// per line, with the file name once at the start.
TEST(Load, Failures) {
    struct Row {
        const char* name;
        std::string file;
        std::vector<std::string> overrides;
        std::string message;
    } rows[] = {
        {"syntax", "server:\n  port: 1\n bad: 2\n", {},
         "config/config.yaml: yaml: line 3: while parsing a block mapping did not find expected key"},
        {"unknown key", "server:\n  port: 1\n  colour: red\n", {},
         "config/config.yaml: line 3: unknown key \"server.colour\""},
        {"unknown section", "extra:\n  a: 1\n", {}, "config/config.yaml: line 1: unknown key \"extra\""},
        {"dotted key", "server.port: 1\n", {}, "config/config.yaml: line 1: unknown key \"server.port\""},
        {"override of an unknown key", "", {"server.colour=red"}, "config/config.yaml: unknown key \"server.colour\""},
        {"twice", "server:\n  port: 1\n  port: 2\n", {},
         "config/config.yaml: line 3: key \"server.port\" is written twice (first on line 2)"},
        {"word for integer", "server:\n  port: abc\n", {},
         "config/config.yaml: line 2: server.port: cannot read !!str \"abc\" as an integer"},
        {"fraction for integer", "audit:\n  keep-days: 1.5\n", {},
         "config/config.yaml: line 2: audit.keep-days: cannot read !!float \"1.5\" as an integer"},
        {"override word for integer", "", {"server.port=abc"},
         "config/config.yaml: server.port: cannot read !!str \"abc\" as an integer"},
        {"mapping for scalar", "server:\n  port:\n    a: 1\n", {},
         "config/config.yaml: line 3: server.port: cannot read a mapping as an integer"},
        {"list for text", "logging:\n  level: [a]\n", {},
         "config/config.yaml: line 2: logging.level: cannot read a sequence as a text"},
        {"scalar for section", "server: 5\n", {},
         "config/config.yaml: line 1: server: cannot read !!int \"5\" as a section"},
        {"not a boolean", "sdc:\n  enabled: 1\n", {},
         "config/config.yaml: line 2: sdc.enabled: cannot read !!int \"1\" as a boolean"},
        {"qr size", "pos:\n  printer:\n    qr-code-size: big\n", {},
         "config/config.yaml: line 3: pos.printer.qr-code-size: qr-code-size must be Auto or a number: \"big\""},
        {"top not a mapping", "- a\n", {}, "config/config.yaml: line 1: the settings must be a mapping, not a sequence"},
        {"anchor", "server:\n  port: &p 1\n", {}, "config/config.yaml: yaml: line 2: anchors are not allowed"},
        {"several", "server:\n  port: x\n  colour: red\nsdc:\n  enabled: maybe\n", {},
         "config/config.yaml: line 2: server.port: cannot read !!str \"x\" as an integer\n"
         "line 3: unknown key \"server.colour\"\n"
         "line 5: sdc.enabled: cannot read !!str \"maybe\" as a boolean"},
        {"override without =", "", {"server.port"}, "override \"server.port\": want section.key=value"},
        {"override below a value", "server:\n  port: 8787\n", {"server.port.x=1"},
         "override \"server.port.x=1\": server.port is not a mapping"},
        {"validation", "server:\n  port: 0\njournal:\n  row-length: 15\n", {},
         "config/config.yaml: server.port: 0 is not a port number\njournal.row-length: 15 is outside 16-200"},
        // A word outside its field's list, with its line when the file holds it.
        {"word outside its list", "logging:\n  level: LOUD\n", {},
         "config/config.yaml: line 2: logging.level: \"LOUD\" is not TRACE, DEBUG, INFO, WARN or ERROR"},
        {"nested word beside a range", "server:\n  port: 0\npos:\n  printer:\n    escpos:\n      connection: usb\n", {},
         "config/config.yaml: server.port: 0 is not a port number\n"
         "line 6: pos.printer.escpos.connection: \"usb\" is not one of queue, serial, network"},
        {"override word", "update:\n  mode: auto\n", {"update.mode=never"},
         "config/config.yaml: update.mode: \"never\" is not auto, manual, notify or off"},
        {"font size beyond the renderer", "pos:\n  printer:\n    font-size: 501\n", {},
         "config/config.yaml: pos.printer.font-size: font size 501 is out of range (at most 500)"},
        {"both agent and pos", "agent:\n  enabled: true\npos:\n  enabled: true\n", {},
         "config/config.yaml: line 1: unknown key \"agent\""},
    };
    for (const auto& r : rows) {
        // A new folder for each row keeps one row's file from reaching the next.
        TempDir dir;
        dir.Write(r.file);
        auto s = Load(dir.Path(), r.overrides);
        ASSERT_FALSE(s) << r.name;
        EXPECT_EQ(s.error().Text(), r.message) << r.name;
        // A refused file must be left as it was. This includes the row with both agent and pos,
        // where the rename does not apply and agent is reported as unknown.
        EXPECT_EQ(dir.Read(), r.file) << r.name;
    }

    TempDir dir;
    // Reading a folder fails with an error other than "not found", so Load must report it and not
    // fall back to the defaults.
    ASSERT_TRUE(fsx::MkdirAll(dir.File()));  // a folder where the file should be
    auto s = Load(dir.Path(), {});
    ASSERT_FALSE(s);
    // Only the path is looked for, as the rest of the text depends on the system.
    EXPECT_NE(s.error().Text().find(dir.File()), std::string::npos) << s.error().Text();
}

TEST(Load, RenamesTheOldAgentSectionInPlace) {
    TempDir dir;
    // Windows line ends, comments and blank lines are there to show that the rename touches
    // nothing but the key.
    const std::string old =
        "# my settings\r\nserver:\r\n  port: 8787\r\n\r\n# POS service\r\nagent:   # comment\r\n"
        "  row-length: 42\r\n\r\nupdate:\r\n  mode: off\r\n";
    std::string want = old;
    // The search includes the colon but only the five letters of "agent" are replaced, so the
    // colon and the comment after it stay.
    want.replace(want.find("agent:"), 5, "pos");
    dir.Write(old);
    auto s = Load(dir.Path(), {});
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ((*s)->Get()->Agent.RowLength, 42);
    EXPECT_EQ(dir.Read(), want);

    // A quoted key is left alone.
    EXPECT_EQ(renameSection("\"agent\":\n  a: 1\n", "agent", "pos"), "\"agent\":\n  a: 1\n");
    // With a pos section already present nothing is renamed, since that would write the key twice.
    EXPECT_EQ(renameSection("pos: {}\nagent: {}\n", "agent", "pos"), "pos: {}\nagent: {}\n");
    // Of two agent keys only the last is renamed.
    EXPECT_EQ(renameSection("agent: 1\nagent: 2\n", "agent", "pos"), "agent: 1\npos: 2\n");
    // The word stands in a list here and is not a key.
    EXPECT_EQ(renameSection("[agent]\n", "agent", "pos"), "[agent]\n");
    // The list is not closed, so this is not valid YAML, and the text comes back unchanged.
    EXPECT_EQ(renameSection("agent: [\n", "agent", "pos"), "agent: [\n");
}

TEST(Settings, PathsAndBuildValues) {
    auto s = Load("/opt/kvirn", {"testing.model=Test model", "testing.software-version=9.9",
                                 "testing.registration-code=XX-0000", "testing.smartcard-pin=1234"},
                  Build("demo"));
    // The folder does not exist: a missing file.
    ASSERT_TRUE(s) << s.error().Text();
    Settings& st = **s;
    EXPECT_EQ(st.Path("config/logo.png"), "/opt/kvirn/config/logo.png");
    // ".." removes "kvirn" from /opt/kvirn, and the double slash and the "." disappear.
    EXPECT_EQ(st.Path("../x//y/./z"), "/opt/x/y/z");
    EXPECT_EQ(st.Path("/var/lib/x"), "/var/lib/x");
    EXPECT_EQ(st.Path(""), "");
    // The data directory is the default "data", joined to the settings folder.
    EXPECT_EQ(st.DataDir(), "/opt/kvirn/data");
    EXPECT_EQ(st.Model(), "Test model");
    EXPECT_EQ(st.Version(), "9.9");
    EXPECT_EQ(st.RegistrationCode(), "XX-0000");
    EXPECT_EQ(st.SmartcardPIN(), "1234");
    // No override sets testing.make or testing.update-server, so these two come from the build
    // values even though test values are honoured.
    EXPECT_EQ(st.Make(), "Maker d.o.o.");
    EXPECT_EQ(st.UpdateServer(), "https://updates.invalid/api");

    // The same kind of overrides in a "prod" build: the build's own values show through, and the
    // PIN, which has no build value, is empty.
    auto p = Load("/opt/kvirn", {"testing.model=Test model", "testing.smartcard-pin=1234"}, Build("prod"));
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)->Model(), "Corvanthel Kvirn");
    EXPECT_EQ((*p)->Version(), "1.0");
    // Manufacturer code "MK" and model code "1234" joined with a hyphen.
    EXPECT_EQ((*p)->RegistrationCode(), "MK-1234");
    EXPECT_EQ((*p)->SmartcardPIN(), "");
    EXPECT_EQ((*p)->Env(), "prod");
    EXPECT_EQ((*p)->Build(), "58");
    EXPECT_EQ((*p)->UpdateKey(), "KEY");

    auto d = Defaults({"server.port=1234"});
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)->Port(), 1234);
    EXPECT_EQ((*d)->Dir(), "");
    EXPECT_EQ((*d)->Path("data"), "data");
    // The number depends on how the test was built, so only its lower bound can be checked.
    EXPECT_GE(BuildNumber(), 0);
}

TEST(Settings, PKCS11Paths) {
    TempDir dir;
    auto s = Load(dir.Path(), {});
    ASSERT_TRUE(s);
    Settings& st = **s;
    // The relative candidate resolves to the same file as the absolute one, which lets the test
    // see that a path is listed once.
    st.SetPKCS11Candidates({"opensc-pkcs11.so", dir.Path() + "/opensc-pkcs11.so"});
    auto none = st.PKCS11Paths();
    ASSERT_FALSE(none);
    // The message names the candidates as they were given, not as resolved.
    EXPECT_EQ(none.error().Text(), "PKCS#11 library not found (set sdc.pkcs11-library), tried [opensc-pkcs11.so " +
                                       dir.Path() + "/opensc-pkcs11.so]");

    // The content does not matter, because the search only looks at whether the file exists.
    ASSERT_TRUE(fsx::WriteFileAtomic(dir.Path() + "/opensc-pkcs11.so", "x"));
    // This path does not exist, yet it must come first in the result.
    st.SetWrittenPKCS11("/gone/written.so");
    auto both = st.PKCS11Paths();
    ASSERT_TRUE(both);
    EXPECT_EQ(*both, (std::vector<std::string>{"/gone/written.so", dir.Path() + "/opensc-pkcs11.so"}));

    auto set = Load(dir.Path(), {"sdc.pkcs11-library=lib/p11.so"});
    ASSERT_TRUE(set);
    // A configured library is returned alone, resolved against the folder, although no such file
    // exists and a candidate does.
    EXPECT_EQ((*set)->PKCS11Paths().value(), std::vector<std::string>{dir.Path() + "/lib/p11.so"});
}

TEST(Schema, FieldsShowAndParseTheirTextForms) {
    // The rows share this Config, so their order matters: "9x" fails and still shows the 96 set by
    // "+96", and "no" leaves the false set by "F". After "7", the failing "big" must show "0".
    Config c = Default();
    struct Row {
        const char* key;
        const char* text;
        bool ok;
        const char* shown;
    } rows[] = {
        {"pos.printer.dpi", "+96", true, "96"},
        {"pos.printer.dpi", "9x", false, "96"},
        {"pos.printer.font-bold", "F", true, "false"},
        {"pos.printer.font-bold", "no", false, "false"},
        {"pos.printer.qr-code-size", " AUTO ", true, "Auto"},
        {"pos.printer.qr-code-size", "7", true, "7"},
        {"pos.printer.qr-code-size", "big", false, "0"},
        {"pos.sdc-url", " x ", true, " x "},
    };
    for (const auto& r : rows) {
        const Field* f = FindField(r.key);
        // Asserted because f is dereferenced next; a misspelt key stops the test here.
        ASSERT_NE(f, nullptr) << r.key;
        EXPECT_EQ(static_cast<bool>(f->Parse(c, r.text)), r.ok) << r.key << " " << r.text;
        EXPECT_EQ(f->Show(c), r.shown) << r.key << " " << r.text;
    }
    EXPECT_EQ(FieldsUnder("pos.printer.escpos").size(), 9u);
    // 8 fields directly under pos, 11 under pos.printer and 9 under pos.printer.escpos make 28. A
    // new pos field changes this sum.
    EXPECT_EQ(FieldsUnder("pos").size(), 8u + 11u + 9u);
    EXPECT_TRUE(IsSection("pos.printer"));
    // A key is either a field or a section: pos.printer.dpi has nothing below it, and pos.printer
    // has no row of its own.
    EXPECT_FALSE(IsSection("pos.printer.dpi"));
    EXPECT_EQ(FindField("pos.printer"), nullptr);
}

}  // namespace
}  // namespace kvirn::config
