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

// An open connection to a printer. Writing and closing fail when the printer takes no byte
// for the time-out; each byte it takes gives it the time-out anew, so a slow printer gets a
// long job and a stopped one fails soon after it stopped.
class Conn {
public:
    Conn(int fd, std::chrono::milliseconds timeout) : fd_(fd), timeout_(timeout) {}
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // Writes all bytes or fails; returns the count written.
    Result<size_t> Write(std::span<const uint8_t> data);
    // Waits until the printer has taken every byte written (unless a write failed), then
    // closes: a printer that drops the connection before that fails the job.
    Result<void> Close();

private:
    Error Drain();

    int fd_;
    std::chrono::milliseconds timeout_;
    bool failed_ = false;
};

// host:port of a printer address: the port 9100 is added when none is given ("host",
// "host:", a bare or bracketed IPv6 address).
std::string PrinterAddress(std::string_view address);

// Resolves and connects within connectTimeout (names by lookup, getaddrinfo when empty);
// the connection's writes then fail after writeTimeout without progress.
Result<std::unique_ptr<Conn>> Dial(std::string_view address, std::chrono::milliseconds writeTimeout,
                                   const netcheck::Lookup& lookup = {});

}  // namespace kvirn::agent::escpos
