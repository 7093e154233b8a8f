// A chronyd of a test's own on a loopback address, serving this computer's time moved by a
// chosen offset (through libfaketime); stopped by its pid when destroyed.
//
// Usage, in a test that runs inside the rig (tests/rig/run), linking kvirn_esdc_clock_testing:
//   namespace ct = kvirn::esdc::clock::testing;
//   RIG_REQUIRE_ISOLATED_NETWORK();                                  // tests/rig/isolated.hpp
//   RIG_REQUIRE_PEER(ct::Chrony::Missing().empty(), ct::Chrony::Missing());
//   auto server = ct::Chrony::Start(std::chrono::hours(1));        // an hour ahead
//   ASSERT_TRUE(server) << server.error().Text();
//   kvirn::esdc::clock::Service clk(bus, nullptr, kvirn::esdc::clock::sntpOffset);
//   ASSERT_TRUE(clk.Sync((*server)->Server()));                     // clk.Offset() is about +1 h
// Server() is a name for Sync (port 123 on its own 127.0.0.N); Address() is "127.0.0.N:port".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "lib/error/error.hpp"

namespace kvirn::esdc::clock::testing {

class Chrony {
public:
    // Starts chronyd on the first free 127.0.0.N (N from 2) at port, serving the computer's
    // time plus offset, and returns once it answers with that offset.
    static Result<std::unique_ptr<Chrony>> Start(std::chrono::milliseconds offset = {}, uint16_t port = 123);
    // What is missing to start one (chronyd, libfaketime), or empty.
    static std::string Missing();

    ~Chrony();
    Chrony(const Chrony&) = delete;
    Chrony& operator=(const Chrony&) = delete;

    // The loopback address, the name to hand to Sync when the port is 123.
    const std::string& Server() const { return ip_; }
    // "127.0.0.N:port".
    std::string Address() const;
    pid_t Pid() const { return pid_; }
    // chronyd's own output, for failure messages.
    std::string Log() const;

private:
    Chrony() = default;

    std::string ip_;
    uint16_t port_ = 123;
    std::string dir_;
    pid_t pid_ = -1;
};

}  // namespace kvirn::esdc::clock::testing
