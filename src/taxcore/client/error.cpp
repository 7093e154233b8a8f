/*
 * Builds the errors a TaxCore call can end with, each a text and a typed payload over its cause,
 * so that the predicates recognise a kind by its payload and never by its wording.
 */
#include "taxcore/client/error.hpp"

namespace kvirn::taxcore {

kvirn::Error NewError(kvirn::Error cause, bool connectionProblem) {
    std::string text = cause ? "taxcore: " + cause.Text() : "taxcore: internet not available";
    // The text is finished before this line because the cause is moved away here.
    return kvirn::Error::WithPayload(std::move(text), TaxCoreError{connectionProblem}, std::move(cause));
}

bool IsConnectionProblem(const kvirn::Error& err) {
    if (!err) return false;
    // The nearest TaxCore error decides; a wrapped one below it does not.
    const auto* e = err.As<TaxCoreError>();
    return e != nullptr && e->ConnectionProblem;
}

kvirn::Error NewKeystoreError(kvirn::Error cause) {
    std::string text = "Error while accessing the card key: " + cause.Text();
    return kvirn::Error::WithPayload(std::move(text), keystoreError{}, std::move(cause));
}

bool IsKeystoreError(const kvirn::Error& err) { return err && err.As<keystoreError>() != nullptr; }

}  // namespace kvirn::taxcore
