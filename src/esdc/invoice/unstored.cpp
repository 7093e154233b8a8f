#include "esdc/invoice/unstored.hpp"

#include "lib/fsx/fsx.hpp"

namespace kvirn::esdc::invoice {

const json::RecordTable& SignedInvoice::JsonTable() {
    using R = SignedInvoice;
    static const json::FieldDesc f[] = {
        json::Field<R, &R::Key>("key"),
        json::Field<R, &R::Pos>("pos", json::Omit::Absent),
        json::Field<R, &R::Request>("request"),
        json::Field<R, &R::Copy>("copy", json::Omit::Absent),
        json::Field<R, &R::Response>("response"),
    };
    static const json::RecordTable t{"invoice.SignedInvoice", f};
    return t;
}

Result<void> WriteSignedInvoice(const std::string& path, const std::string& key, const std::optional<std::string>& pos,
                                const model::InvoiceRequest& request, const model::InvoiceRequestDTO* copy,
                                const model::InvoiceResponse& response) {
    // Written from the parts, so that the invoice is not copied for its record.
    std::string out;
    try {
        out = "{\"key\":" + json::Marshal(key);
        if (pos) out += ",\"pos\":" + json::Marshal(*pos);
        out += ",\"request\":" + json::Marshal(request);
        if (copy) out += ",\"copy\":" + json::Marshal(*copy);
        out += ",\"response\":" + json::Marshal(response) + "}\n";
    } catch (const std::exception& e) {
        return Fail(Errorf("invoice: couldn't encode the record of a signed invoice: {}", e.what()));
    }
    Error flush;
    fsx::AtomicOptions how;
    how.mode = 0600;
    how.onFlushFailure = [&flush](const Error& err) { flush = err; };
    TRY(fsx::WriteFileAtomic(path, out, how));
    if (flush) return Fail(flush);
    return {};
}

Result<std::optional<SignedInvoice>> ReadSignedInvoice(const std::string& path) {
    auto data = fsx::ReadFile(path);
    if (!data) {
        if (IsNotExist(data.error())) return std::optional<SignedInvoice>();
        return Fail(data.error());
    }
    SignedInvoice s;
    if (auto r = json::Unmarshal(*data, s); !r) return Fail(Wrapf(r.error(), "invoice: the record {} is unreadable", path));
    if (!s.Request || !s.Response || !s.Response->InvoiceNumber || s.Key.empty())
        return Fail(Errorf("invoice: the record {} is incomplete", path));
    return std::optional<SignedInvoice>(std::move(s));
}

}  // namespace kvirn::esdc::invoice
