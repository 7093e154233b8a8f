/*
 * Holds the operator texts in a constant table and offers them as a map from key to text. The
 * table consists of views of string literals; the first call of Catalogue copies its rows into a
 * map that lives until the process ends, and later calls return that same map. Row order in the
 * table has no effect on look-ups, so rows can stay grouped by topic. Nothing is formatted here:
 * texts leave with their placeholders in place, so a changed text must keep the numbers and
 * meaning of the values its callers supply.
 */
#include "notify/notify.hpp"

#include <utility>

#include "sdcerr/catalogue.hpp"

namespace kvirn::ui::notify {

namespace {

namespace code = sdcerr::code;

// Every text the application shows to its operator: dotted keys and four-digit status codes
// to Serbian texts in Latin script, with the placeholders {0}, {1}, {2}.
constexpr std::pair<std::string_view, std::string_view> kCatalogue[] = {
    // Status codes carried by fiscal errors.
    {code::InternetAvailable, "Internet je dostupan"},
    {code::InternetUnavailable, "Internet nije dostupan. Daljinsko iščitavanje nemoguće."},
    {code::LittleFreeSpace, "Suviše malo slobodnog prostora na disku. Neophodna akcija korisnika."},
    {code::CardNotPresent, "Smart kartica nije prisutna. Dalji rad nemoguć."},
    {code::AuditRequired, "Upozorenje! Iščitavanje je neophodno. Suma na kartici je prešla 75% od dozvoljenog limita."},
    {code::PinRequired, "Operacija se ne može izvršiti bez prethodno unetog PIN koda."},
    {code::Unexpected, "Nedefinisana greška"},
    {code::InvalidPin, "Pogrešan PIN kod."},
    {code::PinEntriesExceeded, "Smart kartica je zaključana. Suviše pogrešnih pokušaja unosa PIN koda."},
    {code::SecureElementLocked, "Bezbednosni element je zaključan. Neophodno iščitavanje za nastavak rada."},
    {code::SecureElementError, "Greška prilikom komunikacije sa bezbednosnim elementom."},
    {code::NotConfigured, "Kvirn nije konfigurisan"},
    {code::CertificateExpired, "Sertifikat na vašoj kartici je istekao. Nije moguće fiskalizovati nove račune."},
    {code::TaxCoreUnavailable, "Veza sa servisima PU nije aktivna"},
    {code::CertificateNotYetValid, "Sertifikat na vašoj kartici još nije važeći. Nije moguće fiskalizovati nove račune."},
    {code::InvalidTime, "Račun ne može biti potpisan jer vreme uređaja nije logično!"},
    {code::DiskFull, "Operacija se ne može izvršiti. Suviše malo slobodnog prostora na disku."},
    {code::OutOfMemory, "Operacija se ne može izvršiti. Suviše malo slobodne memorije."},
    {code::UpdateInProgress, "Aplikacija se ažurira. Molimo, sačekajte."},

    // Application state.
    {"appstate.code.inactive", "Neaktivan"},
    {"appstate.code.locked", "Zaključan"},
    {"appstate.code.not-configured", "Nije konfigurisan"},
    {"appstate.code.offline", "Van mreže"},
    {"appstate.code.ok", "Spreman za rad"},
    {"appstate.code.time-inaccurate", "Vreme nije tačno"},
    {"appstate.warning.card-missing", "Smart kartica nije prisutna"},
    {"appstate.warning.certificate-expired", "Sertifikat na kartici je istekao"},
    {"appstate.warning.certificate-expiring", "Sertifikat na kartici uskoro ističe"},
    {"appstate.warning.clock-out-of-sync", "Vreme nije usklađeno sa serverom vremena"},
    {"appstate.warning.configuration-missing", "Konfiguracija PU nije preuzeta"},
    {"appstate.warning.internet-unavailable", "Internet nije dostupan"},
    {"appstate.warning.pin-required", "Potrebno je uneti PIN kod"},
    {"appstate.warning.token-missing", "Veza sa servisima PU nije uspostavljena"},

    // Single words.
    {"e-sdc", "R-ORO"},
    {"error", "Greška"},
    {"exit", "Izlaz"},
    {"false", "Ne"},
    {"invoices", "Računi"},
    {"local-audit", "Lokalno iščitavanje"},
    {"report", "Izveštaji"},
    {"status", "Status"},
    {"true", "Da"},
    {"update", "Ažuriranje"},

    // Errors.
    {"error.certificate-expired", "Sertifikat na vašoj kartici je istekao. Nije moguće fiskalizovati nove račune."},
    {"error.certificate-export-failed", "Čitanje sertifikata sa smart kartice nije uspelo"},
    {"error.certificate-read-error", "Greška prilikom čitanja sertifikata sa kartice"},
    {"error.commands-read-error", "Učitavanje komandi nije uspelo"},
    {"error.create-directory-error", "Neuspelo kreiranje direktorijuma: {0}"},
    {"error.error-report-export-error", "Neuspelo eksportovanje izveštaja o greškama: {0}"},
    {"error.execution-results-write-error", "Rezultati izvršavanja komandi se ne mogu sačuvati"},
    {"error.file-copy-error", "Neuspelo kopiranje paketa za iščitavanje: {0}"},
    {"error.invalid-request", "Neispravan zahtev: {0}"},
    {"error.keystore-error", "Povezivanje sa servisima PU nije uspelo. Proverite čitač smart kartice."},
    {"error.local-audit-failed", "Lokalno iščitavanje nije uspelo"},
    {"error.secure-connection-failed",
     "Povezivanje sa servisima PU nije uspelo. Ako se problem ponavlja, obratite se podršci."},
    {"error.selection-not-directory", "Izaberite direktorijum"},
    {"error.start-audit-error", "Neuspelo izvršavanje komande za početak iščitavanja"},
    {"error.unexpected-error", "Dogodila se neočekivana greška"},
    {"error.version-mismatch", "Verzija aplikacije ne odgovara okruženju smart kartice"},

    // Information.
    {"info.arp-file-exported", "Eksportovan ARP fajl"},
    {"info.audit-finished", "Iščitavanje završeno"},
    {"info.card-not-present", "Smart kartica nije prisutna u čitaču"},
    {"info.certificate-expiring", "Upozorenje: sertifikat na vašoj kartici ističe za {0} dana"},
    {"info.commands-not-found", "Nema novih komandi"},
    {"info.error-report-exported", "Eksportovan izveštaj o greškama (broj fajlova: {0})"},
    {"info.executed-commands-count", "Broj izvršenih komandi: {0}"},
    {"info.loaded-commands-count", "Broj učitanih komandi: {0}"},
    {"info.local-audit-finished", "Završeno lokalno iščitavanje"},
    {"info.local-audit-started", "Pokrenuto lokalno iščitavanje"},
    {"info.no-card-found", "Odgovarajuća smart kartica nije pronađena"},
    {"info.no-errors-recorded", "Nema zabeleženih grešaka"},
    {"info.no-pending-packages", "Nema neiščitanih paketa"},
    {"info.pending-audit-packages-count", "Broj iščitanih paketa: {0}"},
    {"info.secure-connection-success", "Uspešno povezivanje sa servisima PU"},
    {"info.skipped-commands-count", "Broj preskočenih komandi za drugu karticu: {0}"},

    // Stored-invoice pages.
    {"invoices.audited", "Iščitan"},
    {"invoices.back", "Nazad"},
    {"invoices.buyer-cost-center", "Opciono polje kupca"},
    {"invoices.buyer-id", "ID kupca"},
    {"invoices.cashier", "Kasir"},
    {"invoices.counter", "Brojač"},
    {"invoices.error.read", "Čitanje računa nije uspelo: {0}"},
    {"invoices.item.labels", "Oznake"},
    {"invoices.item.name", "Naziv"},
    {"invoices.item.price", "Cena"},
    {"invoices.item.quantity", "Količina"},
    {"invoices.item.total", "Ukupno"},
    {"invoices.keep-days", "Računi se čuvaju {0} dana nakon iščitavanja"},
    {"invoices.keep-days-none", "Računi se čuvaju bez vremenskog ograničenja"},
    {"invoices.more", "Stariji računi"},
    {"invoices.no-journal", "Račun nema žurnal"},
    {"invoices.none", "Nema sačuvanih računa"},
    {"invoices.not-found", "Račun nije pronađen"},
    {"invoices.number", "Broj računa"},
    {"invoices.payment.Card", "Platna kartica"},
    {"invoices.payment.Cash", "Gotovina"},
    {"invoices.payment.Check", "Ček"},
    {"invoices.payment.MobileMoney", "Instant plaćanje"},
    {"invoices.payment.Other", "Drugo bezgotovinsko plaćanje"},
    {"invoices.payment.Voucher", "Vaučer"},
    {"invoices.payment.WireTransfer", "Prenos na račun"},
    {"invoices.pos-number", "Broj računa ESIR"},
    {"invoices.pos-time", "Vreme ESIR"},
    {"invoices.referent-number", "Broj referentnog dokumenta"},
    {"invoices.referent-time", "Vreme referentnog dokumenta"},
    {"invoices.show", "Prikaži"},
    {"invoices.time", "Vreme PFR"},
    {"invoices.total", "Ukupan iznos"},
    {"invoices.transaction.Refund", "refundacija"},
    {"invoices.transaction.Sale", "prodaja"},
    {"invoices.type", "Vrsta računa"},
    {"invoices.type.Advance", "Avans"},
    {"invoices.type.Copy", "Kopija"},
    {"invoices.type.Normal", "Promet"},
    {"invoices.type.Proforma", "Predračun"},
    {"invoices.type.Training", "Obuka"},
    {"invoices.verify", "Proveri račun"},

    // Local audit.
    {"local-audit.choose-location", "Izaberite lokaciju za lokalno iščitavanje"},
    {"local-audit.confirm-audit", "Priključen je prenosivi disk.\r\nDa li želite da pokrenete lokalno iščitavanje?"},

    // POS service settings and print errors.
    {"pos.alert.url-error", "PFR API URL mora biti adresa koja počinje sa http:// ili https://"},
    {"pos.error.disabled", "POS servis nije uključen"},
    {"pos.error.invalid-image", "Fajl nije slika (PNG, JPEG ili GIF)"},
    {"pos.error.invalid-value", "Neispravna vrednost polja {0}"},
    {"pos.error.logo-delete-failed", "Brisanje logotipa nije uspelo: {0}"},
    {"pos.error.logo-save-failed", "Čuvanje logotipa nije uspelo: {0}"},
    {"pos.error.printer-not-found", "Štampač nije pronađen: {0}"},
    {"pos.error.printer-not-set", "Štampač nije podešen"},
    {"pos.error.printer-port-not-set", "Serijski port štampača nije podešen"},
    {"pos.error.printing-failed", "Štampanje nije uspelo"},
    {"pos.error.save-failed", "Čuvanje podešavanja nije uspelo: {0}"},
    {"pos.error.test-print-failed", "Probna štampa nije uspela: {0}"},
    {"pos.error.test-print-receipt-only", "Probna štampa je moguća samo na štampaču za isečke"},
    {"pos.label", "POS servis"},
    {"pos.label.journal", "Žurnal"},
    {"pos.label.journal.gtin-enabled", "Prikaži GTIN na računu"},
    {"pos.label.journal.logo", "Logotip"},
    {"pos.label.journal.logo.delete", "Obriši logotip"},
    {"pos.label.journal.logo.import", "Učitaj logotip"},
    {"pos.label.journal.logo.width", "Širina logotipa"},
    {"pos.label.journal.row-length", "Broj znakova u redu"},
    {"pos.label.print", "Štampa"},
    {"pos.label.print.enabled", "Štampanje uključeno"},
    {"pos.label.print.printer.escpos.address", "Adresa štampača"},
    {"pos.label.print.printer.escpos.baud", "Brzina prenosa (baud)"},
    {"pos.label.print.printer.escpos.connection", "Veza sa štampačem"},
    {"pos.label.print.printer.escpos.connection.network", "Mreža"},
    {"pos.label.print.printer.escpos.connection.queue", "Red za štampu"},
    {"pos.label.print.printer.escpos.connection.serial", "Serijski port"},
    {"pos.label.print.printer.escpos.cut", "Sečenje papira"},
    {"pos.label.print.printer.escpos.flow-control", "Kontrola toka"},
    {"pos.label.print.printer.escpos.port", "Port"},
    {"pos.label.print.printer.escpos.print-width", "Širina štampe (tačke)"},
    {"pos.label.print.printer.escpos.qr-code-size-mm", "Veličina QR koda (mm)"},
    {"pos.label.print.printer.font-bold", "Podebljan font"},
    {"pos.label.print.printer.font-name", "Font"},
    {"pos.label.print.printer.font-size", "Veličina fonta"},
    {"pos.label.print.printer.line-spacing", "Prored"},
    {"pos.label.print.printer.margin-left", "Leva margina"},
    {"pos.label.print.printer.margin-top", "Gornja margina"},
    {"pos.label.print.printer.qr-code-size", "Veličina QR koda"},
    {"pos.label.print.printer.type", "Vrsta štampača"},
    {"pos.label.print.test", "Probna štampa"},
    {"pos.sdc-url", "PFR API URL"},

    // Reports.
    {"report.close-day", "Zaključi dan"},
    {"report.document.overview", "Presek stanja - {0} - {1}"},
    {"report.error.activation-failed", "Aktivacija modula za izveštaje nije uspela: {0}"},
    {"report.error.failed", "Izrada izveštaja nije uspela: {0}"},
    {"report.error.no-journal", "Izveštaj nema sadržaj za štampu"},
    {"report.error.no-printer", "Nije izabran štampač"},
    {"report.error.print-failed", "Štampanje izveštaja nije uspelo: {0}"},
    {"report.error.unknown-kind", "Nepoznata vrsta izveštaja"},
    {"report.font-size", "Veličina fonta"},
    {"report.format", "Format"},
    {"report.format.a4", "A4"},
    {"report.format.receipt", "Isečak"},
    {"report.margin.left", "Leva margina"},
    {"report.margin.top", "Gornja margina"},
    {"report.message.activate",
     "Aktivacijom modula za izveštaje omogućava se izrada dnevnih i periodičnih izveštaja.\r\n"
     "Da li želite da aktivirate modul?"},
    {"report.message.not-activated", "Modul za izveštaje nije aktiviran. Da li želite da ga aktivirate?"},
    {"report.overview", "Presek stanja"},
    {"report.periodic-report", "Periodični izveštaj"},
    {"report.periodic-report.choose-period", "Izaberite period"},
    {"report.periodic-report.end-date", "Krajnji datum"},
    {"report.periodic-report.invalid-date", "Datum nije ispravan"},
    {"report.periodic-report.start-date", "Početni datum"},
    {"report.periodic-report.uid-required", "Morate izabrati JID"},
    {"report.printer", "Štampač"},

    // Card state notifications.
    {"state.active", "PIN kod uspešno verifikovan"},
    {"state.inactive", "Smart kartica nije prisutna"},
    {"state.locked", "Smart kartica je detektovana"},

    // Control panel status rows.
    {"status.amount-status-limit", "Limit bezbednosnog elementa"},
    {"status.amount-status-sum", "Suma na bezbednosnom elementu"},
    {"status.audit-required", "Potrebno iščitavanje"},
    {"status.business-name", "Naziv obveznika"},
    {"status.card-present", "Smart kartica prisutna"},
    {"status.certificate-expires-at", "Sertifikat važi do"},
    {"status.device-serial-number", "Serijski broj uređaja"},
    {"status.internet-available", "Internet dostupan"},
    {"status.last-invoice-number", "Broj poslednjeg računa"},
    {"status.location-name", "Naziv prodajnog mesta"},
    {"status.make", "Proizvođač"},
    {"status.model", "Model"},
    {"status.pending-packages-count", "Broj neiščitanih paketa"},
    {"status.pin-required", "Potreban PIN kod"},
    {"status.sdc-date-time", "Vreme PFR"},
    {"status.software-version", "Verzija softvera"},
    {"status.store-problems", "Skladište računa"},
    {"status.tin", "PIB"},
    {"status.uid", "JID"},

    // The invoice store.
    {"store.problem", "Skladište računa: {0}"},

    // Tray.
    {"tray.close", "Zatvori"},
    {"tray.service-unavailable", "Servis nije dostupan"},

    // Web control panel.
    {"ui.confirm", "Potvrdi"},
    {"ui.dpi", "Rezolucija (DPI)"},
    {"ui.notifications", "Obaveštenja"},
    {"ui.pin", "PIN kod"},
    {"ui.remote-refused",
     "Web panel ne odgovara na zahteve sa adrese {0}. Da bi se otvarao sa ovog računara, dodajte adresu u "
     "server.ui-remote-addresses u config.yaml i ponovo pokrenite R-ORO."},
    {"ui.save", "Sačuvaj"},
    {"ui.saved", "Sačuvano"},
    {"ui.start", "Pokreni"},

    // Updates.
    {"update.available", "Dostupna je nova verzija aplikacije (build {0})."},
    {"update.available-manual",
     "Dostupna je nova verzija aplikacije (build {0}). Ova instalacija se ne ažurira sama: preuzmite je sa {1}."},
    {"update.build", "Build"},
    {"update.check", "Proveri nove verzije"},
    {"update.check-failed", "Provera nove verzije nije uspela: {0}"},
    {"update.checked", "Poslednja provera"},
    {"update.disabled", "Ova verzija se ne ažurira automatski."},
    {"update.download-failed", "Preuzimanje nove verzije nije uspelo: {0}"},
    {"update.downloading", "Preuzimanje nove verzije (build {0})..."},
    {"update.failed", "Instalacija nove verzije (build {0}) nije uspela: {1}"},
    {"update.failure", "Build {0}, {1}: {2}"},
    {"update.install", "Instaliraj sada"},
    {"update.installed", "Aplikacija je ažurirana (build {0})."},
    {"update.installing", "Instalacija nove verzije je u toku. Aplikacija će se ponovo pokrenuti."},
    {"update.last-failure", "Poslednja neuspela instalacija"},
    {"update.manual-only", "Ova instalacija se ne ažurira sama. Novu verziju preuzmite sa {0}."},
    {"update.mode", "Način ažuriranja"},
    {"update.mode-not-in-force",
     "Ova verzija se ne ažurira, pa način ažuriranja za nju ne važi; sačuvan važi za verziju koja se ažurira sama."},
    {"update.mode.auto", "Automatski"},
    {"update.mode.manual", "Ručno"},
    {"update.mode.notify", "Samo obaveštenje"},
    {"update.mode.off", "Isključeno"},
    {"update.not-checked", "Provera nove verzije još nije obavljena."},
    {"update.ready", "Nova verzija aplikacije (build {0}) je preuzeta. Instalirajte je na stranici Ažuriranje."},
    {"update.ready-auto",
     "Nova verzija aplikacije (build {0}) je preuzeta i biće instalirana automatski u periodu {1}, kada se ne "
     "izdaju računi, ili pri sledećem pokretanju aplikacije."},
    {"update.ready-auto-idle",
     "Nova verzija aplikacije (build {0}) je preuzeta i biće instalirana automatski kada se ne izdaju računi ili "
     "pri sledećem pokretanju aplikacije."},
    {"update.release", "Nova verzija: build {0} od {1}"},
    {"update.retry",
     "Instalacija verzije {0} nije uspela i neće se ponoviti automatski. Pokušajte ponovo dugmetom „Instaliraj "
     "sada“."},
    {"update.rolled-back", "Nova verzija (build {0}) se nije pokrenula, pa je vraćena prethodna."},
    {"update.save-failed", "Čuvanje podešavanja nije uspelo: {0}"},
    {"update.up-to-date", "Instalirana je najnovija verzija."},
    {"update.window", "Period za instalaciju"},

    // Warnings.
    {"warning.end-audit-delayed", "Iščitavanje nije završeno duže od 2 dana. Proverite vezu sa servisima PU."},
    {"warning.pending-package-too-old", "Postoje paketi za iščitavanje koji nisu poslati duže od 3 dana."},
    {"warning.unapproved-package-too-old", "Postoje paketi za iščitavanje koji nisu odobreni duže od 2 dana."},
};

}  // namespace

// Gives read-only access to the one shared map; the reference stays valid for the life of the
// process, so callers may keep it or views of its texts. The transparent comparator std::less<>
// lets find take a string_view without building a std::string. Keys match byte for byte, including
// case: "invoices.type.Normal" is found, "invoices.type.normal" is not. An unknown key gives end()
// from find, and what to show then is up to the caller.
const std::map<std::string, std::string, std::less<>>& Catalogue() {
    // A local static is initialised once, on the first call; other threads that arrive meanwhile
    // wait for it to finish. The lambda's work is thus not repeated, and since the map is const
    // afterwards, concurrent readers need no lock. Building it on first use also lets static
    // initialisers in other source files call this function, whatever order they run in.
    static const auto* m = [] {
        // Deliberately not deleted: destructors of other static objects may still look up a text
        // while the process exits, and a map destroyed before them would leave them with a
        // dangling reference.
        auto* out = new std::map<std::string, std::string, std::less<>>();
        // Builds owning strings from both views, so the row {"exit", "Izlaz"} becomes an entry
        // with its own copies. emplace does not overwrite: if two rows had the same key, the first
        // in the table would win and the later text would be dropped without an error. This also
        // covers a status code whose constant equals another's, so a new row needs a key not yet
        // in the table.
        for (const auto& [k, v] : kCatalogue) out->emplace(k, v);
        // Becomes a pointer to a const map on return, so nothing can add or change entries after
        // this point.
        return out;
    }();
    return *m;
}

}  // namespace kvirn::ui::notify
