// What a log file does while it cannot be rotated (or its set brought within its cap): it
// takes no more lines, the first one left out has a line saying so, and their count comes
// first once lines are written again. A rotation that failed is tried again a second later,
// not at every line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "lib/error/error.hpp"
#include "logging/log.hpp"

namespace kvirn::logging {

using Clock = std::function<std::chrono::system_clock::time_point()>;

namespace detail {

class LeftOut {
public:
    using Time = std::chrono::system_clock::time_point;

    // The line with the count of the lines left out, to go before the next one written;
    // empty when none are.
    std::string Owed(Time now) const;
    // The owed line is written.
    void Paid() { count_ = 0; }
    // Counts a line left out; the first gives the line saying so (msg, attrs), to be written
    // where it fits, the others nothing.
    std::string Leave(std::string_view msg, std::span<const Attr> attrs, Time now);

    // The open file takes no more lines until it is rotated.
    void Stop() { stopped_ = true; }
    void Rotated() { stopped_ = false; }
    bool Stopped() const { return stopped_; }

    // Whether a rotation (or opening) may be tried now.
    bool Due(Time now) const { return now >= retryAt_; }
    // One failed: the next is tried a second later.
    void Wait(Time now);
    void Failed(Time now, const kvirn::Error& err);
    // Why the last rotation failed.
    const std::string& Why() const { return why_; }

private:
    uint64_t count_ = 0;  // lines left out since the last written
    bool stopped_ = false;
    std::string why_;
    Time retryAt_{};
};

// A warning line of the log file's own (the logger's lines would come back to it).
std::string OwnLine(std::string_view msg, std::span<const Attr> attrs, std::chrono::system_clock::time_point now);
// What a line left out of the file at path fails with.
kvirn::Error Full(const std::string& path);

}  // namespace detail
}  // namespace kvirn::logging
