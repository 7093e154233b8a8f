/*
 * Builds the certificate store against which TaxCore connections are verified. RootPool starts
 * from OpenSSL's default paths and then feeds each regular file of the folder through ParseRoot,
 * which reads PEM or DER. A file that fails is left out and the rest still load, and OpenSSL's
 * error queue is emptied after failures so that a stale entry is not blamed for a later one.
 */
#include "taxcore/client/roots.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "logging/log.hpp"

namespace kvirn::taxcore {
namespace {

kvirn::Error OpenSSLError(std::string_view what) {
    // Takes the newest queue entry for the text; the whole queue is cleared below.
    unsigned long e = ERR_peek_last_error();
    std::string reason = "unknown error";
    if (e != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        reason = buf;
    }
    ERR_clear_error();
    return Errorf("{}: {}", what, reason);
}

}  // namespace

Result<X509Ptr> ParseRoot(std::span<const uint8_t> bytes) {
    static constexpr std::string_view kBegin = "-----BEGIN";
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (text.find(kBegin) != std::string_view::npos) {
        BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
        X509* x = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(bio);
        if (x == nullptr) return Fail(OpenSSLError("x509: malformed certificate"));
        return X509Ptr(x);
    }
    // d2i_X509 advances the pointer it is given, so it gets a copy.
    const unsigned char* p = bytes.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
    if (x == nullptr) return Fail(OpenSSLError("x509: malformed certificate"));
    return X509Ptr(x);
}

X509StorePtr RootPool(const std::string& dir) {
    X509StorePtr store(X509_STORE_new());
    if (!store) return store;
    if (X509_STORE_set_default_paths(store.get()) != 1) ERR_clear_error();

    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    std::error_code ec;
    // A missing folder sets `ec`, and the loop then adds nothing.
    if (!dir.empty())
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) files.push_back(it->path());
    // Directory order is unspecified; sorting makes loading and logging repeatable.
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
        if (!fs::is_regular_file(f, ec)) continue;
        std::ifstream in(f, std::ios::binary);
        if (!in) continue;
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) continue;
        auto cert = ParseRoot(bytes);
        if (!cert) {
            logging::Error("Invalid embedded TaxCore root", {{"file", f.filename().string()}, {"err", cert.error()}});
            continue;
        }
        // The store takes its own reference, so `cert` may release its own at the end of the pass.
        if (X509_STORE_add_cert(store.get(), cert->get()) != 1) ERR_clear_error();  // already present
    }
    return store;
}

}  // namespace kvirn::taxcore
