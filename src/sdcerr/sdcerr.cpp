/*
 * Builds fiscal errors as nodes of the ordinary error chain and reads them back. New and Wrap both
 * end in WithSW, while Code and SW search a chain for the payload stored there.
 */
#include "sdcerr/sdcerr.hpp"

namespace kvirn::sdcerr {

kvirn::Error WithSW(std::string_view code, std::string msg, int sw, kvirn::Error cause) {
    // The text is put together first, because msg and cause are moved away in the return
    // statement.
    std::string text = msg;
    if (!code.empty()) text += fmt::format(" [{}]", code);
    if (cause) text += ": " + cause.Text();
    return kvirn::Error::WithPayload(std::move(text), Error{std::string(code), std::move(msg), sw}, std::move(cause));
}

kvirn::Error New(std::string_view code, std::string msg) { return WithSW(code, std::move(msg), 0); }

kvirn::Error Wrap(std::string_view code, std::string msg, kvirn::Error cause) {
    return WithSW(code, std::move(msg), 0, std::move(cause));
}

std::string Code(const kvirn::Error& err) {
    kvirn::Error cur = err;
    while (cur) {
        auto [fe, node] = cur.Find<Error>();
        // No fiscal payload is left further down, so the chain has no code.
        if (!fe) return {};
        if (!fe->Code.empty()) return fe->Code;
        // A node with an empty code only adds context, so the search goes on below it, from its
        // cause.
        cur = node.Unwrap();
    }
    return {};
}

int SW(const kvirn::Error& err) {
    // Unlike Code, this stops at the first fiscal node even if its status word is 0; a Wrap around
    // a card's refusal therefore hides the refusal's word.
    const Error* fe = err.As<Error>();
    return fe ? fe->SW : 0;
}

}  // namespace kvirn::sdcerr
