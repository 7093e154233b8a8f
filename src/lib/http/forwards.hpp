// Requests this process sends to its own HTTP server on behalf of a client (the POS route's
// forward). Each gets a ticket: an unguessable id, live while the forward lasts, sent in the
// kForwardHeader field. The server charges a request from a loopback peer that names a live
// ticket to the client of the original, not to the loopback, and hands the id to its handler
// in Request::Forward; it removes the field from every request, so neither a handler nor a
// log sees it, and a field sent from anywhere else counts for nothing.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/http/http.hpp"

namespace kvirn::http {

inline constexpr std::string_view kForwardHeader = "Kvirn-Forward";

class Forwards {
public:
    // A live ticket; it ends with this handle. Tickets must end before their Forwards.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&& o) noexcept;
        Ticket& operator=(Ticket&& o) noexcept;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() { End(); }

        // The value of the field; empty for no ticket.
        const std::string& ID() const { return id_; }
        void End();

    private:
        friend class Forwards;
        Ticket(Forwards* owner, std::string id) : owner_(owner), id_(std::move(id)) {}
        Forwards* owner_ = nullptr;
        std::string id_;
    };

    Forwards() = default;
    Forwards(const Forwards&) = delete;
    Forwards& operator=(const Forwards&) = delete;

    // A ticket for the forward of a request from remoteAddr (its Request::RemoteAddr); none
    // when the system's random source fails.
    std::optional<Ticket> Issue(std::string_view remoteAddr);

    // For the server, once per request head from a peer: removes the field from r; when it
    // names a live ticket and the peer is on loopback, sets r.Forward to the id and returns the
    // address of the original's client. Empty otherwise.
    std::string Claim(Request& r, bool loopback) const;

    size_t Live() const;

private:
    mutable std::mutex mu_;
    std::unordered_map<std::string, std::string> live_;  // id -> the original's client address
};

// The IP address of a peer address: "192.0.2.7:51234" -> "192.0.2.7", "[::1]:80" -> "::1";
// a text that is neither is kept whole.
std::string AddressPart(std::string_view remoteAddr);

}  // namespace kvirn::http
