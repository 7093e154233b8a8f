// The settings file "config/config.yaml": one record per section, the immutable current
// snapshot, loading with overrides, validation and comment-keeping saving.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "buildinfo/buildinfo.hpp"
#include "config/netaddr.hpp"
#include "lib/error/error.hpp"

namespace kvirn::config {

// The size of the receipt QR code: automatic, or a module size.
struct QRSize {
    bool Auto = false;
    int64_t Scale = 0;

    // "Auto" or the decimal number.
    std::string String() const;
    bool operator==(const QRSize&) const = default;
};

struct Server {
    int64_t Port;
    std::string UIRemoteAddresses;
    bool operator==(const Server&) const = default;
};

struct Logging {
    std::string Level;
    bool APIExchange;
    bool operator==(const Logging&) const = default;
};

struct SDC {
    bool Enabled;
    std::string DataDirectory;
    std::string PKCS11Library;
    bool DateTimeOffset;
    bool operator==(const SDC&) const = default;
};

struct Audit {
    int64_t KeepDays;
    bool operator==(const Audit&) const = default;
};

struct Desktop {
    bool Notifications;
    bool LocalAuditAutoTrigger;
    bool Autostart;
    bool operator==(const Desktop&) const = default;
};

struct JournalFormat {
    std::string Price;
    std::string Quantity;
    std::string Amount;
    std::string DateTime;
    bool operator==(const JournalFormat&) const = default;
};

struct Journal {
    int64_t RowLength;
    std::string Template;
    std::string LocaleDir;
    JournalFormat Format;
    bool operator==(const Journal&) const = default;
};

struct QRCode {
    int64_t ModuleScale;
    int64_t Size;
    bool operator==(const QRCode&) const = default;
};

struct Verification {
    config::QRCode QRCode;
    bool operator==(const Verification&) const = default;
};

struct ReportPrint {
    std::string Printer;
    std::string Format;
    std::string FontName;
    int64_t FontSize;
    int64_t MarginLeft;
    int64_t MarginTop;
    bool operator==(const ReportPrint&) const = default;
};

struct Reports {
    bool Enabled;
    ReportPrint Print;
    bool operator==(const Reports&) const = default;
};

// A problem the settings check found: its dotted key and message. word: the value is not
// one of the field's fixed list of words.
struct Problem {
    std::string key;
    std::string message;
    bool word = false;
};

struct EscPos {
    std::string Connection;
    std::string SerialPort;
    int64_t BaudRate;
    std::string FlowControl;
    std::string Address;
    int64_t DPI;
    int64_t PrintWidth;
    int64_t QRCodeSize;
    bool Cut;
    bool operator==(const EscPos&) const = default;

    // The ESC/POS checks; each problem is added to problems.
    void validate(std::vector<Problem>& problems) const;
};

struct AgentPrinter {
    bool PrintingEnabled;
    std::string Type;
    std::string Name;
    int64_t DPI;
    std::string FontName;
    int64_t FontSize;
    bool FontBold;
    int64_t LineSpacing;
    int64_t MarginLeft;
    int64_t MarginTop;
    QRSize QRCodeSize;
    config::EscPos EscPos;
    bool operator==(const AgentPrinter&) const = default;
};

// The POS service, section "pos".
struct Agent {
    bool Enabled;
    std::string SDCURL;
    int64_t RowLength;
    bool GTINEnabled;
    std::string ReceiptTemplate;
    std::string A4InvoiceTemplate;
    std::string A4ReportTemplate;
    std::string Logo;
    AgentPrinter Printer;
    bool operator==(const Agent&) const = default;
};

struct Update {
    std::string Mode;
    std::string Window;
    int64_t IdleMinutes;
    bool operator==(const Update&) const = default;
};

struct Testing {
    std::string SmartcardPIN;
    std::string SoftwareVersion;
    std::string Model;
    std::string Make;
    std::string RegistrationCode;
    std::string UpdateServer;
    bool operator==(const Testing&) const = default;
};

// The content of the settings file. Zero-initialised it holds no defaults: use Default().
struct Config {
    config::Server Server;
    config::Logging Logging;
    config::SDC SDC;
    config::Audit Audit;
    config::Desktop Desktop;
    config::Journal Journal;
    config::Verification Verification;
    config::Reports Reports;
    config::Agent Agent;
    config::Update Update;
    config::Testing Testing;
    bool operator==(const Config&) const = default;

    // Every problem in a fixed order.
    std::vector<Problem> Problems() const;
    // Every problem, one line each ("dotted.key: message"), in a fixed order; no error when
    // there is none.
    Result<void> Validate() const;
};

// A fresh record holding the built-in defaults.
Config Default();

// The default text of "config/config.yaml", carried in the program.
std::string_view DefaultFileText();

// buildNumber as an integer; 0 when it is empty, not a decimal integer or negative.
int64_t BuildNumber();

// The address prefixes of a comma-separated list of IP addresses and networks.
Result<std::vector<Prefix>> ParseAddresses(std::string_view text);

// A local time window of automatic installation; start and end equal 0 mean any time.
struct Window {
    std::chrono::minutes start{0};
    std::chrono::minutes end{0};
};
Result<Window> ParseWindow(std::string_view text);

// "auto" in any case, or a decimal integer, white space around ignored.
Result<QRSize> ParseQRSize(std::string_view text);

// The loaded settings: the current snapshot, build values and saving.
class Settings {
public:
    using Change = std::function<void(Config&)>;
    // A check of a change by a layer above (that the printer settings can print), given the
    // changed settings after validation and the current ones; its refusal is the save's.
    using Check = std::function<Result<void>(const Config& changed, const Config& current)>;

    Settings(std::string dir, std::vector<std::string> overrides, buildinfo::Values build);
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    // The current snapshot; never changed once published.
    std::shared_ptr<const Config> Get() const { return cur_.load(); }

    const std::string& Dir() const { return dir_; }
    // p resolved against the installation directory; empty and absolute paths unchanged.
    std::string Path(std::string_view p) const;
    std::string DataDir() const;
    int64_t Port() const;
    // The prefixes of server.ui-remote-addresses; empty when the value does not parse.
    std::vector<Prefix> UIRemoteAddresses() const;

    std::string Version() const;
    std::string Model() const;
    std::string Make() const;
    std::string DisplayName() const;
    std::string Build() const;
    std::string Env() const;
    std::string RegistrationCode() const;
    std::string UpdateKey() const;
    std::string UpdateServer() const;
    std::string SmartcardPIN() const;

    // Records the PKCS#11 module that start-up wrote.
    void SetWrittenPKCS11(std::string path);
    // The module paths to try, in order, or "PKCS#11 library not found ...".
    Result<std::vector<std::string>> PKCS11Paths() const;
    // The candidate modules looked for when none is configured (the Debian OpenSC module by
    // default); tests point it elsewhere before any call of PKCS11Paths.
    void SetPKCS11Candidates(std::vector<std::string> candidates);

    // Saves a change into the file, keeping its comments and layout, then publishes it; a
    // change the check refuses leaves the file and the settings as they were.
    Result<void> Update(const Change& change, const Check& check = {});
    // A run-time change: published and applied again by every later decoding, never saved.
    void Apply(Change change);

    // The settings file's text decoded as at start: overrides, run-time changes, strict
    // decoding and validation. The caller holds the lock when changes may be added.
    Result<Config> Decode(std::string_view text) const;
    void Publish(Config c);

private:
    bool TestingHonoured() const { return build_.env != "prod"; }
    std::string TestValue(std::string config::Testing::*field) const;

    std::string dir_;
    std::vector<std::string> overrides_;
    buildinfo::Values build_;
    std::mutex mu_;
    std::vector<Change> changes_;
    std::atomic<std::shared_ptr<const Config>> cur_;
    std::atomic<std::shared_ptr<const std::string>> writtenPKCS11_;
    std::vector<std::string> pkcs11Candidates_;
};

// The settings of an installation directory: "config/config.yaml" with the overrides
// ("section.key=value").
Result<std::shared_ptr<Settings>> Load(std::string dir, std::vector<std::string> overrides,
                                       buildinfo::Values build = buildinfo::Current());
// The built-in defaults with the overrides, without a file; they cannot be saved.
Result<std::shared_ptr<Settings>> Defaults(std::vector<std::string> overrides,
                                           buildinfo::Values build = buildinfo::Current());

}  // namespace kvirn::config
