/*
 * Counts the lines a log file leaves out while it is stopped and builds the warning lines about
 * them; nothing here writes, so the caller places the lines and calls Paid once the count is out.
 */
#include "logging/left_out.hpp"

#include <fmt/format.h>

#include "logging/handler.hpp"

namespace kvirn::logging::detail {

namespace {
constexpr auto kRetryEvery = std::chrono::seconds(1);
}  // namespace

std::string LeftOut::Owed(Time now) const {
    if (count_ == 0) return {};
    const Attr attrs[] = {{"suppressed", count_}};
    return OwnLine("Log file written again: lines were left out", attrs, now);
}

std::string LeftOut::Leave(std::string_view msg, std::span<const Attr> attrs, Time now) {
    // The count grows on each call, so the line saying so comes only from the first since Paid.
    return count_++ == 0 ? OwnLine(msg, attrs, now) : std::string();
}

void LeftOut::Wait(Time now) { retryAt_ = now + kRetryEvery; }

void LeftOut::Failed(Time now, const kvirn::Error& err) {
    Wait(now);
    why_ = err.Text();
}

std::string OwnLine(std::string_view msg, std::span<const Attr> attrs, std::chrono::system_clock::time_point now) {
    return FormatRecord(Record{now, Level::Warn, msg, attrs});
}

kvirn::Error Full(const std::string& path) {
    return kvirn::Error::New(fmt::format("write {}: the log is full, the line is left out", path));
}

}  // namespace kvirn::logging::detail
