// The room a signed invoice needs on the data folder's file system, asked before the card signs.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "decimal/decimal.hpp"
#include "decimal/pattern.hpp"
#include "esdc/journal/messages.hpp"
#include "lib/error/error.hpp"
#include "model/records.hpp"

namespace kvirn::esdc::invoice {

// Never sign with less free than this, whatever the invoice.
inline constexpr uint64_t kFloorBytes = 5ull << 20;

// The free bytes of a file system (for the calling user) and its block size.
struct Room {
    uint64_t Free = 0;
    uint64_t Block = 4096;
};

// The room of the file system that holds path.
Result<Room> RoomOf(const std::string& path);

// The blocks a file of this size takes, in bytes.
uint64_t Blocks(uint64_t bytes, uint64_t block);

// The stored audit package of a payload of this size: the cipher text and the two wrapped
// keys (of a key of up to 4,096 bits) in Base64, in its JSON object.
uint64_t PackageBytes(uint64_t payload);

// The free bytes needed to write files of these sizes, each rounded up to whole blocks,
// with a margin; never below kFloorBytes.
uint64_t Needed(std::initializer_list<uint64_t> files, uint64_t block);

// The bytes at most that JSON with this many values takes indented, beyond its compact
// form (values nested at most five deep).
uint64_t Indented(uint64_t compact, uint64_t values);

// The JSON values at most of an invoice request (as sent or as validated) and of a response.
uint64_t ValuesOf(const model::InvoiceRequest& request);
uint64_t ValuesOf(const model::InvoiceResponse& response);

// What bounds an invoice's journal besides the invoice: the row, the locale's longest text,
// the number and date-time patterns.
struct JournalShape {
    long Row = 40;
    uint64_t TextBytes = 0, TextBreaks = 0;  // the locale's longest text
    uint64_t DateBytes = 0, DateBreaks = 0;  // the date-time pattern
    decimal::Pattern Price, Qty, Amount;
    decimal::Pattern Number;  // of numbers shown as they are, such as tax rates
};

// The shape of journals of these settings and texts in the locale.
JournalShape ShapeOf(const config::Journal& settings, const journal::Messages& texts, const journal::Locale& locale);

// What the built-in template's journal of an invoice takes at most as a JSON string's
// content, from the request and the fields of its response that the journal shows.
struct JournalOf {
    const model::InvoiceRequest& Request;
    const model::InvoiceResponse& Response;  // its TIN, counters and tax items
    const decimal::Decimal& Amount;
};
uint64_t JournalBound(const JournalOf& invoice, const JournalShape& shape);

}  // namespace kvirn::esdc::invoice
