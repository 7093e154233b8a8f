/*
 * Decides which refusals reach the sink and passes them on. Due asks the limiter with a key made
 * of kind and peer; when it returns a count, the caller hands that count to Send. The sweeper's
 * callback takes such keys apart again for windows that ended with refusals left out. Both paths
 * meet in Report, the one place that calls the sink.
 */
#include "lib/http/refusals.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "lib/ratelimit/limiter.hpp"
#include "lib/ratelimit/sweeper.hpp"

namespace kvirn::http {

namespace {

constexpr size_t kRefusalPeers = 4096;  // peers and kinds remembered; beyond, reports wait

}  // namespace

std::string_view RefusalText(RefusalKind kind) {
    switch (kind) {
        case RefusalKind::HeadTooLarge: return "http: request refused: head too large";
        case RefusalKind::Busy: return "http: request refused: read-ahead memory taken";
        case RefusalKind::Streams: return "http: stream refused: too many streams";
        case RefusalKind::BodyTooLarge: return "http: request refused: body too large";
        case RefusalKind::Slow: return "http: connection closed: client too slow";
        case RefusalKind::LaneFull: return "http: request refused: too many slow requests";
        case RefusalKind::AnswerMemory: return "http: answer refused: answer memory taken";
        case RefusalKind::QueueFull: return "http: request refused: too many requests waiting";
    }
    return "http: request refused";
}

// The sweeper refers to the limiter, so it is declared and built after it, and destroyed before it
// and the sink.
RefusalReports::RefusalReports(Sink sink, std::chrono::milliseconds window)
    : sink_(std::move(sink)),
      limiter_(std::make_unique<ratelimit::Limiter>(
          ratelimit::Options{.PerKey = 1, .Window = window, .MaxKeys = kRefusalPeers})),
      sweeper_(std::make_unique<ratelimit::Sweeper>(
          *limiter_, [this](const std::vector<ratelimit::Limiter::Ended>& ended, uint64_t) {
              for (const auto& e : ended) {
                  const size_t slash = e.key.find('/');
                  Report(std::string_view(e.key).substr(slash + 1),
                         static_cast<RefusalKind>(std::atoi(e.key.substr(0, slash).c_str())), "", "", e.leftOut);
              }
          })) {}

// Defined here because the header only declares Limiter and Sweeper, and unique_ptr needs the
// complete types to delete them.
RefusalReports::~RefusalReports() = default;

std::optional<uint64_t> RefusalReports::Due(const std::string& peer, RefusalKind kind) {
    if (!sink_) return std::nullopt;
    const auto v = limiter_->Admit(fmt::format("{}/{}", static_cast<int>(kind), peer), sweeper_->Now());
    if (!v.pass) {
        sweeper_->Owe();
        return std::nullopt;
    }
    return v.leftOut;
}

void RefusalReports::Send(const std::string& peer, RefusalKind kind, std::string method, std::string path,
                          uint64_t leftOut) const {
    // The minimum keeps short text as it is: a plain resize to 32 would pad "GET" with 29 zero
    // bytes.
    method.resize(std::min<size_t>(method.size(), 32));
    path.resize(std::min<size_t>(path.size(), 256));
    Report(peer, kind, method, path, leftOut);
}

void RefusalReports::Report(std::string_view peer, RefusalKind kind, std::string_view method, std::string_view path,
                            uint64_t leftOut) const {
    try {
        sink_(peer, kind, method, path, leftOut);
    } catch (...) {
    }
}

const Refusal& Busy() {
    static const Refusal r{503, "503 Service Unavailable: the server is busy, try again"};
    return r;
}

const std::string& RetryLaterWire() {
    static const std::string wire = [] {
        std::string w = Busy().Wire();
        // Puts the header right after the status line: find gives the first CRLF and 2 skips it,
        // so Wire() must contain one.
        w.insert(w.find("\r\n") + 2, "Retry-After: 5\r\n");
        return w;
    }();
    return wire;
}

}  // namespace kvirn::http
