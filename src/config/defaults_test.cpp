/*
 * Pins the built-in settings to a table of expected texts. Default() supplies the Config, Fields()
 * the schema rows, and each row's Show renders its value for comparison with the table entry of
 * the same key. The check runs both ways: a field without a row fails inside the loop, and a row
 * without a field shows up as a count mismatch after it. Adding, renaming or removing a setting
 * therefore needs a matching change here.
 */
#include <gtest/gtest.h>

#include <map>

#include "config/config.hpp"
#include "config/schema.hpp"

namespace kvirn::config {
namespace {

// The built-in defaults as documented, in text form; every field has a row.
TEST(Defaults, EveryFieldHasItsDocumentedDefault) {
    // Values are compared as text, so a row must match what Show prints exactly: "3" for a number,
    // "true" for a switch, "" for an empty text.
    const std::map<std::string_view, std::string_view> want = {
        {"server.port", "8787"},
        {"server.ui-remote-addresses", ""},
        {"logging.level", "INFO"},
        {"logging.api-exchange", "false"},
        {"sdc.enabled", "true"},
        {"sdc.data-directory", "data"},
        {"sdc.pkcs11-library", ""},
        {"sdc.date-time-offset", "false"},
        {"audit.keep-days", "90"},
        {"desktop.notifications", "true"},
        {"desktop.local-audit-auto-trigger", "false"},
        {"desktop.autostart", "true"},
        {"journal.row-length", "40"},
        {"journal.template", ""},
        {"journal.locale-dir", "config/locale"},
        {"journal.format.price", "#,##0.00"},
        {"journal.format.quantity", "#,##0.###"},
        {"journal.format.amount", "#,##0.00"},
        {"journal.format.date-time", "dd.MM.yyyy. HH:mm:ss"},
        {"verification.qr-code.module-scale", "3"},
        {"verification.qr-code.size", "0"},
        {"reports.enabled", "false"},
        {"reports.print.printer", ""},
        {"reports.print.format", "receipt"},
        {"reports.print.font-name", "IBM Plex"},
        {"reports.print.font-size", "20"},
        {"reports.print.margin-left", "0"},
        {"reports.print.margin-top", "0"},
        {"pos.enabled", "true"},
        {"pos.sdc-url", ""},
        {"pos.row-length", "40"},
        {"pos.gtin-enabled", "false"},
        {"pos.receipt-template", ""},
        {"pos.a4-invoice-template", ""},
        {"pos.a4-report-template", ""},
        {"pos.logo", "config/logo.png"},
        {"pos.printer.printing-enabled", "false"},
        {"pos.printer.type", ""},
        {"pos.printer.name", ""},
        {"pos.printer.dpi", "72"},
        {"pos.printer.font-name", "Consolas"},
        {"pos.printer.font-size", "22"},
        {"pos.printer.font-bold", "true"},
        {"pos.printer.line-spacing", "6"},
        {"pos.printer.margin-left", "0"},
        {"pos.printer.margin-top", "0"},
        {"pos.printer.qr-code-size", "4"},
        {"pos.printer.escpos.connection", "queue"},
        {"pos.printer.escpos.serial-port", ""},
        {"pos.printer.escpos.baud-rate", "38400"},
        {"pos.printer.escpos.flow-control", "dtr-dsr"},
        {"pos.printer.escpos.address", ""},
        {"pos.printer.escpos.dpi", "203"},
        {"pos.printer.escpos.print-width", "576"},
        {"pos.printer.escpos.qr-code-size", "45"},
        {"pos.printer.escpos.cut", "true"},
        {"update.mode", "auto"},
        {"update.window", "02:00-05:00"},
        {"update.idle-minutes", "15"},
        {"testing.smartcard-pin", ""},
        {"testing.software-version", ""},
        {"testing.model", ""},
        {"testing.make", ""},
        {"testing.registration-code", ""},
        {"testing.update-server", ""},
    };
    const Config c = Default();
    size_t seen = 0;
    for (const auto& f : Fields()) {
        auto it = want.find(f.key);
        if (it == want.end()) {
            // Records the failure without ending the test, so one run lists all the undocumented
            // keys. The continue keeps the end iterator from being dereferenced below.
            ADD_FAILURE() << f.key << " has no documented default";
            continue;
        }
        ++seen;
        EXPECT_EQ(f.Show(c), it->second) << f.key;
    }
    // Fields without a row are not counted, so they cannot make up for a stale row: one leftover
    // key leaves seen one short.
    EXPECT_EQ(seen, want.size()) << "documented keys missing from the settings";
    // Checks the flag itself, since the table above sees just the rendered text "4".
    EXPECT_FALSE(c.Agent.Printer.QRCodeSize.Auto);
}

}  // namespace
}  // namespace kvirn::config
