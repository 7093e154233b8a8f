#include "lib/http/forwards.hpp"

#include <sys/random.h>

#include <cerrno>
#include <utility>

namespace kvirn::http {

namespace {

constexpr size_t kIDBytes = 16;

std::optional<std::string> RandomID() {
    unsigned char b[kIDBytes];
    size_t done = 0;
    while (done < sizeof b) {
        ssize_t n = ::getrandom(b + done, sizeof b - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        done += static_cast<size_t>(n);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string id;
    for (unsigned char c : b) {
        id += hex[c >> 4];
        id += hex[c & 15];
    }
    return id;
}

}  // namespace

Forwards::Ticket::Ticket(Ticket&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)), id_(std::exchange(o.id_, {})) {}

Forwards::Ticket& Forwards::Ticket::operator=(Ticket&& o) noexcept {
    if (this != &o) {
        End();
        owner_ = std::exchange(o.owner_, nullptr);
        id_ = std::exchange(o.id_, {});
    }
    return *this;
}

void Forwards::Ticket::End() {
    if (!owner_) return;
    {
        std::lock_guard l(owner_->mu_);
        owner_->live_.erase(id_);
    }
    owner_ = nullptr;
    id_.clear();
}

std::optional<Forwards::Ticket> Forwards::Issue(std::string_view remoteAddr) {
    auto id = RandomID();
    if (!id) return std::nullopt;
    std::lock_guard l(mu_);
    if (!live_.try_emplace(*id, AddressPart(remoteAddr)).second) return std::nullopt;
    return Ticket(this, std::move(*id));
}

std::string Forwards::Claim(Request& r, bool loopback) const {
    const auto* values = r.Header.Values(kForwardHeader);
    if (!values) return {};
    const bool one = values->size() == 1;
    const std::string id = one ? values->front() : std::string();
    r.Header.Del(kForwardHeader);
    if (!loopback || !one || id.size() != 2 * kIDBytes) return {};
    std::lock_guard l(mu_);
    auto it = live_.find(id);
    if (it == live_.end()) return {};
    r.Forward = id;
    r.ForwardFor = it->second;
    return it->second;
}

size_t Forwards::Live() const {
    std::lock_guard l(mu_);
    return live_.size();
}

std::string AddressPart(std::string_view a) {
    if (a.starts_with('[')) {
        size_t close = a.find(']');
        return std::string(close == std::string_view::npos ? a : a.substr(1, close - 1));
    }
    size_t colon = a.rfind(':');
    if (colon != std::string_view::npos && a.find(':') == colon) a = a.substr(0, colon);
    return std::string(a);
}

}  // namespace kvirn::http
