// Serial ports of ESC/POS printers: opened exclusively with 8N1 and a flow-control mode,
// written with a time-out that grows with the job, drained before closing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/flow_controls.hpp"
#include "lib/error/error.hpp"

namespace kvirn::agent::serial {

inline constexpr std::chrono::milliseconds defaultWriteTimeout{10000};
inline constexpr std::string_view errWriteTimedOut =
    "serial: write timed out (printer off, busy, out of paper, or wrong flow control)";

struct Options {
    int BaudRate = 0;
    std::string FlowControl;                 // one of config::FlowControls(); empty is "none"
    std::chrono::milliseconds WriteTimeout{0};  // 0 or less: defaultWriteTimeout

    std::chrono::milliseconds timeout() const;
    // Ten bit times; 1 ms without a baud rate.
    std::chrono::nanoseconds byteTime() const;
    // The longest a job of n bytes may take on the line, drain included.
    std::chrono::milliseconds writeBudget(size_t n) const;
};

// An open port, used by one thread from Open to Close.
class Port {
public:
    ~Port();
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    // All bytes within the write budget; the count written comes with any error.
    std::pair<size_t, Error> Write(std::span<const uint8_t> data);
    // Drains what was written (unless a write failed), then closes.
    Result<void> Close();

private:
    friend Result<std::unique_ptr<Port>> Open(std::string_view name, const Options& o);
    Port(int fd, Options o, bool modemLines) : fd_(fd), o_(std::move(o)), modemLines_(modemLines) {}
    Error WaitDSR(std::chrono::steady_clock::time_point deadline);
    Error Drain(std::chrono::steady_clock::time_point deadline);

    int fd_;
    Options o_;
    bool modemLines_;
    bool failed_ = false;
};

// The device path of a port name: a name without "/" is under /dev.
std::string DevicePath(std::string_view name);

// Opens and configures the port; a second open of a port in use fails.
Result<std::unique_ptr<Port>> Open(std::string_view name, const Options& o);

// The serial ports of the machine (/dev paths of ttys with a device in sysfs), sorted.
std::vector<std::string> Ports();
std::vector<std::string> PortsIn(const std::filesystem::path& sysClassTty);
// Sorts port names by their stem, then by the number they end with, then as text.
void SortPorts(std::vector<std::string>& names);

}  // namespace kvirn::agent::serial
