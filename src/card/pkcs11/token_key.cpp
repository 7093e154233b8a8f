/*
 * Opens the card's client key in a fixed order of steps and undoes them in reverse. Each failure
 * in Open after Initialize leaves through one of two lambdas, which finalise the module and, once
 * a session exists, close it first.
 */
#include "card/pkcs11/token_key.hpp"

#include "card/pkcs11/tls.hpp"
#include "logging/log.hpp"

namespace kvirn::card::pkcs11 {

Result<std::unique_ptr<TokenKey>> TokenKey::Open(std::shared_ptr<Module> module, std::string_view reader,
                                                 std::string_view pin, std::span<const uint8_t> cardCert) {
    TRY(module->Initialize());
    auto finalizing = [&](kvirn::Error err) {
        (void)module->Finalize();
        return Fail(std::move(err));
    };

    auto choice = module->SelectCardSlot(reader, cardCert);
    if (!choice) return finalizing(choice.error());
    if (!choice->matched)
        logging::Warn("Couldn't detect the slot. Fallback to first slot with a token", {{"slot", choice->slot}});

    auto session = module->OpenSession(choice->slot, false);
    if (!session) return finalizing(session.error());
    auto closing = [&](kvirn::Error err, bool logout) {
        // Login's own failure passes false here, as there is no user to log out.
        if (logout) (void)(*session)->Logout();
        (void)(*session)->Close();
        return finalizing(std::move(err));
    };

    if (auto r = (*session)->Login(pin); !r) return closing(r.error(), false);
    auto found = (*session)->FindClientCertificate();
    if (!found) return closing(found.error(), true);
    // Borrowed from the certificate; NewSigner takes its own reference.
    EVP_PKEY* pub = X509_get0_pubkey(found->cert.get());
    if (pub == nullptr || EVP_PKEY_get_base_id(pub) != EVP_PKEY_RSA)
        return closing(kvirn::Error::New("client certificate key is not RSA"), true);

    std::unique_ptr<TokenKey> k(new TokenKey());
    // Moved only after the last failure exit, because the lambdas use module by reference.
    k->module_ = std::move(module);
    k->session_ = *session;
    k->slot_ = choice->slot;
    k->signer_ = NewSigner(*session, found->key, pub);
    k->cert_ = std::move(found->cert);
    return k;
}

TokenKey::~TokenKey() { (void)Release(); }

Result<void> TokenKey::Release() {
    if (released_) return {};
    // Set first, so a second call, such as the destructor's, does nothing even after an error.
    released_ = true;
    auto out = session_->Logout();
    // Every step runs whatever the one before returned; out changes only while it still holds
    // success.
    if (auto r = session_->Close(); !r && out) out = r;
    if (auto r = module_->Finalize(); !r && out) out = r;
    return out;
}

Result<void> TokenKey::ConfigureTLS(SSL_CTX* ctx) const { return ConfigureClientTLS(ctx, signer_, cert_.get()); }

}  // namespace kvirn::card::pkcs11
