// TCP connections to network receipt printers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lib/error/error.hpp"
#include "netcheck/dial.hpp"

namespace kvirn::agent::escpos {

inline constexpr std::string_view defaultPort = "9100";
inline constexpr std::chrono::seconds connectTimeout{5};

// An open connection whose writes end at the deadline set when it was dialled.
class Conn {
public:
    explicit Conn(int fd, std::chrono::steady_clock::time_point deadline) : fd_(fd), deadline_(deadline) {}
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // Writes all bytes or fails; returns the count written.
    Result<size_t> Write(std::span<const uint8_t> data);
    Result<void> Close();

private:
    int fd_;
    std::chrono::steady_clock::time_point deadline_;
};

// host:port of a printer address: the port 9100 is added when none is given ("host",
// "host:", a bare or bracketed IPv6 address).
std::string PrinterAddress(std::string_view address);

// Resolves and connects within connectTimeout (names by lookup, getaddrinfo when empty);
// writes may then take writeTimeout in all.
Result<std::unique_ptr<Conn>> Dial(std::string_view address, std::chrono::milliseconds writeTimeout,
                                   const netcheck::Lookup& lookup = {});

}  // namespace kvirn::agent::escpos
