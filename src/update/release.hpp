// Release tokens: the signed description of one build, and the update key that verifies it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.hpp"
#include "lib/json/json.hpp"
#include "model/json_codecs.hpp"

namespace kvirn::update {

// The Ed25519 public key of 32 bytes; empty when the build has none.
using Key = std::vector<uint8_t>;

// One file of a build as downloaded.
struct File {
    std::string Name;
    int64_t Size = 0;
    std::string SHA256;

    static const json::RecordTable& JsonTable();
};

// The signed description of one build.
struct Release {
    std::string Type;
    std::string Env;
    int64_t Build = 0;
    std::string Version;
    model::OffsetTime Published;
    std::string Notes;
    std::map<std::string, std::vector<File>> Files;

    static const json::RecordTable& JsonTable();
    // The files listed for one platform, or none.
    const std::vector<File>* For(std::string_view platform) const;
};

// A failed signature check, one value that callers compare against.
extern const Error ErrInvalidSignature;

// The key from its text form: none for a blank text, else standard Base64 of 32 bytes.
Result<Key> ParseKey(std::string_view text);
// A verified and validated release from a token.
Result<Release> Parse(const Key& key, std::string_view token);
// The description's own checks, in order; the first failure.
Result<void> validate(const Release& r);
// A file's name in the installation: a trailing ".gz" removed from names longer than two.
std::string unpacked(std::string_view name);
// Whether a name may be a file of a release (no separators, no leading dot).
bool ValidFileName(std::string_view name);

}  // namespace kvirn::update
