// Small helpers shared by the updater's files.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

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

}  // namespace kvirn::update
