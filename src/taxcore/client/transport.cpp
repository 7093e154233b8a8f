#include "taxcore/client/transport.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <cstdlib>
#include <mutex>

#include "lib/text/text.hpp"
#include "taxcore/client/error.hpp"

namespace kvirn::taxcore {
namespace {

std::once_flag gCurlOnce;
int gRenegIndex = -1;
std::once_flag gRenegOnce;

std::string Env(const char* upper, const char* lower) {
    if (const char* v = std::getenv(upper); v && *v) return v;
    if (const char* v = std::getenv(lower); v && *v) return v;
    return {};
}

// The host of scheme://[userinfo@]host[:port]/...; brackets of an IPv6 literal removed.
std::string HostOf(const std::string& url) {
    size_t start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    size_t end = url.find_first_of("/?#", start);
    std::string auth = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (size_t at = auth.rfind('@'); at != std::string::npos) auth = auth.substr(at + 1);
    if (!auth.empty() && auth[0] == '[') {
        size_t close = auth.find(']');
        return auth.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    }
    return auth.substr(0, auth.find(':'));
}

bool Loopback(const std::string& host) {
    if (text::AsciiEqualFold(host, "localhost")) return true;
    in_addr a4{};
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
    in6_addr a6{};
    if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
    return false;
}

struct Sink {
    std::string body;
    std::string statusLine;
    bool overflow = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<Sink*>(user);
    size_t len = size * n;
    if (s->body.size() + len > kMaxBody) {
        s->overflow = true;
        return 0;
    }
    s->body.append(data, len);
    return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<Sink*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        size_t sp = line.find(' ');
        s->statusLine = sp == std::string_view::npos ? "" : std::string(text::TrimSpace(line.substr(sp + 1)));
        s->body.clear();  // an interim answer's body is not the answer's
    }
    return size * n;
}

struct TLSHook {
    const std::function<Result<void>(SSL_CTX*)>* configure;
    kvirn::Error err;
};

CURLcode OnSSLContext(CURL*, void* ctx, void* user) {
    auto* hook = static_cast<TLSHook*>(user);
    if (hook->configure == nullptr || !*hook->configure) return CURLE_OK;
    auto r = (*hook->configure)(static_cast<SSL_CTX*>(ctx));
    if (!r) {
        hook->err = r.error();
        return CURLE_ABORTED_BY_CALLBACK;
    }
    return CURLE_OK;
}

void OnInfo(const SSL* ssl, int where, int) {
    if ((where & SSL_CB_HANDSHAKE_DONE) == 0) return;
    auto* s = const_cast<SSL*>(ssl);
    auto done = reinterpret_cast<intptr_t>(SSL_get_ex_data(s, gRenegIndex)) + 1;
    SSL_set_ex_data(s, gRenegIndex, reinterpret_cast<void*>(done));
    // The first handshake and one renegotiation; a further request is refused.
    if (done >= 2) SSL_set_options(s, SSL_OP_NO_RENEGOTIATION);
}

}  // namespace

ProxyChoice ProxyFromEnvironment(const std::string& url) {
    ProxyChoice c;
    if (Loopback(HostOf(url))) return c;
    c.Proxy = url.starts_with("https:") ? Env("HTTPS_PROXY", "https_proxy") : Env("HTTP_PROXY", "http_proxy");
    c.NoProxy = Env("NO_PROXY", "no_proxy");
    return c;
}

void AllowOneRenegotiation(SSL_CTX* ctx) {
    std::call_once(gRenegOnce, [] { gRenegIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr); });
    SSL_CTX_clear_options(ctx, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_info_callback(ctx, OnInfo);
}

struct Transport::Share {
    CURLSH* sh = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    static void Lock(CURL*, curl_lock_data d, curl_lock_access, void* user) {
        static_cast<Share*>(user)->locks[static_cast<size_t>(d)].lock();
    }
    static void Unlock(CURL*, curl_lock_data d, void* user) {
        static_cast<Share*>(user)->locks[static_cast<size_t>(d)].unlock();
    }
};

Transport::Transport(Options o) : o_(std::move(o)) {
    std::call_once(gCurlOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (o_.Reuse) {
        share_ = std::make_unique<Share>();
        share_->sh = curl_share_init();
        curl_share_setopt(share_->sh, CURLSHOPT_LOCKFUNC, &Share::Lock);
        curl_share_setopt(share_->sh, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
        curl_share_setopt(share_->sh, CURLSHOPT_USERDATA, share_.get());
        curl_share_setopt(share_->sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    }
}

Transport::~Transport() {
    if (share_ && share_->sh) curl_share_cleanup(share_->sh);
}

Result<HttpResponse> Transport::Do(const HttpRequest& r) {
    CURL* c = curl_easy_init();
    if (c == nullptr) return Fail(kvirn::Error::WithPayload("taxcore: cannot start an HTTP exchange", NetError{}));
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(c, &curl_easy_cleanup);

    Sink sink;
    TLSHook hook{&o_.ConfigureTLS, {}};
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    for (const std::string& h : r.Headers) headers = curl_slist_append(headers, h.c_str());
    headers = curl_slist_append(headers, "Expect:");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, &curl_slist_free_all);
    ProxyChoice proxy = ProxyFromEnvironment(r.URL);

    curl_easy_setopt(c, CURLOPT_URL, r.URL.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o_.Timeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(o_.Timeout.count()));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.Proxy.c_str());
    if (!proxy.NoProxy.empty()) curl_easy_setopt(c, CURLOPT_NOPROXY, proxy.NoProxy.c_str());
    // The trust pool comes from ConfigureTLS alone, never from libcurl's built-in paths.
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &OnSSLContext);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &hook);
    if (share_) {
        curl_easy_setopt(c, CURLOPT_SHARE, share_->sh);
        curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, 90L);
    } else {
        curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    }
    if (r.Method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
        static const std::string kNone;
        const std::string& body = r.Body ? *r.Body : kNone;  // r outlives the exchange
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.Method.c_str());
    }

    CURLcode rc = curl_easy_perform(c);
    if (sink.overflow)
        return Fail(Errorf("{} \"{}\": answer body exceeds {} bytes", r.Method, r.URL, kMaxBody));
    if (rc != CURLE_OK) {
        std::string why = hook.err ? hook.err.Text() : (errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc));
        long verify = X509_V_OK;
        if (rc == CURLE_PEER_FAILED_VERIFICATION) curl_easy_getinfo(c, CURLINFO_SSL_VERIFYRESULT, &verify);
        const bool untrusted = verify == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
                               verify == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT || verify == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
                               verify == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT || verify == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE;
        return Fail(kvirn::Error::WithPayload(fmt::format("{} \"{}\": {}", r.Method, r.URL, why),
                                              NetError{rc == CURLE_OPERATION_TIMEDOUT, untrusted}, hook.err));
    }
    HttpResponse out;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.Status);
    out.StatusLine = sink.statusLine.empty() ? std::to_string(out.Status) : sink.statusLine;
    out.Body = std::move(sink.body);
    return out;
}

}  // namespace kvirn::taxcore
