/*
 * Ties the members of the audit records to their JSON keys. Each JsonTable keeps a static array of
 * field descriptors and a static table made from the record's name and that array, and returns the
 * table by reference. The first call builds both, later calls return the same object, and the
 * language guards concurrent first calls. The key strings are separate from the member names, so
 * renaming a member leaves the JSON key as it was, while editing a string changes the format. Two
 * records also have a String method that gives a short text form.
 */
#include "model/audit_records.hpp"

namespace kvirn::model {

using json::Field;
using json::Omit;

const json::RecordTable& Command::JsonTable() {
    using R = Command;
    // The array comes before the table because the table is built from it. Static storage keeps
    // the returned reference valid after the call.
    static const json::FieldDesc f[] = {
        Field<R, &R::CommandID>("commandId"),
        Field<R, &R::Type>("type"),
        Field<R, &R::Payload>("payload"),
        Field<R, &R::UID>("uid"),
    };
    static const json::RecordTable t{"model.Command", f};
    return t;
}

std::string Command::String() const {
    // The payload and uid may be absent and are tested before being dereferenced. With commandId 7
    // and neither present, the text ends in "commandId=7, payload=null, uid=null]". A payload
    // holding the word null prints the same way.
    return fmt::format("[type={}, commandId={}, payload={}, uid={}]", Type.Name(), CommandID,
                       Payload ? *Payload : "null", UID ? *UID : "null");
}

const json::RecordTable& Commands::JsonTable() {
    using R = model::Commands;
    // The key differs from the member here: Items goes under "commands".
    static const json::FieldDesc f[] = {
        Field<R, &R::Items>("commands"),
    };
    static const json::RecordTable t{"model.Commands", f};
    return t;
}

const json::RecordTable& CommandExecutionResult::JsonTable() {
    using R = CommandExecutionResult;
    static const json::FieldDesc f[] = {
        Field<R, &R::CommandID>("commandId"),
        Field<R, &R::Success>("success"),
        Field<R, &R::DateAndTime>("dateAndTime"),
    };
    static const json::RecordTable t{"model.CommandExecutionResult", f};
    return t;
}

const json::RecordTable& AuditData::JsonTable() {
    using R = AuditData;
    static const json::FieldDesc f[] = {
        Field<R, &R::Request>("request"),
        Field<R, &R::Result>("result"),
    };
    static const json::RecordTable t{"model.AuditData", f};
    return t;
}

const json::RecordTable& AuditPackage::JsonTable() {
    using R = AuditPackage;
    static const json::FieldDesc f[] = {
        Field<R, &R::Key>("key"),
        Field<R, &R::IV>("iv"),
        Field<R, &R::Payload>("payload"),
    };
    static const json::RecordTable t{"model.AuditPackage", f};
    return t;
}

const json::RecordTable& AuditStatus::JsonTable() {
    using R = AuditStatus;
    static const json::FieldDesc f[] = {
        Field<R, &R::Status>("status"),
        Field<R, &R::Commands>("commands"),
    };
    static const json::RecordTable t{"model.AuditStatus", f};
    return t;
}

std::string AuditStatus::String() const {
    // Status may be absent, so it is tested before the dereference below. The command list is left
    // out of the text in both cases.
    if (!Status) return "[status = null]";
    return fmt::format("[status = {}]", *Status);
}

const json::RecordTable& ProofOfAuditRequest::JsonTable() {
    using R = ProofOfAuditRequest;
    static const json::FieldDesc f[] = {
        Field<R, &R::AuditRequestPayload>("auditRequestPayload"),
        Field<R, &R::Sum>("sum"),
        Field<R, &R::Limit>("limit"),
    };
    static const json::RecordTable t{"model.ProofOfAuditRequest", f};
    return t;
}

const json::RecordTable& StartAudit::JsonTable() {
    using R = StartAudit;
    static const json::FieldDesc f[] = {
        Field<R, &R::StartNumber>("startNumber"),
        Field<R, &R::EndNumber>("endNumber"),
    };
    static const json::RecordTable t{"model.StartAudit", f};
    return t;
}

const json::RecordTable& EndAuditRecord::JsonTable() {
    using R = EndAuditRecord;
    static const json::FieldDesc f[] = {
        Field<R, &R::Timestamp>("timestamp"),
        Field<R, &R::Sum>("sum"),
    };
    static const json::RecordTable t{"model.EndAuditRecord", f};
    return t;
}

const json::RecordTable& ProofWait::JsonTable() {
    using R = ProofWait;
    // Resent alone carries an explicit omit rule, while the other two use the default of Field.
    static const json::FieldDesc f[] = {
        Field<R, &R::Since>("since"),
        Field<R, &R::Last>("last"),
        Field<R, &R::Resent>("resent", Omit::Absent),
    };
    static const json::RecordTable t{"model.ProofWait", f};
    return t;
}

const json::RecordTable& Token::JsonTable() {
    using R = Token;
    // The key differs from the member here too: Value goes under "token".
    static const json::FieldDesc f[] = {
        Field<R, &R::Value>("token"),
        Field<R, &R::ExpiresAt>("expiresAt"),
    };
    static const json::RecordTable t{"model.Token", f};
    return t;
}

}  // namespace kvirn::model
