// The check of every counter a card signed: from the check's mark up to the highest counter
// the card's folder or the device knows, what shows each counter (a package, a proof of audit,
// audit data), what can be made from audit data and what nothing shows.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "esdc/store/marks.hpp"
#include "esdc/store/store.hpp"
#include "model/records.hpp"

namespace kvirn::esdc::invoice {

struct CounterScan {
    // False when a folder of the audit is not a folder (being put back): nothing was looked at.
    bool readable = true;
    store::Marks marks;
    int64_t top = 0;                // the highest counter looked at
    std::vector<int64_t> fromData;  // audit data without its package or proof
    std::vector<int64_t> missing;   // shown by nothing and not told before
};

// Whether every folder of the card's audit is a folder that is there; while one is not, no
// counter is judged by what its folders hold.
bool AuditFoldersReadable(const store::Store& in);
// The invoice number of a card's counter ("UID-UID-57").
std::string NumberOf(std::string_view uid, int64_t counter);
// The counter of a card's invoice file name ("UID-UID-57.json"); 0 for another name.
int64_t CounterOfFile(std::string_view uid, std::string_view name);

// Whether the counter's package is there (pending, sent, refused) or its audit data kept as
// audited, or a proof of audit covers it.
bool Proven(const store::Store& in, std::string_view uid, int64_t counter, const store::Marks& marks);
// Whether the counter's audit data is there as a regular file.
bool HasData(const store::Store& in, std::string_view uid, int64_t counter);

// Reads the card's folder; known: the highest counter the device knows the card signed. From
// the check's mark on, or from the first counter when whole (the folder is not the one the
// mark was written in).
CounterScan ScanCounters(const store::Store& in, std::string_view uid, int64_t known, bool whole = false);

// The invoice numbers the stored answers in the folder "pos-response" hold (each read once).
std::set<std::string> AnsweredNumbers(const store::Store& in);

// The "last.json" counter of the card; 0 without one of that card.
int64_t LastRecorded(const store::Store& in, std::string_view uid);

// The request as received, as far as the typed one tells it: for a report copy made from
// audit data.
model::InvoiceRequestDTO ReceivedOf(const model::InvoiceRequest& r);

}  // namespace kvirn::esdc::invoice
