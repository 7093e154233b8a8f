#include "taxcore/client/transport.hpp"

#include <mutex>

#include <fmt/format.h>

#include "taxcore/client/error.hpp"

namespace kvirn::taxcore {
namespace {

int gRenegIndex = -1;
std::once_flag gRenegOnce;

void OnInfo(const SSL* ssl, int where, int) {
    if ((where & SSL_CB_HANDSHAKE_DONE) == 0) return;
    auto* s = const_cast<SSL*>(ssl);
    auto done = reinterpret_cast<intptr_t>(SSL_get_ex_data(s, gRenegIndex)) + 1;
    SSL_set_ex_data(s, gRenegIndex, reinterpret_cast<void*>(done));
    // The first handshake and one renegotiation; a further request is refused.
    if (done >= 2) SSL_set_options(s, SSL_OP_NO_RENEGOTIATION);
}

}  // namespace

void AllowOneRenegotiation(SSL_CTX* ctx) {
    std::call_once(gRenegOnce, [] { gRenegIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr); });
    SSL_CTX_clear_options(ctx, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_info_callback(ctx, OnInfo);
}

Transport::Transport(Options o) {
    httpclient::Options h{
        .Timeout = o.Timeout,
        .ConnectTimeout = o.Timeout,
        .MaxBody = kMaxBody,
        // The trust pool comes from ConfigureTLS alone, never from the built-in paths.
        .NoDefaultRoots = true,
        .Reuse = o.Reuse,
        // A package, proof request or result report that may have arrived is not sent again
        // on a new connection: the next run sends it.
        .SendOnce = true,
    };
    if (o.ConfigureTLS)
        h.ConfigureTLS = [configure = std::move(o.ConfigureTLS)](void* ctx) { return configure(static_cast<SSL_CTX*>(ctx)); };
    http_ = std::make_unique<httpclient::Client>(std::move(h));
}

Transport::~Transport() = default;

Result<HttpResponse> Transport::Do(const HttpRequest& r) {
    httpclient::Request req{.Method = r.Method, .URL = r.URL, .Body = r.Body ? *r.Body : std::string()};
    for (const std::string& h : r.Headers) {
        size_t colon = h.find(':');
        std::string value = colon == std::string::npos ? "" : h.substr(colon + 1);
        while (value.starts_with(' ')) value.erase(0, 1);
        req.Headers.emplace_back(h.substr(0, colon), std::move(value));
    }
    auto a = http_->Do(req);
    if (!a) {
        const auto* net = a.error().As<httpclient::NetFailure>();
        if (net == nullptr) return Fail(Errorf("{} \"{}\": answer body exceeds {} bytes", r.Method, r.URL, kMaxBody));
        kvirn::Error cause = a.error().Unwrap();
        return Fail(kvirn::Error::WithPayload(fmt::format("{} \"{}\": {}", r.Method, r.URL, a.error().Text()),
                                              NetError{net->TimedOut, net->Untrusted}, cause));
    }
    return HttpResponse{a->Status, std::move(a->StatusLine), std::move(a->Body)};
}

}  // namespace kvirn::taxcore
