// The record of a signed invoice, written before anything else of it and removed once the
// invoice is stored whole: what outlives a failed store or a restart until it is stored.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/error/error.hpp"
#include "lib/json/json.hpp"
#include "model/records.hpp"

namespace kvirn::esdc::invoice {

// Its name in the data folder.
inline constexpr std::string_view kUnstoredFile = "unstored-invoice.json";

struct SignedInvoice {
    std::string Key;                               // the stored response's name
    std::optional<std::string> Pos;                // the request's own number, trimmed
    std::optional<model::InvoiceRequest> Request;  // as signed
    std::optional<model::InvoiceRequestDTO> Copy;  // as received, for the report copy; none without reports
    std::optional<model::InvoiceResponse> Response;

    static const json::RecordTable& JsonTable();
};

// Writes the record by atomic replacement, flushed to the disk: a failed flush fails too.
Result<void> WriteSignedInvoice(const std::string& path, const std::string& key, const std::optional<std::string>& pos,
                                const model::InvoiceRequest& request, const model::InvoiceRequestDTO* copy,
                                const model::InvoiceResponse& response);
// The record; none when there is none.
Result<std::optional<SignedInvoice>> ReadSignedInvoice(const std::string& path);

}  // namespace kvirn::esdc::invoice
