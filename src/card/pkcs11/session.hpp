// A session on one slot of a module: login, object search, attributes, the client certificate
// and raw signing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include <openssl/x509.h>

#include "card/pkcs11/layout.hpp"
#include "card/pkcs11/module.hpp"
#include "lib/error/error.hpp"

namespace kvirn::card::pkcs11 {

inline const kvirn::Error ErrNoCertificate = kvirn::Error::Sentinel("pkcs11: no X.509 certificate on token");
inline const kvirn::Error ErrNoPrivateKey = kvirn::Error::Sentinel("pkcs11: no private key on token (not logged in?)");

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// One entry of a search template.
struct Attribute {
    AttributeType Type = 0;
    Bytes Value;
};

// What the certificate search reads of a token.
class objectStore {
public:
    virtual ~objectStore() = default;
    // The matching objects; max below 1 means no limit.
    virtual Result<std::vector<ObjectHandle>> FindObjects(const std::vector<Attribute>& tmpl, int max) = 0;
    virtual Result<Bytes> GetAttribute(ObjectHandle object, AttributeType type) = 0;
};

// Signing with a key that stays on the token.
class rawSigner {
public:
    virtual ~rawSigner() = default;
    virtual Result<Bytes> Sign(MechanismType mechanism, std::span<const uint8_t> parameter, ObjectHandle key,
                               std::span<const uint8_t> data) = 0;
};

// The client certificate and the handle of its private key.
struct ClientCertificate {
    X509Ptr cert;
    ObjectHandle key = 0;
};

class Session final : public objectStore, public rawSigner {
public:
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // Closes the session if it is still open.
    ~Session() override;

    // Logs in as the user; a user already logged in counts as success. The PIN is not kept.
    Result<void> Login(std::string_view pin);
    // A user not logged in counts as success.
    Result<void> Logout();
    // Closes once; later calls succeed without calling the module.
    Result<void> Close();

    Result<std::vector<ObjectHandle>> FindObjects(const std::vector<Attribute>& tmpl, int max) override;
    Result<Bytes> GetAttribute(ObjectHandle object, AttributeType type) override;
    Result<ClientCertificate> FindClientCertificate();
    Result<Bytes> Sign(MechanismType mechanism, std::span<const uint8_t> parameter, ObjectHandle key,
                       std::span<const uint8_t> data) override;

    const pkcs11::layout& ModuleLayout() const { return module_->ModuleLayout(); }
    uint64_t Handle() const { return handle_; }

private:
    friend class Module;
    Session(std::shared_ptr<Module> module, uint64_t handle) : module_(std::move(module)), handle_(handle) {}

    // Module read lock, then the session mutex (released in the opposite order).
    struct Begun {
        Module::Release module;
        std::unique_lock<std::mutex> session;
    };
    Result<Begun> begin();

    std::shared_ptr<Module> module_;
    uint64_t handle_;
    std::mutex mu_;
    bool closed_ = false;
};

// The client certificate on the token seen through store, and the handle of its private key.
Result<ClientCertificate> findClientCertificate(objectStore& store, const layout& l);

}  // namespace kvirn::card::pkcs11
