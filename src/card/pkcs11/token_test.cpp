// The binding against SoftHSM tokens, with pkcs11-spy recording the calls, the fault module
// in between where a module must misbehave, and openssl s_server as the TLS peer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "card/pkcs11/module.hpp"
#include "card/pkcs11/session.hpp"
#include "card/pkcs11/signer.hpp"
#include "card/pkcs11/tls.hpp"
#include "card/pkcs11/token_key.hpp"
#include "rig/stop.hpp"
#include "rig/tool.hpp"

namespace kvirn::card::pkcs11 {
namespace {

namespace fs = std::filesystem;

const std::string kSoftHSM = "/usr/lib/softhsm/libsofthsm2.so";
const std::string kSpy = "/usr/lib/x86_64-linux-gnu/pkcs11/pkcs11-spy.so";
// No SoftHSM slot bears this name, so choosing a slot by it falls through to the comparison of
// certificates.
const char* const kCardReader = "Virtual PCD 00 00";

std::string ReadText(const fs::path& p) {
    // A missing file gives an empty string and no error; the server's start-up loop relies on this
    // while its output file does not exist yet.
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
Bytes ReadBytes(const fs::path& p) {
    std::string s = ReadText(p);
    return Bytes(s.begin(), s.end());
}

// Returns the status of std::system, where zero means that the command succeeded.
int Sh(const std::string& cmd) { return std::system(("set -e; " + cmd + " >/dev/null 2>&1").c_str()); }

// SoftHSM token folders shared by the tests, one per variant, and the test PKI.
class Rig : public ::testing::Environment {
public:
    static inline fs::path dir;
    // Empty while the rig is usable, otherwise the reason why it is not; the fixture's SetUp reads
    // it before each test.
    static inline std::string skip;

    static fs::path Pki() { return dir / "pki"; }
    static fs::path SpyLogPath() { return dir / "spy.log"; }
    static fs::path Conf(const std::string& variant) { return dir / variant / "softhsm2.conf"; }

    void SetUp() override {
        for (const std::string& p : {kSoftHSM, kSpy, std::string("/usr/bin/softhsm2-util"), std::string("/usr/bin/pkcs11-tool"),
                              std::string("/usr/bin/openssl")})
            if (!fs::exists(p)) skip = p + " is missing";
        const char* src = std::getenv("KVIRN_SOURCE_DIR");
        if (src == nullptr) skip = "KVIRN_SOURCE_DIR is not set";
        if (!skip.empty()) return;
        // mkdtemp writes the folder's final name into this array, so it must be writable and
        // cannot be a string literal.
        char tmpl[] = "/tmp/kvirn-p11-XXXXXX";
        dir = mkdtemp(tmpl);
        // The spy stays loaded for the whole run (so the sanitizer can name it in its leak
        // reports) and so writes one log; each test reads what was added since its start.
        setenv("PKCS11SPY", kSoftHSM.c_str(), 1);
        setenv("PKCS11SPY_OUTPUT", SpyLogPath().c_str(), 1);
        dlopen(kSpy.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (Sh(std::string(src) + "/tests/rig/pki.sh " + Pki().string()) != 0) {
            skip = "pki.sh failed";
            return;
        }
        const std::string pki = Pki().string();
        // The self-signed P-256 pair for the "ec" variant, converted to .p8 and .der because the
        // import steps below read these endings. The status is not checked here: if a file is
        // missing, the import fails and the variant gets no "made" mark.
        Sh("cd " + pki + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.key "
           "-out ec.pem -days 30 -subj /CN=EcKasa && openssl pkcs8 -topk8 -nocrypt -in ec.key -out ec.p8 && "
           "openssl x509 -in ec.pem -outform DER -out ec.der");

        // Each line: variant, then steps: "token LABEL", "key LABEL NAME ID", "cert LABEL NAME ID|-".
        const std::map<std::string, std::vector<std::string>> variants = {
            {"card", {"token KvirnCard", "key KvirnCard card 01", "cert KvirnCard card 01"}},
            {"two", {"token Other", "key Other other 01", "cert Other other 01", "token KvirnCard",
                     "key KvirnCard card 01", "cert KvirnCard card 01"}},
            {"otheronly", {"token Other", "key Other other 01", "cert Other other 01"}},
            {"nocert", {"token KvirnCard", "key KvirnCard card 01"}},
            {"crossed", {"token KvirnCard", "key KvirnCard other 02", "key KvirnCard card 01",
                         "cert KvirnCard card 01", "cert KvirnCard other 02"}},
            {"noid", {"token KvirnCard", "key KvirnCard card 01", "cert KvirnCard card -"}},
            {"ec", {"token KvirnCard", "key KvirnCard ec 01", "cert KvirnCard ec 01"}},
            {"empty", {}},
            {"many", [] {
                 // One card certificate and 69 copies of another make 70 objects, enough to force
                 // a search into several batches of 32. The other certificate's ID 02 belongs to
                 // no key on this token.
                 std::vector<std::string> v = {"token KvirnCard", "key KvirnCard card 01", "cert KvirnCard card 01"};
                 for (int i = 0; i < 69; i++) v.push_back("cert KvirnCard other 02");
                 return v;
             }()},
        };
        // The variants are made side by side; each leaves a mark when it is complete.
        std::string all;
        for (const auto& [name, steps] : variants) {
            fs::create_directories(dir / name / "tokens");
            // Each variant has its own configuration and token folder, so a test switches tokens
            // by pointing SOFTHSM2_CONF at another file.
            std::ofstream(Conf(name)) << "directories.tokendir = " << (dir / name / "tokens").string()
                                      << "\nobjectstore.backend = file\nlog.level = ERROR\n";
            // Each script is a subshell with set -e: the first failing step ends it before the
            // final touch, so the mark exists only if every step worked. The "empty" variant has
            // no steps and gets its mark at once.
            std::string script = "(set -e; export SOFTHSM2_CONF=" + Conf(name).string() + "; cd " + pki;
            for (const std::string& step : steps) {
                // A token step has two words, so obj and id stay empty for it; an id of "-" leaves
                // the --id option out of the certificate import.
                std::istringstream in(step);
                std::string op, label, obj, id;
                in >> op >> label >> obj >> id;
                if (op == "token")
                    script += "; softhsm2-util --init-token --free --label " + label + " --pin 1234 --so-pin 12345678";
                else if (op == "key")
                    script += "; softhsm2-util --import " + obj + ".p8 --token " + label + " --label " + obj +
                              " --id " + id + " --pin 1234";
                else
                    script += "; pkcs11-tool --module " + kSoftHSM + " --token-label " + label +
                              " --login --pin 1234 --write-object " + obj + ".der --type cert --label " + obj +
                              (id == "-" ? "" : " --id " + id);
            }
            all += script + "; touch " + (dir / name / "made").string() + ") >/dev/null 2>&1 &\n";
        }
        // The closing "wait" holds the shell until all the background scripts have ended. Its
        // status tells nothing about the single variants, so the marks are checked instead.
        std::system((all + "wait").c_str());
        for (const auto& [name, steps] : variants)
            if (!fs::exists(dir / name / "made")) skip = "cannot make the SoftHSM token " + name;
    }
    void TearDown() override {
        // Setting KVIRN_KEEP_TEMP to anything keeps the folder with its tokens and spy log for
        // inspection. dir is empty when SetUp gave up before making it.
        if (!dir.empty() && std::getenv("KVIRN_KEEP_TEMP") == nullptr) fs::remove_all(dir);
    }
};

// Registered during static initialisation, before the tests are run; GoogleTest takes ownership of
// the object and deletes it.
const auto* const kRig = ::testing::AddGlobalTestEnvironment(new Rig);

// The calls pkcs11-spy logged, in order, with their raw text.
struct SpyLog {
    std::vector<std::string> calls;
    // Runs parallel to calls: the same index is the same call, and the entry is empty if the log
    // shows no return for it.
    std::vector<std::string> returned;  // the return value's name of each call
    std::string text;
    int Count(const std::string& fn) const { return static_cast<int>(std::count(calls.begin(), calls.end(), fn)); }
    // Counts successful calls, so that opens can be weighed against closes: an open that failed
    // needs no close.
    int CountOk(const std::string& fn) const {
        int n = 0;
        for (size_t i = 0; i < calls.size(); i++) n += calls[i] == fn && returned[i] == "CKR_OK";
        return n;
    }
    // Whether the calls hold these in this order (others between them allowed).
    bool InOrder(const std::vector<std::string>& want) const {
        // i points at the next wanted call. Each logged call can satisfy one entry at most, so a
        // name wanted twice must also occur twice.
        size_t i = 0;
        for (const std::string& c : calls)
            if (i < want.size() && c == want[i]) i++;
        return i == want.size();
    }
    std::vector<std::string> All(const std::string& pattern) const {
        std::vector<std::string> out;
        // The pattern needs one capture group, whose text is what gets collected. The regex is a
        // named local because the iterators refer to it throughout the loop.
        std::regex re(pattern);
        for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
            out.push_back((*it)[1].str());
        return out;
    }
};

class TokenTest : public ::testing::Test {
protected:
    // Besides GoogleTest, the table-driven tests call this at the start of each row, which moves
    // the start of the log window so that a row sees its own calls and not those of the rows
    // before.
    void SetUp() override {
        if (!Rig::skip.empty()) {
            // Where the rig is required, a missing tool has to fail the run, as a skipped test
            // would go unnoticed.
            if (const char* req = std::getenv("KVIRN_RIG_REQUIRED"); req && std::string(req) == "1")
                FAIL() << Rig::skip;
            GTEST_SKIP() << Rig::skip;
        }
        std::error_code ec;
        // Before the first spied call there may be no log file; the error-code overload then
        // reports that and the window starts at 0.
        spyFrom_ = fs::file_size(Rig::SpyLogPath(), ec);
        if (ec) spyFrom_ = 0;
        // Rules set by an earlier LoadFault stay in the environment of the process, so they are
        // removed here.
        unsetenv("KVIRN_P11FAULT");
        setenv("KVIRN_P11FAULT_TARGET", kSoftHSM.c_str(), 1);
    }

    // The token variant for the next C_Initialize.
    static void UseTokens(const std::string& variant) { setenv("SOFTHSM2_CONF", Rig::Conf(variant).c_str(), 1); }

    // Gives null on failure after recording it, so each caller must assert on the pointer before
    // using it.
    std::shared_ptr<Module> LoadSpy() {
        auto m = Module::Load(kSpy);
        EXPECT_TRUE(m) << m.error().Text();
        return m ? *m : nullptr;
    }
    std::shared_ptr<Module> LoadFault(const std::string& rules) {
        // The rules travel through the environment, so they are set before the module is loaded.
        setenv("KVIRN_P11FAULT", rules.c_str(), 1);
        auto m = Module::Load(KVIRN_P11FAULT_PATH);
        EXPECT_TRUE(m) << m.error().Text();
        return m ? *m : nullptr;
    }
    SpyLog Spy() const {
        std::string all = ReadText(Rig::SpyLogPath());
        // Cuts off what was logged before this test. The minimum keeps substr from throwing if the
        // log is shorter than the remembered offset.
        SpyLog log{{}, {}, all.substr(std::min<size_t>(spyFrom_, all.size()))};
        // Two alternatives: group 1 matches a call's header, such as "12: C_Login", and group 2
        // the name in its return line, such as "CKR_OK" in "Returned:  0 CKR_OK".
        std::regex call(R"(^\d+: (C_\w+)$|^Returned:\s+\d+ (\w+))", std::regex::multiline);
        for (auto it = std::sregex_iterator(log.text.begin(), log.text.end(), call); it != std::sregex_iterator(); ++it) {
            if ((*it)[1].matched) {
                log.calls.push_back((*it)[1].str());
                // A blank entry keeps both lists equally long until the return line fills it.
                log.returned.emplace_back();
            } else if (!log.returned.empty()) {
                // A return line belongs to the latest call seen; one that comes before any call in
                // the window is dropped.
                log.returned.back() = (*it)[2].str();
            }
        }
        return log;
    }

    static Bytes CardCert() { return ReadBytes(Rig::Pki() / "card.der"); }

    static X509Ptr ReadCert(const std::string& name) {
        Bytes der = ReadBytes(Rig::Pki() / name);
        const unsigned char* p = der.data();
        return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    }

    // Whether sig is a PKCS#1 v1.5 signature of digest (hash md) under cert's key.
    static bool Verifies(X509* cert, const EVP_MD* md, const Bytes& digest, const Bytes& sig) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(X509_get0_pubkey(cert), nullptr);
        // With the padding and the hash both set, the check covers the DigestInfo as well, so a
        // signature made with a wrong prefix does not pass.
        bool ok = EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_CTX_set_signature_md(ctx, md) == 1 &&
                  EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
        EVP_PKEY_CTX_free(ctx);
        // A failed check leaves entries in OpenSSL's queue, which later TLS calls on this thread
        // could mistake for their own.
        ERR_clear_error();
        return ok;
    }

    // The card key's own PKCS#1 v1.5 SHA-256 signature of digest.
    static Bytes SignWithCardKeyFile(const Bytes& digest) {
        FILE* f = fopen((Rig::Pki() / "card.key").c_str(), "r");
        EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        fclose(f);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
        EVP_PKEY_sign_init(ctx);
        // PKCS#1 v1.5 signatures have no random part, so the result can be compared byte for byte
        // with what the token makes from the same key and digest.
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
        // Goes in as the buffer's capacity and comes back as the true length, to which the
        // signature is then cut.
        size_t len = 512;
        Bytes sig(len);
        EVP_PKEY_sign(ctx, sig.data(), &len, digest.data(), digest.size());
        sig.resize(len);
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(key);
        return sig;
    }

    static Bytes Sha256(std::string_view s) {
        Bytes d(32);
        SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
        return d;
    }

    // The size of the spy log in bytes when the current test or row began.
    uintmax_t spyFrom_ = 0;
};

// The road of a token request, one token variant per row.
TEST_F(TokenTest, TokenRequestRoad) {
    struct Case {
        const char* variant;
        std::string reader;  // "@" stands for the token slot's own description, with blanks around
        std::string pin;
        std::string cert;    // the card's certificate file
        std::string error;   // empty: success
        // The C_Login calls expected, failed ones included; 0 states that the PIN never went to a
        // token.
        int logins;
    };
    // kCardReader matches no slot, so in those rows the certificate decides before any login; "@"
    // matches by name. This is why "nocert" fails in two ways: by certificate no slot is found and
    // there are 0 logins, by name the slot is accepted, the login happens, and the search for the
    // client certificate fails after it.
    const Case cases[] = {
        {"card", kCardReader, "1234", "card.der", "", 1},
        {"card", "@", "1234", "card.der", "", 1},
        {"card", kCardReader, "9999", "card.der", "pkcs11: C_Login: CKR_PIN_INCORRECT", 1},
        {"card", kCardReader, "1234", "other.der", "pkcs11: no token holds the card's certificate", 0},
        // Token order follows SoftHSM's folder names; one of the two rows meets the foreign token first.
        {"two", kCardReader, "1234", "card.der", "", 1},
        {"two", kCardReader, "1234", "other.der", "", 1},
        {"otheronly", kCardReader, "1234", "card.der", "pkcs11: no token holds the card's certificate", 0},
        {"nocert", kCardReader, "1234", "card.der", "pkcs11: no token holds the card's certificate", 0},
        {"nocert", "@", "1234", "card.der", "pkcs11: no X.509 certificate on token", 1},
        {"empty", kCardReader, "1234", "card.der", "pkcs11: no token holds the card's certificate", 0},
        {"noid", kCardReader, "1234", "card.der", "", 1},
        {"crossed", kCardReader, "1234", "card.der", "", 1},
        {"ec", kCardReader, "1234", "ec.der", "client certificate key is not RSA", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variant) + " reader=" + c.reader + " pin=" + c.pin + " cert=" + c.cert);
        SetUp();
        UseTokens(c.variant);
        auto module = LoadSpy();
        ASSERT_TRUE(module);
        std::string reader = c.reader;
        if (reader == "@") {
            // The description is known only at run time and needs an initialised module. The
            // module is finalised again so that Open starts afresh; the extra pair keeps the count
            // of initialise and finalise calls balanced.
            ASSERT_TRUE(module->Initialize());
            auto slots = module->SlotList(true);
            ASSERT_TRUE(slots && !slots->empty());
            // The blank in front and the tab behind must be ignored when the names are compared.
            reader = " " + module->SlotInfo(slots->front())->Description + "\t";
            ASSERT_TRUE(module->Finalize());
        }
        auto key = TokenKey::Open(module, reader, c.pin, ReadBytes(Rig::Pki() / c.cert));
        if (!c.error.empty()) {
            ASSERT_FALSE(key);
            EXPECT_EQ(key.error().Text(), c.error);
        } else {
            ASSERT_TRUE(key) << key.error().Text();
            // With a null pointer i2d_X509 allocates the buffer itself, so it has to go back
            // through OPENSSL_free.
            unsigned char* der = nullptr;
            int n = i2d_X509((*key)->Certificate(), &der);
            // A token with two certificates gives the first one it lists, paired with its own key.
            if (std::string(c.variant) != "crossed") {
                // In the "two" rows both tokens accept the same PIN, so a successful login alone
                // would not prove that the right one was chosen; the certificate does.
                EXPECT_EQ(Bytes(der, der + n), ReadBytes(Rig::Pki() / c.cert)) << "logged in on another token";
            }
            OPENSSL_free(der);
            const Bytes digest = Sha256(c.variant);
            SignerOpts opts{Hash::SHA256};
            auto sig = (*key)->Signer()->Sign(digest, &opts);
            ASSERT_TRUE(sig) << sig.error().Text();
            // Checking against the certificate also proves that the private key found is the one
            // that belongs to it.
            EXPECT_TRUE(Verifies((*key)->Certificate(), EVP_sha256(), digest, *sig));
            ASSERT_TRUE((*key)->Release());
            // The signer is useless once its session is closed.
            auto late = (*key)->Signer()->Sign(digest, &opts);
            // The signer shares ownership of the session, so the object is still there after
            // Release and can answer with an error.
            ASSERT_FALSE(late);
            EXPECT_EQ(late.error().Text(), "pkcs11: session already closed: CKR_SESSION_CLOSED");
        }
        module.reset();
        SpyLog log = Spy();
        EXPECT_EQ(log.Count("C_Login"), c.logins);
        // Counts every session, including those that the slot search opens to read certificates.
        EXPECT_EQ(log.CountOk("C_OpenSession"), log.CountOk("C_CloseSession"));
        EXPECT_EQ(log.CountOk("C_Initialize"), log.CountOk("C_Finalize"));
        // Nothing may be called on the module after it has been finalised, whether Open succeeded
        // or failed.
        EXPECT_EQ(log.calls.empty() ? "" : log.calls.back(), "C_Finalize");
        // The module has to be initialised with the flag that lets it use the system's own locks.
        EXPECT_TRUE(std::regex_search(log.text, std::regex(R"(flags: 2\s+CKF_OS_LOCKING_OK)")));
        if (c.error.empty()) {
            EXPECT_TRUE(log.InOrder({"C_Initialize", "C_OpenSession", "C_Login", "C_FindObjectsInit", "C_SignInit",
                                     "C_Sign", "C_Logout", "C_CloseSession", "C_Finalize"}));
        } else if (c.logins == 1) {
            // Logout is left out of the list because a rejected PIN is followed by no C_Logout,
            // while a failure after the login is.
            EXPECT_TRUE(log.InOrder({"C_Login", "C_CloseSession", "C_Finalize"}));
        }
    }
}

TEST_F(TokenTest, ModuleLoadAndInformation) {
    struct Case {
        std::string path;
        std::string error;
    };
    // The whole text is compared, the loader's own message included, so a change in wording or in
    // nesting shows up here.
    const Case cases[] = {
        {"", "pkcs11: empty module path"},
        {"/nonexistent/module.so", "pkcs11: cannot load module \"/nonexistent/module.so\": /nonexistent/module.so: "
                                   "cannot open shared object file: No such file or directory"},
        {"/lib/x86_64-linux-gnu/libz.so.1",
         "pkcs11: \"/lib/x86_64-linux-gnu/libz.so.1\" is not a PKCS#11 module: pkcs11: symbol C_GetFunctionList "
         "not found: /lib/x86_64-linux-gnu/libz.so.1: undefined symbol: C_GetFunctionList"},
        // A bare name goes through the system's search order.
        {"libz.so.1",
         "pkcs11: \"libz.so.1\" is not a PKCS#11 module: pkcs11: symbol C_GetFunctionList "
         "not found: /lib/x86_64-linux-gnu/libz.so.1: undefined symbol: C_GetFunctionList"},
    };
    for (const Case& c : cases) {
        auto m = Module::Load(c.path);
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().Text(), c.error);
    }

    UseTokens("card");
    auto m = Module::Load(kSoftHSM);
    ASSERT_TRUE(m) << m.error().Text();
    std::shared_ptr<Module> module = *m;
    // Comes before the first Initialize on purpose: finalising must count as success here as well.
    EXPECT_TRUE(module->Finalize()) << "finalising a module nobody initialised";
    ASSERT_TRUE(module->Initialize());
    EXPECT_TRUE(module->Initialize()) << "CKR_CRYPTOKI_ALREADY_INITIALIZED";
    auto info = module->Info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->ManufacturerID, "SoftHSM");
    EXPECT_EQ(info->CryptokiVersion.major, 2);
    auto slots = module->SlotList(true);
    ASSERT_TRUE(slots);
    ASSERT_EQ(slots->size(), 2u) << "the token and SoftHSM's free slot";
    auto token = module->TokenInfo(slots->front());
    ASSERT_TRUE(token);
    EXPECT_EQ(token->Label, "KvirnCard");
    EXPECT_EQ(token->Model, "SoftHSM v2");
    auto mechs = module->MechanismList(slots->front());
    ASSERT_TRUE(mechs);
    // The mechanism the signer uses for PKCS#1 v1.5.
    EXPECT_NE(std::find(mechs->begin(), mechs->end(), MechanismType{ckm::kRsaPkcs}), mechs->end());
    auto slot = module->SlotInfo(slots->front());
    ASSERT_TRUE(slot);
    EXPECT_TRUE(slot->Description.starts_with("SoftHSM slot ID 0x"));

    // Slot selection by reader name.
    const std::string desc = slot->Description;
    std::string upper = desc;
    // Despite its name the copy differs from the description in one letter, now lower case, which
    // shows that the comparison respects case.
    upper[0] = 's';
    struct Sel {
        std::string reader;
        bool matched;
    };
    // Blanks around a name are ignored. An empty, unknown or differently spelt name is not an
    // error: the first slot with a token is returned with matched false. As the token is in that
    // first slot, the slot is the same in every row and only the flag differs.
    for (const Sel& s : {Sel{"", false}, Sel{"  " + desc + " \n", true}, Sel{desc, true}, Sel{upper, false},
                         Sel{kCardReader, false}}) {
        auto choice = module->SelectSlot(s.reader);
        ASSERT_TRUE(choice);
        EXPECT_EQ(choice->matched, s.matched) << s.reader;
        EXPECT_EQ(choice->slot, slots->front());
    }

    // Opened before the unload so that a session that already exists can be tried afterwards.
    auto session = module->OpenSession(slots->front(), false);
    ASSERT_TRUE(session);
    ASSERT_TRUE(module->Unload());
    EXPECT_TRUE(module->Unload());
    // Module and session alike must answer with the sentinel error after the unload instead of
    // calling into the library.
    for (const kvirn::Error& e : {module->Initialize().error(), module->SlotList(true).error(),
                                  (*session)->Login("1234").error()})
        EXPECT_TRUE(e.Is(ErrModuleNotLoaded)) << e.Text();
    EXPECT_EQ(module->Info().error().Text(), "pkcs11: module not loaded");
}

TEST_F(TokenTest, SessionOperations) {
    UseTokens("many");
    auto module = LoadSpy();
    ASSERT_TRUE(module);
    ASSERT_TRUE(module->Initialize());
    auto choice = module->SelectCardSlot(kCardReader, CardCert());
    ASSERT_TRUE(choice) << choice.error().Text();
    auto s = module->OpenSession(choice->slot, false);
    ASSERT_TRUE(s);
    Session& session = **s;
    // The template's numbers are encoded through the module's layout, so the test does not depend
    // on the width of the module's integers.
    const layout& l = session.ModuleLayout();
    const std::vector<Attribute> certs = {{cka::kClass, l.Ulong(cko::kCertificate)},
                                          {cka::kCertificateType, l.Ulong(ckc::kX509)}};

    EXPECT_TRUE(session.Logout()) << "nobody logged in";
    ASSERT_TRUE(session.Login("1234"));
    EXPECT_TRUE(session.Login("1234")) << "already logged in";

    // Choosing the slot has already searched for certificates; this count lets the check below
    // leave those batches out.
    size_t before = Spy().All(R"(ulMaxObjectCount = (0x[0-9a-f]+))").size();
    auto all = session.FindObjects(certs, 0);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 70u);
    auto limited = session.FindObjects(certs, 40);
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->size(), 40u);
    auto batches = Spy().All(R"(ulMaxObjectCount = (0x[0-9a-f]+))");
    batches.erase(batches.begin(), batches.begin() + static_cast<ptrdiff_t>(before));
    // The first search takes four requests of 32: they return 32, 32, 6 and 0 objects, so it goes
    // on until a batch comes back empty. The second, limited to 40, asks for 32 and then for the
    // remaining 8, and stops there without another request.
    EXPECT_EQ(batches, (std::vector<std::string>{"0x20", "0x20", "0x20", "0x20", "0x20", "0x8"}));
    EXPECT_EQ(Spy().All(R"(\[out\] ulObjectCount = (0x[0-9a-f]+))").back(), "0x8");

    auto cert = session.GetAttribute(all->front(), cka::kValue);
    ASSERT_TRUE(cert);
    EXPECT_GT(cert->size(), 500u);
    auto empty = session.GetAttribute(all->front(), 0x3 /* CKA_LABEL */);
    ASSERT_TRUE(empty);
    // Private keys show up here because the user is logged in; the token holds a single one.
    auto keys = session.FindObjects({{cka::kClass, l.Ulong(cko::kPrivateKey)}}, 0);
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->size(), 1u);
    auto sensitive = session.GetAttribute(keys->front(), 0x123 /* CKA_PRIVATE_EXPONENT */);
    // The token refuses to reveal a private exponent; the refusal must arrive as an error naming
    // the call and its return value, not as an empty value.
    ASSERT_FALSE(sensitive);
    EXPECT_EQ(sensitive.error().Text(), "pkcs11: C_GetAttributeValue: CKR_ATTRIBUTE_SENSITIVE");

    // Digests of every hash with a DigestInfo prefix, signed by the token, verify.
    auto found = session.FindClientCertificate();
    ASSERT_TRUE(found) << found.error().Text();
    // The signer takes its own reference to the public key, while found keeps the certificate for
    // the checks below.
    auto signer = NewSigner(*s, found->key, X509_get0_pubkey(found->cert.get()));
    struct H {
        Hash hash;
        const EVP_MD* md;
    };
    for (const H& h : {H{Hash::SHA1, EVP_sha1()}, H{Hash::SHA224, EVP_sha224()}, H{Hash::SHA256, EVP_sha256()},
                       H{Hash::SHA384, EVP_sha384()}, H{Hash::SHA512, EVP_sha512()}}) {
        // The token signs the digest as given, so any bytes of the right length will do and no
        // message is needed.
        Bytes digest(static_cast<size_t>(EVP_MD_get_size(h.md)), 0x42);
        SignerOpts opts{h.hash};
        auto sig = signer->Sign(digest, &opts);
        ASSERT_TRUE(sig) << sig.error().Text();
        EXPECT_TRUE(Verifies(found->cert.get(), h.md, digest, *sig)) << HashName(h.hash);
    }
    // Prefix plus digest: 15 + 20 = 35 for SHA-1, then 19 + 28 = 47, 19 + 32 = 51, 19 + 48 = 67
    // and 19 + 64 = 83. Each length comes twice because every signature takes two C_Sign calls.
    EXPECT_EQ(Spy().All(R"(\[in\] pData\[ulDataLen\] [0-9a-f]+ / (\d+))"),
              (std::vector<std::string>{"35", "35", "47", "47", "51", "51", "67", "67", "83", "83"}));

    ASSERT_TRUE(session.Logout());
    EXPECT_TRUE(session.Logout());
    ASSERT_TRUE(session.Close());
    EXPECT_TRUE(session.Close());
    auto login = session.Login("1234");
    ASSERT_FALSE(login);
    EXPECT_EQ(login.error().Text(), "pkcs11: session already closed: CKR_SESSION_CLOSED");
    // The module's return value stays reachable as a number, so callers can act on it without
    // parsing the text.
    ASSERT_NE(login.error().As<Error>(), nullptr);
    EXPECT_EQ(login.error().As<Error>()->value, ckr::kSessionClosed);
    ASSERT_TRUE(module->Finalize());
    // The second Close above must therefore not have reached the module.
    EXPECT_EQ(Spy().Count("C_CloseSession"), 2) << "one for the slot check, one for the session";
}

// Modules that misbehave, through the fault module in front of SoftHSM.
TEST_F(TokenTest, FaultyModules) {
    using Run = std::function<Result<void>(Module&)>;
    // card: the slot holding the card's certificate; else the first slot with a token.
    auto session = [](Module& m, bool login, bool card = true) -> Result<std::shared_ptr<Session>> {
        // The common start of the runs. Each step hands its error on through TRY, so a fault in
        // any of them becomes the result of the run.
        TRY(m.Initialize());
        auto slot = card ? TRY(m.SelectCardSlot(kCardReader, CardCert())) : TRY(m.SelectSlot(kCardReader));
        auto s = TRY(m.OpenSession(slot.slot, false));
        if (login) TRY(s->Login("1234"));
        return s;
    };
    const Bytes digest = Sha256("fault");
    Bytes signature;
    // The full way from Initialize to the signature, so a fault in any call along it can be
    // tested; the bytes are left in signature for the comparison at the end.
    const Run sign = [&](Module& m) -> Result<void> {
        auto s = TRY(session(m, true));
        auto found = TRY(s->FindClientCertificate());
        auto signer = NewSigner(s, found.key, X509_get0_pubkey(found.cert.get()));
        SignerOpts opts{Hash::SHA256};
        signature = TRY(signer->Sign(digest, &opts));
        return {};
    };
    const Run findCert = [&](Module& m) -> Result<void> {
        // Takes the slot without looking at certificates: otherwise a garbled one would end the
        // run during slot selection, before FindClientCertificate is reached.
        auto s = TRY(session(m, true, false));
        TRY(s->FindClientCertificate());
        return {};
    };
    const Run readCert = [&](Module& m) -> Result<void> {
        // Reads without a login, as the slot search does, since the certificate is a public object
        // on the token.
        auto s = TRY(session(m, false, false));
        auto h = TRY(s->FindObjects({{cka::kClass, m.ModuleLayout().Ulong(cko::kCertificate)}}, 1));
        if (h.size() != 1) return Fail(kvirn::Error::New("no certificate object"));
        TRY(s->GetAttribute(h.front(), cka::kValue));
        return {};
    };
    const Run init = [](Module& m) -> Result<void> {
        TRY(m.Initialize());
        return m.Finalize();
    };
    const Run select = [](Module& m) -> Result<void> {
        TRY(m.Initialize());
        auto slots = TRY(m.SlotList(true));
        auto choice = TRY(m.SelectSlot("SoftHSM slot ID 0x0"));
        // The name matches no description, so the first slot must come back unmatched. This also
        // holds when C_GetSlotInfo fails: a slot that cannot be described is passed over and is no
        // error.
        if (choice.matched || choice.slot != slots.front()) return Fail(kvirn::Error::New("slot info was used"));
        return {};
    };
    const Run mechanisms = [](Module& m) -> Result<void> {
        TRY(m.Initialize());
        auto slots = TRY(m.SlotList(true));
        TRY(m.MechanismList(slots.front()));
        return {};
    };
    const Run logout = [&](Module& m) -> Result<void> {
        // There is no login before it, so the faulty return value of C_Logout alone decides the
        // result.
        auto s = TRY(session(m, false));
        return s->Logout();
    };

    // Computed once from the key file without the token, as the value that a token signature has
    // to equal.
    const Bytes real = SignWithCardKeyFile(digest);
    struct Case {
        std::string rules;
        // Points at one of the lambdas above, so the loop can tell by address whether a signature
        // is to be compared.
        const Run* run;
        std::string error;  // empty: success
    };
    // Neighbouring rows pin the limits: C_Sign copes with two BUFFER_TOO_SMALL answers but not
    // with three, C_GetSlotList with seven but not with eight. The same C_OpenSession fault gives
    // two errors: readCert opens the session directly and reports it, while sign meets it during
    // the slot search, where a slot that cannot be opened counts as not holding the certificate.
    const Case cases[] = {
        {"C_Sign=BUFFER_TOO_SMALL*2", &sign, ""},
        {"C_Sign=BUFFER_TOO_SMALL*3", &sign, "pkcs11: C_Sign: CKR_BUFFER_TOO_SMALL"},
        {"C_Sign=siglen:0", &sign, ""},
        {"C_Sign=siglen:65537", &sign, ""},
        {"C_Sign=siglen:255", &sign, ""},
        {"C_SignInit=rv:0x70", &sign, "pkcs11: C_SignInit: CKR_MECHANISM_INVALID"},
        {"C_Sign=null", &sign, "pkcs11: C_Sign: CKR_FUNCTION_NOT_SUPPORTED"},
        {"C_Login=null", &sign, "pkcs11: C_Login: CKR_FUNCTION_NOT_SUPPORTED"},
        {"C_Login=rv:0x1234", &sign, "pkcs11: C_Login: CKR_0x00001234"},
        {"C_Login=rv:0x80000005", &sign, "pkcs11: C_Login: CKR_VENDOR_DEFINED+0x5"},
        {"C_Login=rv:0xA4", &sign, "pkcs11: C_Login: CKR_PIN_LOCKED"},
        {"C_Logout=rv:0x101", &logout, ""},
        {"C_Logout=rv:0x5", &logout, "pkcs11: C_Logout: CKR_GENERAL_ERROR"},
        {"C_Initialize=rv:0xA*1", &init, ""},
        {"C_Initialize=rv:0xA", &init, "pkcs11: C_Initialize: CKR_CANT_LOCK"},
        {"C_Initialize=rv:0x191", &init, ""},
        {"C_Finalize=after:0x190", &init, ""},
        {"C_Finalize=after:0x6", &init, "pkcs11: C_Finalize: CKR_FUNCTION_FAILED"},
        {"C_GetSlotList=count:65537", &select, "pkcs11: C_GetSlotList: implausible count 65537"},
        {"C_GetSlotList=count:0", &select, "pkcs11: no slot with a token: CKR_TOKEN_NOT_PRESENT"},
        {"C_GetSlotList=BUFFER_TOO_SMALL*7", &select, ""},
        {"C_GetSlotList=BUFFER_TOO_SMALL*8", &select, "pkcs11: C_GetSlotList: CKR_BUFFER_TOO_SMALL"},
        {"C_GetSlotInfo=rv:0x5", &select, ""},
        {"C_GetMechanismList=null", &mechanisms, "pkcs11: C_GetMechanismList: CKR_FUNCTION_NOT_SUPPORTED"},
        {"C_GetMechanismList=BUFFER_TOO_SMALL*1", &mechanisms, ""},
        {"C_OpenSession=rv:0xB1", &readCert, "pkcs11: C_OpenSession: CKR_SESSION_COUNT"},
        {"C_OpenSession=rv:0xB1", &sign, "pkcs11: no token holds the card's certificate"},
        {"C_FindObjectsInit=rv:0x5", &readCert, "pkcs11: C_FindObjectsInit: CKR_GENERAL_ERROR"},
        {"C_FindObjectsFinal=after:0x5", &readCert, "pkcs11: C_FindObjectsFinal: CKR_GENERAL_ERROR"},
        {"C_FindObjects=rv:0x30", &readCert, "pkcs11: C_FindObjects: CKR_DEVICE_ERROR"},
        {"C_GetAttributeValue=grow", &readCert, "pkcs11: C_GetAttributeValue: length grew from "},
        {"C_GetAttributeValue=garbage-cert", &findCert, "pkcs11: no X.509 certificate on token: x509: "},
        // The PIN is never tried on a token whose certificate is not the card's.
        {"C_GetAttributeValue=garbage-cert;C_Login=rv:0xA0", &sign, "pkcs11: no token holds the card's certificate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rules);
        UseTokens("card");
        // Otherwise the signature of an earlier row could pass for this one's.
        signature.clear();
        auto module = LoadFault(c.rules);
        ASSERT_TRUE(module);
        auto r = (*c.run)(*module);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error().Text();
        } else {
            ASSERT_FALSE(r);
            // The expected text is compared as a prefix, because some messages go on with lengths
            // or parser details that the table leaves open.
            EXPECT_EQ(r.error().Text().substr(0, c.error.size()), c.error);
        }
        if (r && c.run == &sign) {
            // 2048 bits; the length holds even in the rows where the module reports a wrong
            // signature length.
            ASSERT_EQ(signature.size(), 256u);
            if (c.rules == "C_Sign=siglen:255") {
                Bytes padded = real;
                // The fault delivers the last 255 bytes and the signer puts a zero in front, so
                // the result equals the real signature with its first byte set to 0.
                padded[0] = 0;
                EXPECT_EQ(signature, padded) << "the short signature is right-aligned";
            } else {
                EXPECT_EQ(signature, real);
            }
        }
    }
}

// openssl s_server on a free loopback port, serving the token answer to verified clients.
class Server {
public:
    Server(const fs::path& dir, const std::vector<std::string>& extra) {
        fs::create_directories(dir / "www/api/v3/sdc");
        // With -HTTP the server sends the file as the complete answer, so the status line and the
        // headers have to be in the file itself.
        std::ofstream(dir / "www/api/v3/sdc/token")
            << "HTTP/1.0 200 ok\r\nContent-Type: application/json\r\n\r\n{\"token\":\"t-1\",\"expiresAt\":\"2030-01-01T00:00:00Z\"}";
        port_ = FreePort();
        const fs::path pki = Rig::Pki();
        // -Verify demands a client certificate, and -verify_return_error turns a failed check into
        // a failed handshake; without it the server would carry on with a certificate it does not
        // trust.
        std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
                                          "-cert", (pki / "server.pem").string(), "-key", (pki / "server.key").string(),
                                          "-Verify", "1", "-verify_return_error", "-tls1_2", "-HTTP"};
        args.insert(args.end(), extra.begin(), extra.end());
        out_ = dir / "s_server.out";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addchdir_np(&fa, (dir / "www").c_str());
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // File actions run in the order they were added: standard output is already the file when
        // standard error is made a copy of it, so both end up there.
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::vector<char*> argv;
        // These pointers refer into the strings of args, which must not change or go away before
        // the spawn. The list ends with a null pointer.
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "openssl", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        // Waits for the server to print ACCEPT, for up to 200 x 50 ms = 10 seconds. Running out of
        // time is not reported here; the test asks Ready afterwards.
        for (int i = 0; i < 200 && pid_ > 0 && ReadText(out_).find("ACCEPT") == std::string::npos; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~Server() { rig::Stop(pid_); }
    bool Ready() const { return pid_ > 0 && ReadText(out_).find("ACCEPT") != std::string::npos; }
    int Port() const { return port_; }
    std::string Output() const { return ReadText(out_); }

private:
    static int FreePort() { return rig::FreePort(); }
    pid_t pid_ = -1;
    int port_ = 0;
    fs::path out_;
};

// One HTTPS GET of the token path over ctx; the answer, or an error text starting "TLS:".
std::string Fetch(SSL_CTX* ctx, int port, bool* resumed) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return "TLS: connect failed";
    }
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // The server's certificate must be issued for this address, in addition to its chain being
    // verified.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    std::string out;
    if (SSL_connect(ssl) != 1) {
        char buf[256];
        ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
        out = std::string("TLS: ") + buf;
    } else {
        // Written only after a completed handshake; after a failure the caller's value stays as it
        // was.
        if (resumed) *resumed = SSL_session_reused(ssl) == 1;
        // In HTTP/1.0 the answer ends when the server closes the connection, so reading goes on
        // until SSL_read returns no more data.
        const std::string req = "GET /api/v3/sdc/token HTTP/1.0\r\n\r\n";
        SSL_write(ssl, req.data(), static_cast<int>(req.size()));
        char buf[4096];
        int n;
        while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    }
    ERR_clear_error();
    SSL_free(ssl);
    // SSL_set_fd does not hand the socket over to the SSL object, so it is closed separately,
    // after SSL_free.
    close(fd);
    return out;
}

TEST_F(TokenTest, MutualTLSWithTheTokenKey) {
    struct Case {
        std::vector<std::string> server;
        const char* clientCA;
        bool ok;
        int rounds;
        std::string dataLens;  // the data lengths C_Sign saw (each signature: length query, then fill)
    };
    // 51, 67 and 83 are the 19-byte prefix plus a digest of 32, 48 or 64 bytes. When the server
    // accepts only SHA-1 or PSS there is no common scheme, so the token is not asked to sign. In
    // the last row it does sign, and the server turns the certificate down.
    const Case cases[] = {
        {{}, "devca.pem", true, 2, "51 51 51 51"},  // two requests, two full handshakes
        {{"-client_sigalgs", "RSA+SHA384"}, "devca.pem", true, 1, "67 67"},
        {{"-client_sigalgs", "RSA+SHA512"}, "devca.pem", true, 1, "83 83"},
        {{"-client_sigalgs", "RSA+SHA1"}, "devca.pem", false, 1, ""},
        {{"-client_sigalgs", "RSA-PSS+SHA256"}, "devca.pem", false, 1, ""},
        {{}, "root.pem", false, 1, "51 51"},  // the server does not trust the device CA
    };
    int n = 0;
    for (const Case& c : cases) {
        // For rows with extra options, the second one is the name of the signature scheme.
        SCOPED_TRACE(c.dataLens + " " + (c.server.empty() ? "" : c.server[1]) + " " + c.clientCA);
        SetUp();
        std::vector<std::string> args = c.server;
        args.insert(args.end(), {"-CAfile", (Rig::Pki() / c.clientCA).string()});
        // The counter gives each row a folder of its own, so Ready cannot find the ACCEPT line of
        // an earlier server.
        Server server(Rig::dir / ("tls-" + std::to_string(++n)), args);
        ASSERT_TRUE(server.Ready()) << server.Output();

        UseTokens("card");
        auto module = LoadSpy();
        ASSERT_TRUE(module);
        auto key = TokenKey::Open(module, kCardReader, "1234", CardCert());
        ASSERT_TRUE(key) << key.error().Text();
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        // Noted before the set-up, to show that ConfigureTLS leaves the security level alone.
        const int level = SSL_CTX_get_security_level(ctx);
        ASSERT_EQ(SSL_CTX_load_verify_locations(ctx, (Rig::Pki() / "root.pem").c_str(), nullptr), 1);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        ASSERT_TRUE((*key)->ConfigureTLS(ctx));
        EXPECT_EQ(SSL_CTX_get_security_level(ctx), level);

        for (int i = 0; i < c.rounds; i++) {
            // Starts as true so that the check below fails if Fetch never reports on the
            // handshake.
            bool resumed = true;
            std::string answer = Fetch(ctx, server.Port(), &resumed);
            if (!c.ok) {
                // Any kind of failure will do here, be it a TLS error or an empty answer, as long
                // as the token was not delivered.
                EXPECT_EQ(answer.find("t-1"), std::string::npos) << answer;
            } else {
                EXPECT_NE(answer.find("{\"token\":\"t-1\""), std::string::npos) << answer << server.Output();
                EXPECT_FALSE(resumed);
            }
        }
        SSL_CTX_free(ctx);
        ASSERT_TRUE((*key)->Release());
        // The destructor runs here and calls Release a second time, which must add nothing to the
        // log.
        key->reset();
        module.reset();

        SpyLog log = Spy();
        std::string lens;
        // Tied to the C_Sign header two lines above the data, so data lengths logged for other
        // functions are not picked up.
        for (const std::string& l : log.All(R"(C_Sign\n[^\n]*\n[^\n]*\n\[in\] pData\[ulDataLen\] [0-9a-f]+ / (\d+))"))
            lens += (lens.empty() ? "" : " ") + l;
        // For the first row this also proves two full handshakes: a resumed one would need no
        // client signature, and the list would end after "51 51".
        EXPECT_EQ(lens, c.dataLens);
        if (c.ok) {
            EXPECT_TRUE(log.InOrder({"C_Login", "C_Sign", "C_Logout", "C_CloseSession", "C_Finalize"}));
        }
    }
}

}  // namespace
}  // namespace kvirn::card::pkcs11
