/*
 * Talks to TaxCore over TLS, using a token that is obtained with the card's key. The API methods
 * go through call, which gets the address, takes a token from ensureToken, sends the request over
 * the shared transport http_ and passes failures to processError for logging, notices and
 * classification. A missing or expired token is requested on the way, over a separate transport
 * that authenticates with the card. InitService has to supply the PIN before that can work. The
 * PIN, the token, its expiry and the time of the last notice are shared between threads under mu_,
 * and token changes are published on the bus.
 */
#include "taxcore/client/client.hpp"

#include <openssl/ssl.h>

#include "card/pkcs11/token_key.hpp"
#include "lib/json/json.hpp"
#include "lib/text/text.hpp"
#include "logging/log.hpp"
#include "taxcore/client/expiry.hpp"

namespace kvirn::taxcore {
namespace {

constexpr std::string_view kTokenPath = "api/v3/sdc/token";
constexpr auto kNoticeWindow = std::chrono::seconds(300);

bool Blank(std::string_view s) { return text::TrimSpace(s).empty(); }

// The first module of paths that loads.
Result<std::shared_ptr<card::pkcs11::Module>> LoadModule(const std::vector<std::string>& paths) {
    // The order of the paths is the order of preference. If none loads, the error of the first is
    // returned, since that is the preferred library; the others' errors are in the log.
    if (paths.empty()) return Fail(kvirn::Error::New("no PKCS#11 library"));
    kvirn::Error first;
    for (size_t i = 0; i < paths.size(); i++) {
        auto m = card::pkcs11::Module::Load(paths[i]);
        if (m) {
            if (i == 0)
                logging::Debug("PKCS#11 library", {{"path", paths[i]}});
            else
                logging::Info("Using another PKCS#11 library", {{"path", paths[i]}});
            return m;
        }
        if (!first) first = m.error();
        if (paths.size() > 1) logging::Warn("Couldn't load the PKCS#11 library", {{"path", paths[i]}, {"err", m.error()}});
    }
    return Fail(first);
}

}  // namespace

// Has no shortcut for a blank body, unlike the two decoders below: without a token there is
// nothing to go on with.
Result<model::Token> DecodeToken(std::string_view body) {
    model::Token t;
    if (auto r = json::Unmarshal(body, t); !r) return Fail(Wrap(r.error(), "invalid token response"));
    return t;
}

// A blank body and a list left unset after decoding both mean that there are no commands, not an
// error.
Result<std::vector<model::Command>> DecodeCommands(std::string_view body) {
    model::List<model::Command> list;
    if (Blank(body)) return std::vector<model::Command>{};
    TRY(json::Unmarshal(body, list));
    return list ? std::move(*list) : std::vector<model::Command>{};
}

Result<model::AuditStatus> DecodeAuditStatus(std::string_view body) {
    model::AuditStatus s;
    // A blank body succeeds with a default AuditStatus, so the caller has to look at Status before
    // it takes the package as accepted.
    if (Blank(body)) return s;
    TRY(json::Unmarshal(body, s));
    return s;
}

Result<std::unique_ptr<Client>> Client::New(Deps deps) {
    // The required parts are checked once here, and the rest of the class calls them without
    // looking again. SystemNow is optional and falls back to the system clock.
    if (!deps.Bus || !deps.Now || !deps.Online || !deps.BaseURI || !deps.Card || !deps.PKCS11Paths)
        return Fail(kvirn::Error::New("taxcore: the client needs Bus, Now, Online, BaseURI, Card and PKCS11Paths"));
    if (!deps.SystemNow) deps.SystemNow = [] { return std::chrono::system_clock::now(); };
    return std::unique_ptr<Client>(new Client(std::move(deps)));
}

Client::Client(Deps deps) : deps_(std::move(deps)) {
    // Connections are reused between calls. The callback captures this, which holds because the
    // client owns the transport.
    http_ = std::make_unique<Transport>(Transport::Options{
        .ConfigureTLS = [this](SSL_CTX* ctx) { return baseTLS(ctx, trustPool()); },
        .Reuse = true,
    });
}

// Concurrent first callers wait for one load, and later calls get the same pool. The client keeps
// its own reference and the returned pointer is borrowed.
X509_STORE* Client::trustPool() {
    // Reading the system's roots is most of the work of a start: done when TLS first needs them.
    std::call_once(poolOnce_, [this] {
        pool_ = std::shared_ptr<X509_STORE>(RootPool(deps_.RootsDir).release(), X509_STORE_free);
    });
    return pool_.get();
}

Result<void> Client::baseTLS(SSL_CTX* ctx, X509_STORE* pool) {
    // SSL_CTX_set_cert_store takes over one reference to the pool. The extra one added first keeps
    // the pool alive for its owner when the context is freed.
    if (pool != nullptr && X509_STORE_up_ref(pool) == 1) SSL_CTX_set_cert_store(ctx, pool);
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
        return Fail(kvirn::Error::New("taxcore: cannot set the lowest TLS version"));
    AllowOneRenegotiation(ctx);
    return {};
}

// A new serial drops the token, which belongs to the previous card, and announces that it is gone.
// The same serial keeps a token it already has and announces it again; with no token nothing is
// published. The event goes out after mu_ is released.
void Client::InitService(std::string pin, std::string serial) {
    std::optional<bool> publish;
    {
        std::lock_guard lock(mu_);
        pin_ = std::move(pin);
        pinSet_ = true;
        if (serial != serial_) {
            serial_ = std::move(serial);
            token_.clear();
            publish = false;
        } else if (!token_.empty()) {
            publish = true;
        }
    }
    if (publish) deps_.Bus->Publish(events::SecureToken{*publish});
}

// Forgets the PIN but leaves the token. Calls still fail until the next InitService, because
// ensureToken checks for the PIN first, while TokenExpired may go on answering false.
void Client::Clear() {
    {
        std::lock_guard lock(mu_);
        pin_.clear();
        pinSet_ = false;
    }
    logging::Info("Clear", {{"service", "security"}});
}

bool Client::Initialized() {
    std::lock_guard lock(mu_);
    return pinSet_;
}

bool Client::TokenExpired() {
    std::lock_guard lock(mu_);
    return tokenExpiredLocked();
}

// Needs mu_ held. An empty token counts as expired whatever expiresAt_ says. A token is still good
// at the very moment of its expiry and expired after it.
bool Client::tokenExpiredLocked() const { return token_.empty() || expiresAt_.Before(deps_.Now()); }

// The path comes without a leading slash; the one between base and path is added here.
Result<std::string> Client::url(const std::string& path) const {
    std::string base = deps_.BaseURI();
    if (base.empty())
        return Fail(kvirn::Error::New("Couldn't construct the endpoint path because the baseUri hasn't been set yet."));
    return base + "/" + path;
}

Result<std::string> Client::ensureToken() {
    // Held during the whole token request, so callers arriving meanwhile wait and then use the new
    // token instead of each asking for one.
    std::lock_guard lock(mu_);
    if (!pinSet_) return Fail(kvirn::Error::New("Can't obtain RestTemplate because the service is not initialized"));
    if (tokenExpiredLocked()) {
        logging::Debug("Token expired");
        TRY(requestTokenLocked());
    }
    // The request can succeed without yielding a token, when the device is offline or the answer's
    // value is empty, so this is checked again.
    if (!token_.empty()) return token_;
    return Fail(kvirn::Error::New("Couldn't obtain RestTemplate because token is missing"));
}

// Needs mu_ held. The module is kept after the first success. A failure stores nothing, so the
// next request asks for the paths and tries again.
Result<std::shared_ptr<card::pkcs11::Module>> Client::moduleLocked() {
    if (module_) return module_;
    auto paths = TRY(deps_.PKCS11Paths());
    module_ = TRY(LoadModule(paths));
    return module_;
}

// Needs mu_ held. Opens the card's key, makes one request authenticated with it and stores the
// token with its expiry. Failures of the module or the key come back as keystore errors, which
// processError treats apart from the rest.
Result<void> Client::requestTokenLocked() {
    if (!deps_.Online()) return {};
    const std::string u = TRY(url(std::string(kTokenPath)));
    logging::Debug("Requesting token", {{"url", u}});
    requesting_ = true;
    // Resets the flag on each way out, including the early returns hidden in TRY.
    struct Done {
        std::atomic<bool>& f;
        ~Done() { f = false; }
    } done{requesting_};

    // The old token goes before the attempt, so a failed request leaves none behind.
    token_.clear();
    deps_.Bus->Publish(events::SecureToken{false});

    auto module = moduleLocked();
    if (!module) return Fail(NewKeystoreError(module.error()));
    std::vector<uint8_t> cardCert;
    // The certificate is optional here: if the card does not give it, Open gets an empty one.
    if (auto der = deps_.Card->CertificateDER()) cardCert = std::move(*der);
    auto key = card::pkcs11::TokenKey::Open(*module, deps_.Card->TerminalName(), pin_, cardCert);
    if (!key) return Fail(NewKeystoreError(key.error()));
    const card::pkcs11::TokenKey* k = key->get();

    // A pool of its own for this request, and a transport whose connection ends with it.
    std::shared_ptr<X509_STORE> pool(RootPool(deps_.RootsDir).release(), X509_STORE_free);
    kvirn::Error keyErr;  // the card key refused by TLS: a card-key failure, not the network's
    Transport tls(Transport::Options{
        .ConfigureTLS =
            [pool, k, &keyErr](SSL_CTX* ctx) -> Result<void> {
                TRY(baseTLS(ctx, pool.get()));
                auto r = k->ConfigureTLS(ctx);
                if (!r) keyErr = r.error();
                return r;
            },
        .Reuse = false,
    });
    // TLS uses the card's key during this call, so the key stays open until it returns. It is
    // released straight after, before the checks below can return early.
    auto answer = tls.Do(HttpRequest{.Method = "GET", .URL = u, .Body = std::nullopt, .Headers = {}});
    (void)(*key)->Release();
    // Has to come before the check of answer: a refused key makes the request fail too, and would
    // otherwise be reported as the request's own error.
    if (keyErr) return Fail(NewKeystoreError(keyErr));
    if (!answer) return Fail(answer.error());
    if (answer->Status < 200 || answer->Status > 299) return Fail(Errorf("token request failed: {}", answer->StatusLine));
    auto t = TRY(DecodeToken(answer->Body));
    // Parsed before anything is stored, so a token whose expiry cannot be read is not kept.
    auto expires = TRY(ParseExpiresAt(t.ExpiresAt));

    token_ = t.Value;
    expiresAt_ = expires;
    // An empty value is stored but not announced; ensureToken then reports the token as missing.
    if (!token_.empty()) {
        deps_.Bus->Publish(events::SecureToken{true});
        deps_.Bus->NotifyInfo("info.secure-connection-success");
        logging::Debug("Token received", {{"expiresAt", t.ExpiresAt}});
    }
    return {};
}

// Says yes at most once per kNoticeWindow and records the time when it does. After a yes at
// 12:00:00, a call at 12:04:59 gets no and one at 12:05:00 gets yes. It takes mu_ itself.
bool Client::shouldNotify() {
    std::lock_guard lock(mu_);
    auto now = deps_.SystemNow();
    if (lastNotify_ && now - *lastNotify_ < kNoticeWindow) return false;
    lastNotify_ = now;
    return true;
}

// Logs the failure, decides whether the user is told and wraps the error. Keystore failures are
// wrapped with false and all others with true.
kvirn::Error Client::processError(const std::string& location, const kvirn::Error& err) {
    if (IsKeystoreError(err)) {
        // This one PKCS#11 code is logged without a notice to the user; other keystore failures
        // raise one.
        if (err.Text().find("CKR_GENERAL_ERROR") == std::string::npos) deps_.Bus->NotifyError("error.keystore-error");
        logging::Warn("Error in security layer", {{"err", err}});
        return NewError(err, false);
    }
    const NetError* net = err.As<NetError>();
    const bool network = net != nullptr;
    const std::string& t = err.Text();
    // Failures that are not the network's are recognised by their wording: "token request failed:
    // ..." matches "token", and the errors of url and ensureToken match "baseUri" and
    // "RestTemplate". Rewording those messages changes which failures can raise a notice.
    const bool related = network || t.find("token") != std::string::npos ||
                         t.find("RestTemplate") != std::string::npos || t.find("baseUri") != std::string::npos;
    // Without the tax authority's roots every call fails this way: said at once, not as a
    // plain transport failure.
    const bool untrusted = network && net->Untrusted;
    if (untrusted)
        logging::Error("TaxCore's certificate chain is not trusted; install the tax authority's root certificates "
                       "in the roots folder",
                       {{"folder", deps_.RootsDir}, {"location", location}, {"err", err}});
    // A network failure raises no notice unless the certificate chain was not trusted.
    if (related && shouldNotify() && (!network || untrusted)) deps_.Bus->NotifyWarning("error.secure-connection-failed");
    logging::Warn("Error while accessing resource", {{"location", location}, {"err", err}});
    return NewError(err, true);
}

Result<Client::Answer> Client::call(const std::string& method, const std::string& path,
                                    std::optional<std::string> body) {
    // Offline ends the call here, with no request, log line or notice.
    if (!deps_.Online()) return Fail(NewError({}, true));
    auto u = url(path);
    if (!u) return Fail(processError("", u.error()));
    // ensureToken has released mu_ by the time it returns, which processError relies on, since
    // shouldNotify locks it again.
    auto token = ensureToken();
    if (!token) return Fail(processError(*u, token.error()));

    HttpRequest r{.Method = method, .URL = *u, .Body = std::move(body), .Headers = {}};
    r.Headers.push_back("TaxCoreAuthenticationToken: " + *token);
    r.Headers.push_back("Accept: application/json");
    if (r.Body) r.Headers.push_back("Content-Type: application/json");
    logging::Debug("HTTP " + method + " " + *u);
    auto answer = http_->Do(r);
    if (!answer) return Fail(processError(*u, answer.error()));
    logging::Debug("Response " + answer->StatusLine);
    if (answer->Status == 401) {
        // A refused token is not used again: the next call asks for a new one.
        bool dropped = false;
        {
            std::lock_guard lock(mu_);
            // Another thread may have fetched a new token while this request was under way.
            // Comparing with the one that was sent keeps the new one from being dropped.
            if (token_ == *token) {
                token_.clear();
                dropped = true;
            }
        }
        if (dropped) deps_.Bus->Publish(events::SecureToken{false});
    }
    // A 401 ends here as well: the call fails and is not repeated with a new token.
    if (answer->Status < 200 || answer->Status > 299) {
        auto e = Errorf("{}: {}", answer->StatusLine, text::TrimSpace(answer->Body));
        return Fail(processError(*u, e));
    }
    // The address goes back with the body, so that a caller that cannot decode it can name it in
    // the log.
    return Answer{answer->Status, std::move(answer->Body), *u};
}

Result<std::vector<model::Command>> Client::InitializationCommands() {
    logging::Debug("getInitializationCommands()");
    // An error from call has already been through processError and is passed on as it is. Just the
    // decoding error below still needs it.
    auto a = TRY(call("GET", "api/v3/sdc/commands", std::nullopt));
    auto cmds = DecodeCommands(a.body);
    if (!cmds) return Fail(processError(a.url, cmds.error()));
    return cmds;
}

Result<std::vector<model::Command>> Client::NotifyOnlineStatus(bool online) {
    logging::Debug("notifyOnlineStatus", {{"online", online}});
    // The body is a bare JSON true or false, not an object. TaxCore may answer with commands,
    // which are returned to the caller.
    auto a = TRY(call("PUT", "api/v3/sdc/status", std::string(online ? "true" : "false")));
    auto cmds = DecodeCommands(a.body);
    if (!cmds) return Fail(processError(a.url, cmds.error()));
    return cmds;
}

Result<void> Client::NotifyCommandProcessed(const model::CommandExecutionResult& result) {
    logging::Debug("notifyCommandProcessed", {{"commandId", result.CommandID}, {"success", result.Success}});
    // The command is named in the path and the body carries nothing but its success. The content
    // of the answer is not used.
    TRY(call("PUT", "api/v3/sdc/commands/" + result.CommandID, std::string(result.Success ? "true" : "false")));
    return {};
}

Result<void> Client::RequestProofOfAudit(const model::ProofOfAuditRequest& request) {
    logging::Debug("requestProofOfAudit", {{"sum", request.Sum}, {"limit", request.Limit}});
    TRY(call("POST", "api/v3/sdc/audit-proof", json::Marshal(request)));
    return {};
}

Result<model::AuditStatus> Client::SubmitAuditPackage(const model::AuditPackage& package) {
    logging::Debug("submitAuditPackage()");
    // Success means that TaxCore answered with a status that could be decoded, not that it
    // accepted the package. The caller decides by Status.
    auto a = TRY(call("POST", "api/v3/sdc/audit", json::Marshal(package)));
    auto s = DecodeAuditStatus(a.body);
    if (!s) return Fail(processError(a.url, s.error()));
    return s;
}

}  // namespace kvirn::taxcore
