// The records of signed invoices: one line each, appended and flushed to the disk before
// anything else of the invoice is written, and marked done once the invoice is stored whole.
// What outlives a failed store, a crash or a restart until the invoice is stored.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.hpp"
#include "lib/json/json.hpp"
#include "model/records.hpp"

namespace kvirn::esdc::invoice {

// The records' file in the data folder.
inline constexpr std::string_view kRecordsFile = "signed-invoices.log";
// The record of an earlier version: one invoice, replaced atomically.
inline constexpr std::string_view kUnstoredFile = "unstored-invoice.json";

struct SignedInvoice {
    std::string Key;                               // the stored response's name; empty: unknown
    std::optional<std::string> Pos;                // the request's own number, trimmed
    std::optional<model::InvoiceRequest> Request;  // as signed
    std::optional<model::InvoiceRequestDTO> Copy;  // as received, for the report copy; none without reports
    std::optional<model::InvoiceResponse> Response;

    static const json::RecordTable& JsonTable();

    std::string Number() const;
    // The card's UID (the response's requestedBy).
    std::string UID() const;
    // The card's total counter; 0 when unknown.
    int64_t Counter() const;
};

// A signed invoice's parts where they are, not copied.
struct SignedParts {
    const std::string& Key;
    const std::optional<std::string>& Pos;
    const model::InvoiceRequest& Request;
    const model::InvoiceRequestDTO* Copy;  // none without reports
    const model::InvoiceResponse& Response;

    std::string Number() const { return Response.InvoiceNumber.value_or(""); }
    std::string UID() const { return Response.RequestedBy.value_or(""); }
    int64_t Counter() const { return Response.TotalCounter.value_or(0); }
};

// The parts of a whole record.
inline SignedParts PartsOf(const SignedInvoice& s) {
    return {s.Key, s.Pos, *s.Request, s.Copy ? &*s.Copy : nullptr, *s.Response};
}
// A record of the parts.
inline SignedInvoice RecordOf(const SignedParts& p) {
    return {p.Key, p.Pos, p.Request, p.Copy ? std::optional<model::InvoiceRequestDTO>(*p.Copy) : std::nullopt,
            p.Response};
}

// A record as one compact JSON text (no line feed), written from the parts so that the
// invoice is not copied for it.
Result<std::string> EncodeSignedInvoice(const SignedParts& s);
// A record from its text; fails unless it holds the request, the response with its number,
// and a key (unless keyless).
Result<SignedInvoice> DecodeSignedInvoice(std::string_view text, bool keyless = false);

// The record of an earlier version; none when there is none.
Result<std::optional<SignedInvoice>> ReadSignedInvoice(const std::string& path);

// The records' file. A record is one line; "done" lines mark the records stored whole, and
// the file is emptied whenever no record is open. Not thread-safe: its owner serialises.
class Records {
public:
    explicit Records(std::string path) : path_(std::move(path)) {}
    ~Records();
    Records(const Records&) = delete;
    Records& operator=(const Records&) = delete;

    const std::string& Path() const { return path_; }

    // What a run left: the records not marked done, in the order written. Lines that cannot
    // be read are appended to the file named Path() + ".bad" and counted (a line too long for
    // a record only counted); the file is then written again with the open records alone.
    // Fails only when the file cannot be read (a FIFO in its place is not read).
    struct Left {
        std::vector<SignedInvoice> open;
        size_t unreadable = 0;
        Error failed;  // the unreadable lines could not be kept aside, or the file not written again
    };
    Result<Left> Load();
    // Appends the record of the invoice number and flushes it to the disk; a failed flush
    // writes the open records whole again into a new file, and fails when that cannot be
    // flushed either. A line cut by a failed write is taken back, so the next one starts a
    // line of its own. Only a regular file takes the records.
    Result<void> Append(const std::string& number, std::string_view record);
    // Marks the record done. Nothing here is flushed: a done mark lost leaves a record that
    // is found stored whole. A mark that could not be written is written with the next one.
    void Done(const std::string& number);
    bool Open(const std::string& number) const { return open_.contains(number); }
    // Whether the last record could not be written (nothing more should be signed), until
    // Mend, or the next record, writes them.
    bool Broken() const { return broken_; }
    // Writes the open records whole and flushes them (opens the file, when it could not be
    // read), so that the next record can be trusted to be written.
    Result<void> Mend();

private:
    Result<void> ensureOpen();
    void close();
    // Writes the open records alone in place of the file.
    Result<void> rewrite();
    // Writes bytes at the end; a cut write taken back.
    Result<void> put(std::string_view bytes);

    std::string path_;
    int fd_ = -1;
    uint64_t size_ = 0;     // the file's size as written
    bool cut_ = false;      // a cut line could not be taken back: the next starts a new line
    std::map<std::string, std::string> open_;  // the open records' lines by invoice number
    std::set<std::string> owed_;  // done, their marks not yet written
    bool broken_ = false;  // the last Append failed
    bool loaded_ = false;  // Load read the file (or found none): a rewrite keeps every open record
};

}  // namespace kvirn::esdc::invoice
