// Requests this process sends to its own HTTP server on behalf of a client (the POS route's
// forward). Each gets a ticket: an unguessable id, live while the forward lasts, sent in the
// kForwardHeader field. The server charges a request from a loopback peer that names a live
// ticket to the client of the original, not to the loopback, and hands the id to its handler
// in Request::Forward; it removes the field from every request, so neither a handler nor a
// log sees it, and a field sent from anywhere else counts for nothing.
//
// The forwards of normal work are bounded in flight: such a ticket holds one of a few places,
// an address at most a quarter of them. An original beyond waits for one without its run slot,
// the addresses waiting taking turns, in a bounded queue (an address at most a quarter of it);
// beyond that it is refused. So the originals of some addresses neither pile up forwards
// (threads, answers held twice) nor hold the places that other addresses' work waits in.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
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
        Ticket(Forwards* owner, std::string id, std::string place)
            : owner_(owner), id_(std::move(id)), place_(std::move(place)) {}
        Forwards* owner_ = nullptr;
        std::string id_;
        std::string place_;  // the address whose place it holds; empty: none
    };

    // places: the forwards of normal work in flight at once (0: two for each core); queue: the
    // originals that may wait for one (0: eight times places). An address has at most a quarter
    // of each.
    explicit Forwards(size_t places = 0, size_t queue = 0);
    Forwards(const Forwards&) = delete;
    Forwards& operator=(const Forwards&) = delete;

    // A ticket for the forward of a request from remoteAddr (its Request::RemoteAddr), at once;
    // none when the system's random source fails. gone: whether the original's client has gone,
    // which the forward's Request::Gone tells too (it must stay callable after the ticket ends).
    std::optional<Ticket> Issue(std::string_view remoteAddr, std::function<bool()> gone = {});
    // A ticket that holds a place, for the forward of normal work: waits for one while the
    // handler's worker gives its run slot to others (see Waiting). None when stop is asked
    // first (the client has gone), when the queue is full, in all or of the address, or as Issue.
    std::optional<Ticket> Take(std::string_view remoteAddr, std::stop_token stop = {});

    // For the server, once per request head from a peer: removes the field from r; when it
    // names a live ticket and the peer is on loopback, sets r.Forward to the id and returns the
    // address of the original's client, and hands r the ticket's gone. Empty otherwise.
    std::string Claim(Request& r, bool loopback) const;

    size_t Live() const;
    // Places held, and originals waiting for one.
    size_t Placed() const;
    size_t Queued() const;

private:
    struct Waiter {
        bool granted = false;
    };
    struct Issued {
        std::string client;  // the address of the original's client
        std::function<bool()> gone;
    };
    std::optional<Ticket> Make(std::string_view remoteAddr, std::string place, std::function<bool()> gone = {});
    void Free(const std::string& key);
    void Hand();

    const size_t places_, share_, queue_, peerQueue_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, Issued> live_;  // by id
    // Under placeMu_: places held by address, the originals waiting by address, the addresses
    // with originals waiting, in turn.
    mutable std::mutex placeMu_;
    std::condition_variable_any granted_;
    size_t placed_ = 0, waiting_ = 0;
    std::unordered_map<std::string, size_t> held_;
    std::unordered_map<std::string, std::list<Waiter*>> queued_;
    std::list<std::string> turns_;
};

// The IP address of a peer address: "192.0.2.7:51234" -> "192.0.2.7", "[::1]:80" -> "::1";
// a text that is neither is kept whole.
std::string AddressPart(std::string_view remoteAddr);

}  // namespace kvirn::http
