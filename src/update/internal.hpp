// Small helpers shared by the updater's files.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "lib/error/error.hpp"

#include "model/rfc3339.hpp"

namespace kvirn::update {

// A point in time at the host zone's offset, as the state file stores it.
inline model::OffsetTime hostTime(std::chrono::system_clock::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    int64_t sec = ns / 1'000'000'000, nsec = ns % 1'000'000'000;
    if (nsec < 0) {
        nsec += 1'000'000'000;
        --sec;
    }
    return model::OffsetTime{model::Instant::FromUnix(sec, nsec), model::HostOffset(t)};
}

inline std::chrono::system_clock::time_point sysTime(const model::OffsetTime& t) { return t.instant.SysTime(); }

// Deletes a file or a folder with its contents; failures are ignored.
inline void removeAll(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

// Copies the rest of in to out; each piece read is shown to seen first.
inline Result<void> copyFile(int in, const std::string& from, int out, const std::string& to,
                             const std::function<void(std::string_view)>& seen = {}) {
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail(SysError("read", from, errno));
        if (n == 0) return {};
        if (seen) seen(std::string_view(buf, static_cast<size_t>(n)));
        for (ssize_t off = 0; off < n;) {
            ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return Fail(SysError("write", to, errno));
            off += w;
        }
    }
}

}  // namespace kvirn::update
