/*
 * Runs the calls of one PKCS#11 session: login, object search, attribute reads and signing, and
 * picks the client certificate with its key. Most methods start with begin, which holds the
 * module's shared lock and then the session's own mutex until the method ends, so multi-step
 * operations on one session do not mix. Argument and result buffers live in a cmem for the length
 * of the call. findClientCertificate works on an objectStore, so it can also run without a token.
 */
#include "card/pkcs11/session.hpp"

#include <openssl/err.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "card/pkcs11/call_memory.hpp"

namespace kvirn::card::pkcs11 {
namespace {

constexpr size_t kFindBatch = 32;
constexpr uint64_t kMaxAttributeLen = 16 * 1024 * 1024;
constexpr int kSignAttempts = 3;
constexpr uint64_t kMaxSignatureLen = 65536;
constexpr uint64_t kDefaultSignatureLen = 1024;

// The reason OpenSSL gives for the last failure, emptying its queue.
std::string OpenSSLReason() {
    // Zero means that OpenSSL queued nothing, and the general text is used. Emptying the queue
    // afterwards keeps this failure from being reported for a later one.
    unsigned long e = ERR_peek_last_error();
    const char* r = e ? ERR_reason_error_string(e) : nullptr;
    std::string s = r ? r : "malformed certificate";
    ERR_clear_error();
    return s;
}

Result<X509Ptr> ParseCertificate(const Bytes& der) {
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) return Fail(Errorf("x509: {}", OpenSSLReason()));
    // d2i_X509 moves p past what it parsed. One extra byte after a valid certificate leaves p
    // short of the end and is refused.
    if (p != der.data() + der.size()) return Fail(kvirn::Error::New("x509: trailing data"));
    return cert;
}

struct certCandidate {
    X509Ptr cert;
    Bytes id;
};

struct keyCandidate {
    ObjectHandle h = 0;
    Bytes id;
    // Stays true when CKA_SIGN cannot be read, so a token that hides the attribute can still be
    // used.
    bool sign = true;
};

}  // namespace

// The error is dropped, for instance when the module has already been unloaded and there is
// nothing left to close.
Session::~Session() { (void)Close(); }

// The module lock comes first and the session mutex second, the same order as in Close; mixing the
// orders could deadlock. closed_ is tested only once the mutex is held.
Result<Session::Begun> Session::begin() {
    Begun b{TRY(module_->acquire()), std::unique_lock(mu_)};
    if (closed_) return Fail(Wrap(ErrorValue(ckr::kSessionClosed), "pkcs11: session already closed"));
    return b;
}

Result<void> Session::Login(std::string_view pin) {
    auto held = TRY(begin());
    cmem m;
    uint8_t* p = m.copy(pin, true);
    uint64_t rv = module_->invoke(fn::kLogin, handle_, cku::kUser, p, pin.size());
    // An existing login counts as success, just as Logout accepts a session that is not logged in,
    // so both can be repeated.
    if (rv == ckr::kOk || rv == ckr::kUserAlreadyLoggedIn) return {};
    return Fail(ckErr(fn::kLogin, rv));
}

Result<void> Session::Logout() {
    auto held = TRY(begin());
    uint64_t rv = module_->invoke(fn::kLogout, handle_);
    if (rv == ckr::kOk || rv == ckr::kUserNotLoggedIn) return {};
    return Fail(ckErr(fn::kLogout, rv));
}

Result<void> Session::Close() {
    // Does not use begin, because that would turn a second Close into an error instead of a
    // success.
    auto release = TRY(module_->acquire());
    std::lock_guard lock(mu_);
    if (closed_) return {};
    // Set before the call, so a close that fails is not tried again, not even by the destructor.
    closed_ = true;
    if (uint64_t rv = module_->invoke(fn::kCloseSession, handle_); rv != ckr::kOk)
        return Fail(ckErr(fn::kCloseSession, rv));
    return {};
}

// Returns at most max handles; 0 or less means no limit. With max = 40 the first request asks for
// 32 handles and the second for 8.
Result<std::vector<ObjectHandle>> Session::FindObjects(const std::vector<Attribute>& tmpl, int max) {
    auto held = TRY(begin());
    const layout& l = module_->layout_;
    const size_t w = static_cast<size_t>(l.ulong);
    cmem m;
    uint8_t* array = m.alloc(tmpl.size() * l.attribute().size);
    for (size_t i = 0; i < tmpl.size(); i++)
        l.putAttribute(array, i, tmpl[i].Type, m.copy(tmpl[i].Value), tmpl[i].Value.size());
    if (uint64_t rv = module_->invoke(fn::kFindObjectsInit, handle_, array, tmpl.size()); rv != ckr::kOk)
        return Fail(ckErr(fn::kFindObjectsInit, rv));

    std::vector<ObjectHandle> found;
    kvirn::Error failed;
    uint8_t* handles = m.alloc(kFindBatch * w);
    uint8_t* count = m.alloc(w);
    for (;;) {
        size_t batch = kFindBatch;
        if (max > 0) {
            if (found.size() >= static_cast<size_t>(max)) break;
            batch = std::min(kFindBatch, static_cast<size_t>(max) - found.size());
        }
        // Reset for each batch, so a module that leaves the count untouched reads as "no more
        // objects" and ends the loop.
        l.PutUlong(count, 0);
        if (uint64_t rv = module_->invoke(fn::kFindObjects, handle_, handles, batch, count); rv != ckr::kOk) {
            failed = ckErr(fn::kFindObjects, rv);
            break;
        }
        // Limits the reads to the handles requested, whatever count the module reports.
        uint64_t got = std::min<uint64_t>(batch, l.GetUlong(count));
        if (got == 0) break;
        for (uint64_t i = 0; i < got; i++) found.push_back(l.GetUlong(handles + i * w));
    }
    // Runs after a failed batch as well, since an unfinished search would block the next one in
    // this session. The earlier failure takes precedence over an error from here.
    uint64_t rv = module_->invoke(fn::kFindObjectsFinal, handle_);
    if (failed) return Fail(failed);
    if (rv != ckr::kOk) return Fail(ckErr(fn::kFindObjectsFinal, rv));
    return found;
}

Result<Bytes> Session::GetAttribute(ObjectHandle object, AttributeType type) {
    auto held = TRY(begin());
    const layout& l = module_->layout_;
    cmem m;
    uint8_t* attr = m.alloc(l.attribute().size);
    // A null value pointer asks for the length alone; the second call fetches the bytes.
    l.putAttribute(attr, 0, type, nullptr, 0);
    if (uint64_t rv = module_->invoke(fn::kGetAttributeValue, handle_, object, attr, 1); rv != ckr::kOk)
        return Fail(ckErr(fn::kGetAttributeValue, rv));
    uint64_t len = l.attributeLen(attr, 0);
    // All bits set is how a module marks a value it cannot give, so this must be tested before the
    // size limit.
    if (len == l.UlongMask()) return Fail(ckErr(fn::kGetAttributeValue, ckr::kAttributeTypeInvalid));
    if (len == 0) return Bytes{};
    if (len > kMaxAttributeLen) return Fail(Errorf("pkcs11: C_GetAttributeValue: implausible length {}", len));
    uint8_t* value = m.alloc(len);
    l.putAttribute(attr, 0, type, value, len);
    if (uint64_t rv = module_->invoke(fn::kGetAttributeValue, handle_, object, attr, 1); rv != ckr::kOk)
        return Fail(ckErr(fn::kGetAttributeValue, rv));
    uint64_t got = l.attributeLen(attr, 0);
    // The module claims more than was allocated, so copying got bytes would read past value.
    if (got > len) return Fail(Errorf("pkcs11: C_GetAttributeValue: length grew from {} to {}", len, got));
    return Bytes(value, value + got);
}

// Takes no lock, because the FindObjects and GetAttribute calls it leads to each call begin
// themselves.
Result<ClientCertificate> Session::FindClientCertificate() { return findClientCertificate(*this, module_->layout_); }

Result<Bytes> Session::Sign(MechanismType mechanism, std::span<const uint8_t> parameter, ObjectHandle key,
                            std::span<const uint8_t> data) {
    auto held = TRY(begin());
    const layout& l = module_->layout_;
    cmem m;
    uint8_t* param = m.copy(parameter);
    uint8_t* mech = m.alloc(l.mechanism().size);
    l.putMechanism(mech, mechanism, param, parameter.size());
    if (uint64_t rv = module_->invoke(fn::kSignInit, handle_, mech, key); rv != ckr::kOk)
        return Fail(ckErr(fn::kSignInit, rv));
    uint8_t* in = m.copy(data);
    uint8_t* len = m.alloc(static_cast<size_t>(l.ulong));
    // Asking for the size with a null output does not end the signing operation, so the loop can
    // go on without another C_SignInit.
    if (uint64_t rv = module_->invoke(fn::kSign, handle_, in, data.size(), nullptr, len); rv != ckr::kOk)
        return Fail(ckErr(fn::kSign, rv));
    for (int attempt = 0; attempt < kSignAttempts; attempt++) {
        uint64_t size = l.GetUlong(len);
        // A missing or implausible size is replaced: a reported 0 gives a 1024-byte buffer, and a
        // 256-byte signature is then cut to 256 by got.
        if (size == 0 || size > kMaxSignatureLen) size = kDefaultSignatureLen;
        uint8_t* sig = m.alloc(size);
        l.PutUlong(len, size);
        uint64_t rv = module_->invoke(fn::kSign, handle_, in, data.size(), sig, len);
        // The operation stays active after this answer, and len is read again for the next buffer
        // size.
        if (rv == ckr::kBufferTooSmall) continue;
        if (rv != ckr::kOk) return Fail(ckErr(fn::kSign, rv));
        uint64_t got = std::min(size, l.GetUlong(len));
        return Bytes(sig, sig + got);
    }
    return Fail(ckErr(fn::kSign, ckr::kBufferTooSmall));
}

Result<ClientCertificate> findClientCertificate(objectStore& store, const layout& l) {
    auto certs = TRY(store.FindObjects(
        {{cka::kClass, l.Ulong(cko::kCertificate)}, {cka::kCertificateType, l.Ulong(ckc::kX509)}}, 0));
    auto keyHandles = TRY(store.FindObjects({{cka::kClass, l.Ulong(cko::kPrivateKey)}}, 0));

    std::vector<keyCandidate> keys;
    for (ObjectHandle h : keyHandles) {
        keyCandidate k{h};
        // An unreadable id stays empty and cannot match, because certificates with an empty id are
        // skipped in the pairing.
        if (auto id = store.GetAttribute(h, cka::kId)) k.id = std::move(*id);
        if (auto sign = store.GetAttribute(h, cka::kSign); sign && sign->size() == 1) k.sign = (*sign)[0] != 0;
        keys.push_back(std::move(k));
    }

    std::vector<certCandidate> kept;
    kvirn::Error lastFailure;
    for (ObjectHandle h : certs) {
        auto value = store.GetAttribute(h, cka::kValue);
        if (!value) {
            // One unreadable or malformed certificate does not stop the search. The last such
            // failure is reported only if no certificate is left.
            lastFailure = value.error();
            continue;
        }
        auto cert = ParseCertificate(*value);
        if (!cert) {
            lastFailure = cert.error();
            continue;
        }
        certCandidate c{std::move(*cert), {}};
        if (auto id = store.GetAttribute(h, cka::kId)) c.id = std::move(*id);
        kept.push_back(std::move(c));
    }

    if (kept.empty()) {
        if (lastFailure)
            return Fail(kvirn::Error::WithCause(fmt::format("{}: {}", ErrNoCertificate.Text(), lastFailure.Text()),
                                                ErrNoCertificate));
        return Fail(ErrNoCertificate);
    }
    if (keys.empty()) return Fail(ErrNoPrivateKey);

    // The first certificate in token order that has a signing key with the same id wins, even if
    // an earlier certificate has no partner.
    for (certCandidate& c : kept) {
        if (c.id.empty()) continue;
        for (const keyCandidate& k : keys)
            if (k.sign && k.id == c.id) return ClientCertificate{std::move(c.cert), k.h};
    }
    // With no pair, the first certificate goes with the first key able to sign, or with the first
    // key if none is. The two may then not belong together.
    const keyCandidate* fallback = &keys.front();
    for (const keyCandidate& k : keys)
        if (k.sign) {
            fallback = &k;
            break;
        }
    return ClientCertificate{std::move(kept.front().cert), fallback->h};
}

}  // namespace kvirn::card::pkcs11
