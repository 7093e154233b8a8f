#include "lib/http/refusals.hpp"

#include <algorithm>

namespace kvirn::http {

using namespace std::chrono_literals;

namespace {

constexpr auto kRefusalQuiet = 60s;     // one report of a refusal per peer and kind
constexpr size_t kRefusalPeers = 4096;  // reports remembered before old ones are dropped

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
    }
    return "http: request refused";
}

bool RefusalReports::Due(const std::string& peer, RefusalKind kind) {
    if (!sink_) return false;
    auto now = std::chrono::steady_clock::now();
    std::lock_guard l(mu_);
    if (last_.size() >= kRefusalPeers) {
        std::erase_if(last_, [&](const auto& e) { return now - e.second >= kRefusalQuiet; });
        // As many reported within the minute as are remembered: the rest wait for room.
        if (last_.size() >= kRefusalPeers) return false;
    }
    auto [it, fresh] = last_.try_emplace(fmt::format("{}/{}", peer, static_cast<int>(kind)), now);
    if (!fresh) {
        if (now - it->second < kRefusalQuiet) return false;
        it->second = now;
    }
    return true;
}

void RefusalReports::Send(const std::string& peer, RefusalKind kind, std::string method, std::string path) const {
    method.resize(std::min<size_t>(method.size(), 32));
    path.resize(std::min<size_t>(path.size(), 256));
    try {
        sink_(peer, kind, method, path);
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
        w.insert(w.find("\r\n") + 2, "Retry-After: 5\r\n");
        return w;
    }();
    return wire;
}

}  // namespace kvirn::http
