// Who asks for an invoice: whose turn it takes at the card and whether its client still waits.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "lib/error/error.hpp"

namespace kvirn::esdc::invoice {

struct Caller {
    // The address whose turn at the card the invoice takes (the front's key of the client:
    // an IPv4 address or an IPv6 /64); empty: a turn of its own.
    std::string Key;
    // What the invoice costs its address's turn: its decoded size in bytes.
    uint64_t Cost = 0;
    // Stopped when the client has gone or the server stops.
    std::stop_token Done;
    // True once the client has gone (also behind requests it pipelined); may be empty.
    std::function<bool()> Gone;

    bool Left() const { return Done.stop_requested() || (Gone && Gone()); }
};

// "invoice: not signed: the client has gone": the caller had left (Caller::Left) when the card
// was to be asked. Nothing of the invoice is signed or stored.
const kvirn::Error& ErrClientGone();

}  // namespace kvirn::esdc::invoice
