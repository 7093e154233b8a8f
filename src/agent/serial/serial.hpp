// Serial ports of ESC/POS printers: opened exclusively with 8N1 and a flow-control mode,
// written with a time-out that grows with the job, drained before closing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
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

// The line-status calls of an open port; a test stands in for a printer's modem lines,
// which a pseudo-terminal does not have.
class LineStatus {
public:
    virtual ~LineStatus() = default;
    // The modem lines (TIOCM_* bits), or none when the port has none.
    virtual std::optional<int> Lines(int fd);
    // Bytes written to the port and not yet sent on the line.
    virtual int Queued(int fd);
};

struct Options {
    int BaudRate = 0;
    std::string FlowControl;                 // one of config::FlowControls(); empty is "none"
    std::chrono::milliseconds WriteTimeout{0};  // 0 or less: defaultWriteTimeout
    std::shared_ptr<LineStatus> Status;     // none: the port's own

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

    // All bytes within the write budget; the count written comes with any error. With
    // "dtr-dsr" the bytes go out in small steps, each only while the printer holds DSR.
    std::pair<size_t, Error> Write(std::span<const uint8_t> data);
    // Drains what was written (unless a write failed), then closes.
    Result<void> Close();

private:
    friend Result<std::unique_ptr<Port>> Open(std::string_view name, const Options& o);
    Port(int fd, Options o);
    // Writes what the line may take now: for "dtr-dsr" at most a step's worth in flight and
    // only with DSR on; 0 when it must wait.
    Result<size_t> WriteSome(std::span<const uint8_t> data);
    Error Drain(std::chrono::steady_clock::time_point deadline);

    int fd_;
    Options o_;
    bool dsr_;  // output waits for DSR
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
