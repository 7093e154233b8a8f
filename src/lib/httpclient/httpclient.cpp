/*
 * Runs HTTP exchanges over libcurl easy handles. Client::Do parses the URL, picks the proxy from
 * the environment, takes a handle from the Pool or makes one, sets its options and blocks in
 * curl_easy_perform. Meanwhile the callbacks fill a Reader and a Hooks that live on Do's stack,
 * and their flags tell Do afterwards whether a libcurl error was a body over the limit, a sink
 * that had enough, or a real failure. The handle's options point into that stack frame, so they
 * are cleared before the handle goes back to the Pool for another thread.
 */
#include "lib/httpclient/httpclient.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "lib/httpclient/url.hpp"
#include "lib/text/text.hpp"

namespace kvirn::httpclient {

const Error ErrTooLarge = Error::Sentinel("answer body too large");

namespace {

std::once_flag gCurlOnce;

// A variable that is set but empty counts as unset, so the lower-case name is still tried.
std::string Env(const char* upper, const char* lower) {
    if (const char* v = std::getenv(upper); v && *v) return v;
    if (const char* v = std::getenv(lower); v && *v) return v;
    return {};
}

// Whether a NO_PROXY list names host: "*", the host itself, or a domain above it.
bool NoProxyCovers(std::string_view list, std::string_view host) {
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view entry = text::TrimSpace(list.substr(0, comma));
        // After the last comma the rest becomes empty, which ends the loop.
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (entry == "*") return true;
        if (entry.starts_with('[')) {  // "[::1]:port"
            // "[::1]:8080" gives "::1". If the closing bracket is absent, everything after the
            // opening one is taken.
            entry = entry.substr(1, entry.find(']') == std::string_view::npos ? entry.size() : entry.find(']') - 1);
        } else if (entry.find(':') == entry.rfind(':')) {
            // Reached with one colon or none: "example.com:8080" is cut to "example.com", a plain
            // name stays whole. A bare "::1" has two colons and is not cut.
            entry = entry.substr(0, entry.find(':'));  // a port after a name or IPv4 address
        }
        while (entry.starts_with('.')) entry.remove_prefix(1);
        // An empty entry, as from ",," or a lone ".", names no host.
        if (entry.empty()) continue;
        if (text::AsciiEqualFold(host, entry)) return true;
        // The dot before the suffix is required: "example.com" covers "api.example.com" but not
        // "badexample.com".
        if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
            text::AsciiEqualFold(host.substr(host.size() - entry.size()), entry))
            return true;
    }
    return false;
}

// What OnBody and OnHeader share with Do during one exchange. Either user or body is set, not
// both. overflow and stopped record why OnBody broke off, which libcurl's code alone does not
// tell.
struct Reader {
    const httpclient::Sink* user = nullptr;
    std::string* body = nullptr;
    size_t limit = 0;
    bool overflow = false;
    bool stopped = false;
    std::string statusLine;
    std::vector<std::pair<std::string, std::string>>* headers = nullptr;
};

size_t OnBody(char* data, size_t size, size_t n, void* p) {
    auto* s = static_cast<Reader*>(p);
    size_t len = size * n;
    if (s->user != nullptr) {
        // Returning less than len makes libcurl end the transfer with CURLE_WRITE_ERROR. Do takes
        // that as success when stopped is set.
        if (s->stopped || !(*s->user)(std::string_view(data, len))) {
            s->stopped = true;
            return 0;
        }
        return len;
    }
    // A body of exactly limit bytes passes: with a limit of 10 and 8 held, 2 more are kept, while
    // 3 more fail and none of them is appended.
    if (s->body->size() + len > s->limit) {
        s->overflow = true;
        return 0;
    }
    s->body->append(data, len);
    return len;
}

// libcurl calls this once for each complete header line, status lines and the closing blank line
// included.
size_t OnHeader(char* data, size_t size, size_t n, void* p) {
    auto* s = static_cast<Reader*>(p);
    std::string_view line(data, size * n);
    // Each status line starts a new answer, such as the final one after a 100 or a followed
    // redirect, so what was gathered for the one before is dropped.
    if (line.starts_with("HTTP/")) {
        size_t sp = line.find(' ');
        // "HTTP/1.1 401 Unauthorized" leaves "401 Unauthorized".
        s->statusLine = sp == std::string_view::npos ? "" : std::string(text::TrimSpace(line.substr(sp + 1)));
        s->headers->clear();
        if (s->body != nullptr) s->body->clear();  // an interim answer's body is not the answer's
        return size * n;
    }
    // The blank line that ends the head has no colon and is passed over. Repeated names stay as
    // separate entries, in the order received.
    if (size_t colon = line.find(':'); colon != std::string_view::npos) {
        std::string name(text::TrimSpace(line.substr(0, colon)));
        if (!name.empty()) s->headers->emplace_back(std::move(name), std::string(text::TrimSpace(line.substr(colon + 1))));
    }
    return size * n;
}

// State of one exchange for the callbacks other than the body and header ones. It holds pointers
// to the client's options and the request's functions, so both must outlive the exchange.
struct Hooks {
    const Options* o;
    const std::function<bool()>* abort;
    Error tlsErr;
    int sends = 0;
    const std::function<bool()>* hangup = nullptr;
    std::vector<curl_socket_t> socks;  // with hangup: the exchange's sockets still open
    bool hungUp = false;
};

CURLcode OnSSLContext(CURL*, void* ctx, void* p) {
    auto* h = static_cast<Hooks*>(p);
    if (!h->o->ConfigureTLS) return CURLE_OK;
    if (auto r = h->o->ConfigureTLS(ctx); !r) {
        // A CURLcode cannot carry the error itself, so it is kept here, and Do uses it as the
        // failure's text and cause.
        h->tlsErr = r.error();
        return CURLE_ABORTED_BY_CALLBACK;
    }
    return CURLE_OK;
}

// Called before every sending of the request, on a new or a reused connection.
int OnPrereq(void* p, char*, char*, int, int) {
    auto* h = static_cast<Hooks*>(p);
    // The first sending passes. A second one, such as libcurl's retry after a reused connection
    // turned out dead, is stopped before the request goes out again, and Do sees sends at 2.
    return ++h->sends > 1 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t upTotal, curl_off_t upNow) {
    auto* h = static_cast<Hooks*>(p);
    // A result other than 0 makes libcurl abort the exchange. The function itself is tested first,
    // since this callback is also installed when only Hangup is given.
    if (*h->abort && (*h->abort)()) return 1;
    if (!h->hangup || h->hungUp || !(*h->hangup)()) return 0;
    // A request not yet all out is not sent at all.
    if (h->socks.empty() || upNow < upTotal) return 1;
    // Closes only the sending side, so the server reads the end of its input while its answer can
    // still arrive. hungUp keeps this from being done or asked again.
    for (curl_socket_t s : h->socks) ::shutdown(s, SHUT_WR);
    h->hungUp = true;
    return 0;
}

// With Hangup, the exchange's sockets are known, so that they can be shut; opened close-on-exec.
curl_socket_t OnOpenSocket(void* p, curlsocktype, curl_sockaddr* a) {
    auto* h = static_cast<Hooks*>(p);
    curl_socket_t s = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    if (s != CURL_SOCKET_BAD) h->socks.push_back(s);
    return s;
}

int OnCloseSocket(void* p, curl_socket_t s) {
    auto* h = static_cast<Hooks*>(p);
    // Once closed, the number may be given to an unrelated descriptor; left in the list,
    // OnProgress could shut that one.
    std::erase(h->socks, s);
    return ::close(s);
}

}  // namespace

bool IsLoopback(std::string_view host) {
    if (text::AsciiEqualFold(host, "localhost")) return true;
    // inet_pton needs a terminated string, which a string_view does not promise.
    std::string h(host);
    in_addr a4{};
    if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
    in6_addr a6{};
    if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
    return false;
}

namespace {

// The host of parsed parts without brackets or zone.
std::string BareHost(const URLParts& p) {
    // "[fe80::1%eth0]" becomes "fe80::1", the form that IsLoopback and NoProxyCovers compare.
    std::string out = p.Host;
    if (out.size() >= 2 && out.front() == '[' && out.back() == ']') out = out.substr(1, out.size() - 2);
    if (size_t zone = out.find('%'); zone != std::string::npos) out.resize(zone);
    return out;
}

std::string ProxyOf(const URLParts& p) {
    std::string host = BareHost(p);
    // Tested before the environment is read, so that no proxy variable can carry loopback requests
    // off the machine.
    if (host.empty() || IsLoopback(host)) return {};
    if (NoProxyCovers(Env("NO_PROXY", "no_proxy"), host)) return {};
    if (p.Scheme == "https") return Env("HTTPS_PROXY", "https_proxy");
    if (p.Scheme == "http") return Env("HTTP_PROXY", "http_proxy");
    return {};
}

}  // namespace

std::string HostOf(const std::string& url) {
    auto p = ParseURL(url);
    return p ? BareHost(*p) : std::string();
}

std::string ProxyFor(const std::string& url) {
    auto p = ParseURL(url);
    return p ? ProxyOf(*p) : std::string();
}

// Easy handles kept between exchanges. A handle, and with it its connection cache, is used by
// one thread at a time; the handles share only the name cache and the TLS sessions, which
// libcurl supports across threads under the lock callbacks.
struct Client::Pool {
    static constexpr size_t kIdle = 16;  // beyond, a returned handle is closed

    CURLSH* sh = nullptr;
    // One mutex for each kind of shared data, indexed by libcurl's own number for it, so name
    // lookups and TLS sessions do not wait for each other.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::mutex mu;            // guards idle; never held in a libcurl call
    std::vector<CURL*> idle;  // the last returned at the back

    Pool() {
        sh = curl_share_init();
        // Without a share handle the pool still works: Take then leaves its handles unshared.
        if (sh == nullptr) return;
        curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Pool::Lock);
        curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Pool::Unlock);
        // The lock callbacks get this address back, so the Pool must stay where it was built; for
        // that reason it can't be copied.
        curl_share_setopt(sh, CURLSHOPT_USERDATA, this);
        curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~Pool() {
        // The easy handles go first, because libcurl refuses to clean up a share that is still in
        // use.
        for (CURL* c : idle) curl_easy_cleanup(c);
        if (sh != nullptr) curl_share_cleanup(sh);
    }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // The handle used last (its connections are the likeliest to be alive), or a new one.
    CURL* Take() {
        {
            std::lock_guard l(mu);
            if (!idle.empty()) {
                CURL* c = idle.back();
                idle.pop_back();
                return c;
            }
        }
        CURL* c = curl_easy_init();
        // Set only once per handle: curl_easy_reset in Give keeps the share, as it keeps live
        // connections.
        if (c != nullptr && sh != nullptr) curl_easy_setopt(c, CURLOPT_SHARE, sh);
        return c;
    }
    // Back after an exchange, its options cleared (they point into the exchange) and its
    // connections kept.
    void Give(CURL* c) {
        // Must come before the push: from then on another thread may take the handle.
        curl_easy_reset(c);
        {
            std::lock_guard l(mu);
            if (idle.size() < kIdle) {
                idle.push_back(c);
                return;
            }
        }
        curl_easy_cleanup(c);
    }

    static void Lock(CURL*, curl_lock_data d, curl_lock_access, void* p) {
        static_cast<Pool*>(p)->locks[static_cast<size_t>(d)].lock();
    }
    static void Unlock(CURL*, curl_lock_data d, void* p) { static_cast<Pool*>(p)->locks[static_cast<size_t>(d)].unlock(); }
};

Client::Client(Options o) : o_(std::move(o)) {
    // libcurl's global setup must be done before the first handle is made. call_once lets clients
    // built at the same time wait for a single run of it.
    std::call_once(gCurlOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (o_.Reuse) pool_ = std::make_unique<Pool>();
}

// Defined here, where Pool is a complete type, as unique_ptr needs to delete it.
Client::~Client() = default;

Result<Response> Client::Do(const Request& r, const httpclient::Sink& sink) const {
    // Gives failures to get an answer one shape: the text for people, and a NetFailure whose
    // TimedOut follows from the code.
    auto netFail = [&](int code, std::string text, Error cause = {}, bool untrusted = false) {
        return Fail(Error::WithPayload(std::move(text), NetFailure{code, code == CURLE_OPERATION_TIMEDOUT,
                                                                   curl_easy_strerror(static_cast<CURLcode>(code)), untrusted},
                                       std::move(cause)));
    };
    // The parts the proxy is chosen by are the ones libcurl connects to: a URL the parser
    // refuses goes nowhere.
    auto parts = ParseURL(r.URL);
    if (!parts) return netFail(CURLE_URL_MALFORMAT, parts.error().Text());
    CURL* c = pool_ ? pool_->Take() : curl_easy_init();
    if (c == nullptr) return netFail(CURLE_FAILED_INIT, "cannot start an HTTP exchange");
    // Run after the exchange's buffers are gone: the handle's options are cleared first.
    auto done = [this](CURL* h) {
        if (pool_) return pool_->Give(h);
        curl_easy_reset(h);
        curl_easy_cleanup(h);
    };
    std::unique_ptr<CURL, decltype(done)> easy(c, done);

    curl_slist* list = nullptr;
    bool listOK = true;
    auto add = [&](const std::string& line) {
        // On failure curl_slist_append returns null and leaves the old list as it was, so list
        // keeps its value and is still freed below.
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (next == nullptr) listOK = false;
        else list = next;
    };
    bool expect = false;
    for (const auto& [name, value] : r.Headers) {
        // libcurl reads "Name:" with nothing after it as an order to leave out its own header of
        // that name.
        add(value.empty() ? name + ":" : name + ": " + value);
        expect = expect || text::AsciiEqualFold(name, "Expect");
    }
    // Unless the caller set Expect, libcurl's own is removed; with it, a larger body would wait
    // for a 100 answer before being sent.
    if (!expect) add("Expect:");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);
    if (!listOK) return netFail(CURLE_OUT_OF_MEMORY, "cannot start an HTTP exchange");

    Response out;
    Reader s;
    // With a sink, body stays null and limit is not applied; OnHeader tests for that null before
    // clearing.
    if (sink) s.user = &sink;
    else s.body = &out.Body;
    s.limit = o_.MaxBody;
    s.headers = &out.Headers;
    Hooks hooks{&o_, &r.Abort, {}, 0, r.Hangup ? &r.Hangup : nullptr};
    char errbuf[CURL_ERROR_SIZE] = {};
    std::string proxy = ProxyOf(*parts);
    auto timeout = r.Timeout.count() > 0 ? r.Timeout : o_.Timeout;

    curl_easy_setopt(c, CURLOPT_URL, r.URL.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Keeps libcurl from using signals for time-outs, which would not suit a process with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    if (o_.ConnectTimeout.count() > 0)
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o_.ConnectTimeout.count()));
    if (o_.MaxRedirects > 0) {
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(o_.MaxRedirects));
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    } else {
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    }
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &s);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &s);
    // The proxy is chosen above; libcurl must not read the environment on its own.
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
    // When a proxy tunnels https, its own answer to CONNECT stays out of OnHeader, so it can't be
    // mistaken for the server's headers.
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (o_.NoDefaultRoots) {
        // Null takes away the paths libcurl was built with, leaving only the roots that
        // ConfigureTLS adds.
        curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    } else if (!o_.CAFile.empty() || !o_.CAPath.empty()) {
        // Naming either one replaces both: the other is set to null, or the default roots there
        // would still be trusted.
        curl_easy_setopt(c, CURLOPT_CAINFO, o_.CAFile.empty() ? nullptr : o_.CAFile.c_str());
        curl_easy_setopt(c, CURLOPT_CAPATH, o_.CAPath.empty() ? nullptr : o_.CAPath.c_str());
    } else {
        // Each variable replaces only its own default, so setting one leaves the other path in
        // force.
        if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(c, CURLOPT_CAINFO, f);
        if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) curl_easy_setopt(c, CURLOPT_CAPATH, d);
    }
    if (o_.ConfigureTLS) {
        curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &OnSSLContext);
        curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &hooks);
    }
    if (o_.SendOnce) {
        curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &OnPrereq);
        curl_easy_setopt(c, CURLOPT_PREREQDATA, &hooks);
    }
    if (r.Abort || r.Hangup) {
        // libcurl does not call the progress function at all unless NOPROGRESS is turned off.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &hooks);
    }
    if (r.Hangup) {
        // A connection of its own, closed before the exchange returns: its sockets' hooks
        // point into this call.
        curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
        curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &hooks);
        curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, &OnCloseSocket);
        curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, &hooks);
    } else if (pool_) {
        // A kept connection idle for more than 90 seconds is closed rather than reused.
        curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, 90L);
    } else {
        // With no pool the handle ends with this exchange, so neither its connection nor its TLS
        // session is kept.
        curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    }
    if (r.Method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
        // The explicit size lets the body hold zero bytes. POSTFIELDS keeps only the pointer, so
        // r.Body must stay unchanged until curl_easy_perform returns.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.Body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.Body.data());
        // POSTFIELDS has already made this a POST; CUSTOMREQUEST changes just the method word, so
        // a PUT or DELETE carries the body the same way.
        if (r.Method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.Method.c_str());
    }

    CURLcode rc = curl_easy_perform(c);
    // Tested before rc, which is CURLE_WRITE_ERROR here and would otherwise be reported as a
    // network failure.
    if (s.overflow) return Fail(Error::WithCause(fmt::format("answer body exceeds {} bytes", s.limit), ErrTooLarge));
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && s.stopped)) {
        std::string why;
        // The most telling text wins: the TLS set-up's own error, then the stopped second sending,
        // then libcurl's detailed message, and its general one if errbuf is empty.
        if (hooks.tlsErr) why = hooks.tlsErr.Text();
        else if (o_.SendOnce && hooks.sends > 1) why = "the connection closed before an answer";
        else why = errbuf[0] ? std::string(text::TrimSpace(errbuf)) : curl_easy_strerror(rc);
        // Stays X509_V_OK for other failures, so untrusted is set only when the chain could not be
        // tied to a known root. An expired certificate, for example, leaves it false.
        long verify = X509_V_OK;
        if (rc == CURLE_PEER_FAILED_VERIFICATION) curl_easy_getinfo(c, CURLINFO_SSL_VERIFYRESULT, &verify);
        const bool untrusted = verify == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
                               verify == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT || verify == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
                               verify == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT || verify == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE;
        return netFail(rc, std::move(why), hooks.tlsErr, untrusted);
    }
    // Also reached when the sink stopped early: status and headers are then complete, though the
    // body was not read to its end.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.Status);
    out.StatusLine = s.statusLine.empty() ? std::to_string(out.Status) : s.statusLine;
    return out;
}

}  // namespace kvirn::httpclient
