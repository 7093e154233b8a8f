// The file steps of a download, for the tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lib/error/error.hpp"

namespace kvirn::update {

// A file that is not the one the release describes.
extern const Error ErrMismatch;

// Feeds a body to the sink in pieces; the sink returns false to stop.
using Reader = std::function<Result<void>(const std::function<bool(std::string_view)>& sink)>;

// Writes a body to path (mode 0644) while checking its size and SHA-256 (either case).
Result<void> save(const std::string& path, const Reader& reader, int64_t size, std::string_view digest);
// Decompresses a gzip file, every member of it, into destination (mode 0755).
Result<void> gunzip(const std::string& destination, const std::string& source);

}  // namespace kvirn::update
