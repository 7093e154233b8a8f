// The error of a TaxCore call with its connection-problem flag, the card-key failure of a
// token request, and the network failure of the HTTP transport.
#pragma once

#include <string>

#include "lib/error/error.hpp"

namespace kvirn::taxcore {

// The payload of a TaxCore call's error: "taxcore: " and the cause, or "taxcore: internet
// not available" without one. Callers stay silent about a connection problem and retry later.
struct TaxCoreError {
    bool ConnectionProblem = false;
};

kvirn::Error NewError(kvirn::Error cause, bool connectionProblem);

// True when the chain holds a TaxCore error whose connection-problem flag is set.
bool IsConnectionProblem(const kvirn::Error& err);

// The payload of a failure to reach the card's key: "Error while accessing the card key: "
// and the cause.
struct keystoreError {};

kvirn::Error NewKeystoreError(kvirn::Error cause);
bool IsKeystoreError(const kvirn::Error& err);

// The payload of every failure of the HTTP transport (name lookup, connect, TLS, time-out).
struct NetError {
    bool Timeout = false;
    // The server's certificate chain leads to no trusted root (not a wrong name or an expiry).
    bool Untrusted = false;
};

}  // namespace kvirn::taxcore
