// One token request's hold on the card's client key: the module initialised, a logged-in
// read-only session on the card's slot, the client certificate and its signer.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include <openssl/ssl.h>

#include "card/pkcs11/module.hpp"
#include "card/pkcs11/session.hpp"
#include "card/pkcs11/signer.hpp"
#include "lib/error/error.hpp"

namespace kvirn::card::pkcs11 {

class TokenKey {
public:
    // Initialize, the card's slot (reader name; a fallback slot only when its token holds
    // cardCert, read without logging in), a read-only session, Login, the client certificate,
    // its RSA key and the signer. A failure undoes the steps taken and finalises the module.
    static Result<std::unique_ptr<TokenKey>> Open(std::shared_ptr<Module> module, std::string_view reader,
                                                  std::string_view pin, std::span<const uint8_t> cardCert);
    TokenKey(const TokenKey&) = delete;
    TokenKey& operator=(const TokenKey&) = delete;
    // Release() unless done already.
    ~TokenKey();

    // Logout, Close, Finalize; the first error of the three. Later calls do nothing.
    Result<void> Release();

    SlotID Slot() const { return slot_; }
    X509* Certificate() const { return cert_.get(); }
    const std::shared_ptr<tokenSigner>& Signer() const { return signer_; }
    const std::shared_ptr<Session>& TokenSession() const { return session_; }
    // The certificate and the signer as ctx's client certificate (ConfigureClientTLS).
    Result<void> ConfigureTLS(SSL_CTX* ctx) const;

private:
    TokenKey() = default;

    std::shared_ptr<Module> module_;
    std::shared_ptr<Session> session_;
    SlotID slot_ = 0;
    X509Ptr cert_;
    std::shared_ptr<tokenSigner> signer_;
    bool released_ = false;
};

}  // namespace kvirn::card::pkcs11
