/*
 * Describes the two request bodies to the JSON code as tables of fields.
 */
#include "agent/pos/request.hpp"

namespace kvirn::agent {

using json::Field;

const json::RecordTable& InvoiceRequest::JsonTable() {
    using R = InvoiceRequest;
    // Static, like the table below, which is returned by reference and so must outlive the call;
    // both are built once.
    static const json::FieldDesc f[] = {
        json::EmbedBase<R, model::InvoiceRequestDTO>(),
        Field<R, &R::JournalOptions>("journalOptions"),
    };
    static const json::RecordTable t{"agent.InvoiceRequest", f};
    return t;
}

const json::RecordTable& Text::JsonTable() {
    using R = Text;
    static const json::FieldDesc f[] = {
        Field<R, &R::Value>("value"),
    };
    static const json::RecordTable t{"agent.Text", f};
    return t;
}

}  // namespace kvirn::agent
