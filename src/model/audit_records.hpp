// What travels in the audit cycle: TaxCore's commands and their results, audit data and
// packages, the proof-of-audit request, the audit range and wait records, the access token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "decimal/decimal.hpp"
#include "lib/json/json.hpp"
#include "model/enums.hpp"
#include "model/fiscal_time.hpp"
#include "model/json_codecs.hpp"
#include "model/records.hpp"
#include "model/rfc3339.hpp"

namespace kvirn::model {

// A command from TaxCore.
struct Command {
    std::string CommandID;
    CommandType Type;
    std::optional<std::string> Payload;
    std::optional<std::string> UID;  // the card the command is for

    // [type=%s, commandId=%s, payload=%s, uid=%s], "null" for an absent payload or UID.
    std::string String() const;

    static const json::RecordTable& JsonTable();
};

// The commands file of a local audit. The list is `Items`: a member cannot share its
// record's name.
struct Commands {
    List<Command> Items;  // "commands"

    static const json::RecordTable& JsonTable();
};

struct CommandExecutionResult {
    std::string CommandID;
    bool Success = false;
    Instant DateAndTime;

    static const json::RecordTable& JsonTable();
};

// The request and response of one signed invoice.
struct AuditData {
    std::optional<InvoiceRequest> Request;
    std::optional<InvoiceResponse> Result;

    static const json::RecordTable& JsonTable();
};

// An encrypted audit package.
struct AuditPackage {
    std::string Key;
    std::string IV;
    std::string Payload;

    static const json::RecordTable& JsonTable();
};

// TaxCore's answer to an audit package.
struct AuditStatus {
    std::optional<int64_t> Status;
    List<Command> Commands;

    // [status = %d], or [status = null].
    std::string String() const;

    static const json::RecordTable& JsonTable();
};

struct ProofOfAuditRequest {
    std::string AuditRequestPayload;
    int64_t Sum = 0;    // 1/10,000
    int64_t Limit = 0;  // 1/10,000

    static const json::RecordTable& JsonTable();
};

// The range of total counters an audit covers.
struct StartAudit {
    int64_t StartNumber = 0;
    int64_t EndNumber = 0;

    static const json::RecordTable& JsonTable();
};

struct EndAuditRecord {
    LocalDateTime Timestamp;
    std::optional<Decimal> Sum;

    static const json::RecordTable& JsonTable();
};

// Times of a pending proof of audit, in RFC 3339 form with their own offsets; resent is
// left out when absent.
struct ProofWait {
    OffsetTime Since;
    OffsetTime Last;
    std::optional<OffsetTime> Resent;

    static const json::RecordTable& JsonTable();
};

// TaxCore's access token. The token text is `Value`: a member cannot share its record's name.
struct Token {
    std::string Value;      // "token"
    std::string ExpiresAt;  // as TaxCore wrote it

    static const json::RecordTable& JsonTable();
};

}  // namespace kvirn::model
