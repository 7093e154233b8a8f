// The peers of the client's rig tests: the test PKI, a SoftHSM token holding the card's key and
// certificate, an installation whose carried roots trust the fake TaxCore's root, and the
// card as the client sees it. A test binary registers Rig once as a global environment.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fake/taxcore/fake.hpp"
#include "taxcore/client/client.hpp"

namespace kvirn::taxcore::testing {

inline const std::string kSoftHSM = "/usr/lib/softhsm/libsofthsm2.so";

inline int Sh(const std::string& cmd) { return std::system(("set -e; " + cmd + " >/dev/null 2>&1").c_str()); }

inline std::vector<uint8_t> ReadBytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    std::string b = s.str();
    return {b.begin(), b.end()};
}

class Rig : public ::testing::Environment {
public:
    static inline std::filesystem::path dir;
    static inline std::string skip;  // why the peers are missing; empty when they are there
    static std::filesystem::path Pki() { return dir / "pki"; }
    static std::filesystem::path Roots() { return dir / "install/roots"; }

    // The fake TaxCore with the PKI's server certificate, trusting the device CA, opening
    // packages with the PKI's TaxCore key.
    static fake::TaxCore::Options FakeOptions() {
        return {.cert = (Pki() / "server.pem").string(),
                .key = (Pki() / "server.key").string(),
                .clientCA = (Pki() / "devca.pem").string(),
                .rootCert = (Pki() / "root.pem").string(),
                .rootKey = (Pki() / "root.key").string(),
                .taxcoreKey = (Pki() / "taxcore.key").string(),
                .proofKey = (Pki() / "proof.key").string()};
    }

    void SetUp() override {
        namespace fs = std::filesystem;
        const char* src = std::getenv("KVIRN_SOURCE_DIR");
        if (src == nullptr) skip = "KVIRN_SOURCE_DIR is not set";
        for (const char* p : {"/usr/lib/softhsm/libsofthsm2.so", "/usr/bin/softhsm2-util", "/usr/bin/pkcs11-tool"})
            if (!fs::exists(p)) skip = std::string(p) + " is missing";
        if (!skip.empty()) return;
        char tmpl[] = "/tmp/kvirn-tc-XXXXXX";
        dir = mkdtemp(tmpl);
        const std::string pki = Pki().string();
        if (Sh(std::string(src) + "/tests/rig/pki.sh " + pki) != 0) {
            skip = "pki.sh failed";
            return;
        }
        fs::create_directories(dir / "hsm/tokens");
        std::ofstream(dir / "hsm/softhsm2.conf") << "directories.tokendir = " << (dir / "hsm/tokens").string()
                                                 << "\nobjectstore.backend = file\nlog.level = ERROR\n";
        setenv("SOFTHSM2_CONF", (dir / "hsm/softhsm2.conf").c_str(), 1);
        if (Sh("cd " + pki + "; softhsm2-util --init-token --free --label KvirnCard --pin 1234 --so-pin 12345678;"
               "softhsm2-util --import card.p8 --token KvirnCard --label card --id 01 --pin 1234;"
               "pkcs11-tool --module " + kSoftHSM + " --token-label KvirnCard --login --pin 1234 "
               "--write-object card.der --type cert --id 01 --label card") != 0) {
            skip = "cannot make the SoftHSM token";
            return;
        }
        fs::create_directories(Roots());
        fs::copy_file(Pki() / "root.pem", Roots() / "KvirnTestRoot.pem");
        // The system store holds nothing of the test PKI.
        setenv("SSL_CERT_FILE", (Pki() / "empty/none.pem").c_str(), 1);
        setenv("SSL_CERT_DIR", (Pki() / "empty").c_str(), 1);
        for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"})
            unsetenv(v);
    }
    void TearDown() override {
        if (!dir.empty() && std::getenv("KVIRN_KEEP_TEMP") == nullptr) std::filesystem::remove_all(dir);
    }
};

// The card in the reader the client names, with the PKI's card certificate.
class SoftCard final : public taxcore::Card {
public:
    std::string TerminalName() const override { return "Virtual PCD 00 00"; }
    Result<std::vector<uint8_t>> CertificateDER() const override { return ReadBytes(Rig::Pki() / "card.der"); }
};

}  // namespace kvirn::taxcore::testing
