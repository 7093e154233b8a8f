// Serving a file's bytes as Go's http.ServeContent does: If-Modified-Since and one byte range.
#pragma once

#include <ctime>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/http/http.hpp"

namespace kvirn::http {

// t as an HTTP date: "Tue, 15 Dec 2026 12:00:00 GMT".
std::string Date(time_t t);

// One range of a "Range: bytes=..." value over size bytes as offset and length; length 0
// when the value is not one byte range (the whole file is sent); none when it does not
// overlap the file.
std::optional<std::pair<size_t, size_t>> ByteRange(std::string_view v, size_t size);

// Answers with data, last modified at modified: 304 when If-Modified-Since names that time,
// 206 for one byte range, 416 for a range outside data, else 200; HEAD without the body.
// The caller has set Content-Type.
void ServeContent(ResponseWriter& w, const Request& r, time_t modified, std::string_view data);

}  // namespace kvirn::http
