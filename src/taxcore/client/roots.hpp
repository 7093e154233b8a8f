// The trust pool of the TaxCore connections: the system's roots plus every certificate in
// the installation's carried roots folder.
#pragma once

#include <memory>
#include <span>
#include <string>

#include <openssl/x509.h>

#include "lib/error/error.hpp"

namespace kvirn::taxcore {

struct X509StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The certificate of the first PEM block, or of the bytes as DER when there is none.
Result<X509Ptr> ParseRoot(std::span<const uint8_t> bytes);

// OpenSSL's default verify paths (SSL_CERT_FILE and SSL_CERT_DIR honoured) and the files of
// dir; a file that holds no certificate is logged and left out, an unreadable one skipped.
X509StorePtr RootPool(const std::string& dir);

}  // namespace kvirn::taxcore
