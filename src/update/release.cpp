/*
 * Turns a signed token into a checked Release and holds the naming rules for its files. A token is
 * two Base64URL parts joined by a dot: the JSON payload and an Ed25519 signature over the
 * payload's decoded bytes. Parse decodes both parts and checks the signature before it reads the
 * JSON, so unsigned content never reaches the JSON reader, and then hands the result to validate.
 */
#include "update/release.hpp"

#include <openssl/evp.h>

#include <memory>
#include <regex>
#include <set>

#include "lib/codec/codec.hpp"
#include "lib/text/text.hpp"

namespace kvirn::update {

const json::RecordTable& File::JsonTable() {
    static constexpr json::FieldDesc fields[] = {
        json::Field<File, &File::Name>("name"),
        json::Field<File, &File::Size>("size"),
        json::Field<File, &File::SHA256>("sha256"),
    };
    static const json::RecordTable t{"update.File", fields};
    return t;
}

const json::RecordTable& Release::JsonTable() {
    static constexpr json::FieldDesc fields[] = {
        json::Field<Release, &Release::Type>("typ"),
        json::Field<Release, &Release::Env>("env"),
        json::Field<Release, &Release::Build>("build"),
        json::Field<Release, &Release::Version>("version"),
        json::Field<Release, &Release::Published>("published"),
        json::Field<Release, &Release::Notes>("notes", json::Omit::Empty),
        json::Field<Release, &Release::Files>("files"),
    };
    static const json::RecordTable t{"update.Release", fields};
    return t;
}

// The pointer leads into Files, so it holds only while this Release lives and the map is
// unchanged. An unlisted platform gives null, but one listed without files gives a pointer to an
// empty vector.
const std::vector<File>* Release::For(std::string_view platform) const {
    auto it = Files.find(std::string(platform));
    return it == Files.end() ? nullptr : &it->second;
}

const Error ErrInvalidSignature = Error::Sentinel("update: invalid release signature");

namespace {

const std::regex& namePattern() {
    // One leading letter or digit plus up to 127 more characters makes 1 to 128 in all. With no
    // slash and no dot in front, a name can't be a path or "..".
    static const std::regex re("^[A-Za-z0-9][A-Za-z0-9._~+-]{0,127}$", std::regex::ECMAScript);
    return re;
}

bool verify(const Key& key, const codec::Bytes& payload, const codec::Bytes& sig) {
    if (key.size() != 32 || sig.size() != 64) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 does its own hashing, so the digest argument must be null and the one-shot
    // EVP_DigestVerify takes the place of update calls.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // OpenSSL reports failure as 0 or a negative value, so a plain truth test would take an error
    // for a match.
    return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), payload.data(), payload.size()) == 1;
}

}  // namespace

bool ValidFileName(std::string_view name) {
    std::string s(name);
    return std::regex_match(s, namePattern());
}

std::string unpacked(std::string_view name) {
    // Only one suffix goes: "app.gz.gz" becomes "app.gz".
    if (name.size() > 2 && name.ends_with(".gz")) name.remove_suffix(3);
    return std::string(name);
}

Result<Key> ParseKey(std::string_view text) {
    text = text::TrimSpace(text);
    // A blank text is no error here; the empty key it gives is refused later by Parse.
    if (text.empty()) return Key{};
    auto key = codec::DecodeBase64(text);
    if (!key || key->size() != 32) return Fail(Errorf("update: invalid public key {}", text::Quote(text)));
    return Key(key->begin(), key->end());
}

Result<Release> Parse(const Key& key, std::string_view token) {
    if (key.empty()) return Fail(Error::New("update: no update key"));
    token = text::TrimSpace(token);
    // The dot isn't in the Base64URL alphabet, so the first one is the separator. A second one
    // lands in the signature part and makes its decoding fail.
    size_t dot = token.find('.');
    if (dot == std::string_view::npos) return Fail(Error::New("update: malformed release"));
    auto payload = codec::DecodeBase64URL(token.substr(0, dot));
    if (!payload) return Fail(Wrap(payload.error(), "update: malformed release"));
    auto sig = codec::DecodeBase64URL(token.substr(dot + 1));
    if (!sig) return Fail(Wrap(sig.error(), "update: malformed release"));
    // Returned unwrapped, so that callers can recognise it with Is.
    if (!verify(key, *payload, *sig)) return Fail(ErrInvalidSignature);
    Release r;
    if (auto d = json::Unmarshal(codec::AsString(*payload), r); !d) return Fail(Wrap(d.error(), "update: malformed release"));
    TRY(validate(r));
    return r;
}

Result<void> validate(const Release& r) {
    if (r.Type != "release")
        return Fail(Errorf("update: token type {}, want {}", text::Quote(r.Type), text::Quote("release")));
    if (r.Env != "demo" && r.Env != "prod")
        return Fail(Errorf("update: release for environment {}", text::Quote(r.Env)));
    // A payload without "build" leaves the default 0 and is refused here too.
    if (r.Build <= 0) return Fail(Error::New("update: release without a build number"));
    for (const auto& [platform, files] : r.Files) {
        // The set starts anew for each platform, so two platforms may list the same name.
        std::set<std::string> names;
        for (const auto& f : files) {
            if (!ValidFileName(f.Name))
                return Fail(Errorf("update: {}: invalid file name {}", platform, text::Quote(f.Name)));
            auto digest = codec::DecodeHex(f.SHA256);
            if (!digest || digest->size() != 32 || f.Size <= 0)
                return Fail(Errorf("update: {}: {}: invalid size or SHA-256", platform, f.Name));
            // Two files landing on one name, or on the token's, would overwrite each other.
            std::string target = unpacked(f.Name);
            if (target == "release.token")
                return Fail(Errorf("update: {}: {}: the name {} is kept for the release itself", platform, f.Name,
                                   text::Quote(target)));
            if (!names.insert(target).second)
                return Fail(Errorf("update: {}: {}: two files of the build share the name {}", platform, f.Name,
                                   text::Quote(target)));
        }
    }
    return {};
}

}  // namespace kvirn::update
