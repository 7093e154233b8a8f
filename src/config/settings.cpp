/*
 * Holds the current settings as a constant snapshot that is replaced whole, and turns the settings
 * file into such snapshots. Decode parses a text, puts the overrides into the parsed document,
 * decodes it over the defaults, repeats the recorded changes and checks the result. Load and
 * Defaults publish their first snapshot from it. Update edits the file's text, decodes that and
 * publishes after the file is written, while Apply changes the running values only. Both hold the
 * same mutex, so neither loses the other's change.
 */
#include <algorithm>

#include "config/config.hpp"
#include "config/editor.hpp"
#include "lib/embed/embed.hpp"
#include "lib/fsx/fsx.hpp"
#include "lib/text/text.hpp"
#include "logging/log.hpp"

KVIRN_EMBEDDED(config_default_file)

namespace kvirn::config {

namespace {

// The PKCS#11 module looked for when sdc.pkcs11-library is empty.
const std::vector<std::string> kPKCS11Candidates = {"/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so"};

// The settings file is replaced as the data store replaces its files, with its texts.
Result<void> replaceFile(const std::string& path, std::string_view text) {
    fsx::AtomicOptions how;
    // The file can hold testing.smartcard-pin, so the mode lets only its owner read and write it.
    how.mode = 0600;
    how.onFlushFailure = [&path](const Error& err) { logging::Warn("Sync failed", {{"path", path}, {"err", err}}); };
    if (auto r = fsx::WriteFileAtomic(path, text, how); !r)
        return Fail(Wrapf(r.error(), "store: couldn't store object to file [path = {}]", path));
    return {};
}

}  // namespace

std::string_view DefaultFileText() { return Embedded_config_default_file(); }

// A build number that is not a whole number, or is below 1, counts as 0.
int64_t BuildNumber() {
    auto v = text::ParseInt(buildinfo::buildNumber);
    return v && *v > 0 ? *v : 0;
}

// The built-in defaults are the first snapshot, so Get() has a Config to return before Load or
// Defaults publishes one.
Settings::Settings(std::string dir, std::vector<std::string> overrides, buildinfo::Values build)
    : dir_(std::move(dir)),
      overrides_(std::move(overrides)),
      build_(std::move(build)),
      cur_(std::make_shared<const Config>(Default())),
      pkcs11Candidates_(kPKCS11Candidates) {}

// With the folder /opt/kvirn, "config/logo.png" becomes "/opt/kvirn/config/logo.png". An empty
// path stays empty, so an unset setting does not turn into the folder itself.
std::string Settings::Path(std::string_view p) const {
    if (p.empty() || p.starts_with("/")) return std::string(p);
    return fsx::Join({dir_, p});
}

std::string Settings::DataDir() const { return Path(Get()->SDC.DataDirectory); }

int64_t Settings::Port() const { return Get()->Server.Port; }

std::vector<Prefix> Settings::UIRemoteAddresses() const {
    auto r = ParseAddresses(Get()->Server.UIRemoteAddresses);
    return r ? std::move(*r) : std::vector<Prefix>{};
}

// An empty result means that test values are not honoured or that this one is unset. The callers
// treat both alike and fall back to the build's value.
std::string Settings::TestValue(std::string config::Testing::*field) const {
    if (!TestingHonoured()) return "";
    return Get()->Testing.*field;
}

std::string Settings::Version() const {
    std::string v = TestValue(&Testing::SoftwareVersion);
    return v.empty() ? build_.version : v;
}

std::string Settings::Model() const {
    std::string v = TestValue(&Testing::Model);
    return v.empty() ? build_.displayName : v;
}

std::string Settings::Make() const {
    std::string v = TestValue(&Testing::Make);
    return v.empty() ? build_.make : v;
}

std::string Settings::DisplayName() const { return build_.displayName; }
std::string Settings::Build() const { return build_.number; }
std::string Settings::Env() const { return build_.env; }
std::string Settings::UpdateKey() const { return build_.updateKey; }

std::string Settings::RegistrationCode() const {
    std::string v = TestValue(&Testing::RegistrationCode);
    return v.empty() ? build_.manufacturerCode + "-" + build_.modelCode : v;
}

std::string Settings::UpdateServer() const {
    std::string v = TestValue(&Testing::UpdateServer);
    return v.empty() ? build_.updateServer : v;
}

std::string Settings::SmartcardPIN() const { return TestValue(&Testing::SmartcardPIN); }

void Settings::SetWrittenPKCS11(std::string path) {
    // Stores a new string and leaves the old one unchanged, so PKCS11Paths can go on using the one
    // it loaded.
    writtenPKCS11_.store(std::make_shared<const std::string>(std::move(path)));
}

void Settings::SetPKCS11Candidates(std::vector<std::string> candidates) { pkcs11Candidates_ = std::move(candidates); }

// A configured library is the only result, and whether it exists is not checked here. Otherwise
// the written path comes first, also unchecked, followed by the candidates that exist and are not
// listed yet.
Result<std::vector<std::string>> Settings::PKCS11Paths() const {
    std::string configured = Get()->SDC.PKCS11Library;
    if (!configured.empty()) return std::vector<std::string>{Path(configured)};
    std::vector<std::string> out;
    if (auto written = writtenPKCS11_.load(); written && !written->empty()) out.push_back(*written);
    for (const auto& c : pkcs11Candidates_) {
        std::string p = Path(c);
        if (fsx::Exists(p) && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    }
    if (out.empty()) {
        return Fail(Errorf("PKCS#11 library not found (set sdc.pkcs11-library), tried {}",
                           text::ListText(pkcs11Candidates_)));
    }
    return out;
}

Result<Config> Settings::Decode(std::string_view text) const {
    auto doc = yaml::Parse(text);
    if (!doc) return Fail(Wrap(doc.error(), kFile));
    // Overrides go into the document before decoding, so they meet the same key and type checks as
    // the file. They apply in order: server.port=8990 and then server.port=9000 gives 9000.
    for (const auto& ov : overrides_) {
        // Only the first "=" separates, so "testing.smartcard-pin=a=b.c" has the value "a=b.c".
        size_t eq = ov.find('=');
        if (eq == std::string::npos) {
            return Fail(Errorf("override {}: want section.key=value", text::Quote(ov)));
        }
        auto path = text::Split(std::string_view(ov).substr(0, eq), ".");
        auto r = yaml::Insert(*doc, path, yaml::Node::Plain(ov.substr(eq + 1)));
        if (!r) return Fail(Wrap(r.error(), "override " + text::Quote(ov)));
    }
    Config c = Default();
    if (auto r = DecodeInto(*doc, c); !r) return Fail(Wrap(r.error(), kFile));
    // Changes made by Apply are repeated before the check, so they survive a new decode and are
    // checked with the rest.
    for (const auto& change : changes_) change(c);
    if (auto p = c.Problems(); !p.empty()) return Fail(Wrap(Error::New(ProblemText(*doc, p)), kFile));
    return c;
}

void Settings::Publish(Config c) { cur_.store(std::make_shared<const Config>(std::move(c))); }

Result<void> Settings::Update(const Change& change, const Check& check) {
    if (dir_.empty()) return Fail(Error::New("config: settings without a file (Defaults) can't be saved"));
    std::lock_guard lock(mu_);
    std::shared_ptr<const Config> cur = Get();
    // This copy serves only to find what the change altered; the Config that gets published is
    // decoded from the edited text.
    Config changed = *cur;
    change(changed);

    std::string path = Path(kFile);
    std::string text;
    if (auto r = fsx::ReadFile(path)) {
        text = std::move(*r);
    } else if (!IsNotExist(r.error())) {
        return Fail(r.error());
    }
    // Only values that differ are edited into the text. Each edit starts from the result of the
    // one before.
    for (const auto& e : diff(*cur, changed)) {
        auto r = setValue(text, e.path, e.value);
        if (!r) return Fail(Wrapf(r.error(), "{}: {}", kFile, text::JoinStrings(e.path, ".")));
        text = std::move(*r);
    }
    // Decoding comes before writing, so a refused value leaves both file and snapshot as they
    // were. Overrides and recorded changes apply again here and win over the saved values.
    Config decoded = TRY(Decode(text));
    if (check) TRY(check(decoded, *cur));
    TRY(fsx::MkdirAll(fsx::Dir(path), 0755));
    TRY(replaceFile(path, text));
    Publish(std::move(decoded));
    return {};
}

// Nothing is written to the file. The change is kept because the next Update decodes from the
// file's text and would otherwise drop it.
void Settings::Apply(Change change) {
    std::lock_guard lock(mu_);
    changes_.push_back(std::move(change));
    Config c = *Get();
    changes_.back()(c);
    Publish(std::move(c));
}

Result<std::shared_ptr<Settings>> Load(std::string dir, std::vector<std::string> overrides, buildinfo::Values build) {
    auto s = std::make_shared<Settings>(std::move(dir), std::move(overrides), std::move(build));
    std::string path = s->Path(kFile);
    std::string text;
    if (auto r = fsx::ReadFile(path)) {
        text = std::move(*r);
    } else if (!IsNotExist(r.error())) {
        return Fail(r.error());
    }
    // The rename works on the text before decoding, since Decode refuses "agent" as an unknown
    // key. The file is written only if the text changed.
    std::string renamed = renameSection(text, "agent", "pos");
    if (renamed != text) {
        TRY(replaceFile(path, renamed));
        text = std::move(renamed);
    }
    s->Publish(TRY(s->Decode(text)));
    return s;
}

Result<std::shared_ptr<Settings>> Defaults(std::vector<std::string> overrides, buildinfo::Values build) {
    // The empty folder marks settings without a file: Update refuses them, and relative paths stay
    // relative.
    auto s = std::make_shared<Settings>("", std::move(overrides), std::move(build));
    s->Publish(TRY(s->Decode("")));
    return s;
}

}  // namespace kvirn::config
