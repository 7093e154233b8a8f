// Record handlers: the text line of a record and the writers it goes to.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lib/error/error.hpp"
#include "lib/ratelimit/limiter.hpp"
#include "lib/ratelimit/sweeper.hpp"
#include "logging/log.hpp"

namespace kvirn::logging {

// Where records end up: each record reaches a writer in one Write call.
class Writer {
public:
    virtual ~Writer() = default;
    // The count written, or the write's error.
    virtual Result<size_t> Write(std::string_view bytes) = 0;
    // A record that must outlive every cap of the writer (LogWhole).
    virtual Result<size_t> WriteWhole(std::string_view bytes) { return Write(bytes); }
};

// Writes to a file descriptor it does not own (standard output, standard error).
class FdWriter final : public Writer {
public:
    explicit FdWriter(int fd) : fd_(fd) {}
    Result<size_t> Write(std::string_view bytes) override;

private:
    int fd_;
};

// Writes each record to every writer in turn (the main log and the console).
class MultiWriter final : public Writer {
public:
    MultiWriter(std::shared_ptr<Writer> a, std::shared_ptr<Writer> b) : a_(std::move(a)), b_(std::move(b)) {}
    Result<size_t> Write(std::string_view bytes) override;
    Result<size_t> WriteWhole(std::string_view bytes) override;

private:
    std::shared_ptr<Writer> a_, b_;
};

struct Record {
    std::chrono::system_clock::time_point time;
    Level level = Level::Info;
    std::string_view msg;
    std::span<const Attr> attrs;
    std::string_view client;  // the address whose request the record was made for, if any
    bool whole = false;       // never cut, never left out (LogWhole)
    uint64_t stands = 1;      // the events it stands for, all counted when it is left out
    bool limited = false;     // limited as WARN lines are, whatever its level (LogLimited)
};

class Handler {
public:
    virtual ~Handler() = default;
    virtual bool Enabled(Level level) const = 0;
    // Writes the record wherever its level is admitted; write errors are dropped.
    virtual void Handle(const Record& r) = 0;
    // Stops the handler's sweeper and writes what is still owed: the counts of lines left out.
    // At the end of the process; later counts are written when the handler goes.
    virtual void Flush() {}
};

// How often lines that clients cause are written: a record of WARN or above (or one logged
// with LogLimited) made for a client's request (ClientScope) is written at most Lines.PerKey
// times a window for one message from one client, and at most Lines.Total times for all
// clients together; of the rest, a line with the same level and message, the client and
// "suppressed" (their number) when the window ends, written by the handler's own sweeper
// (joined by Flush).
struct Limits {
    ratelimit::Options Lines{.PerKey = 3, .Window = std::chrono::minutes(1), .MaxKeys = 4096, .Total = 240};
    std::function<ratelimit::Clock::time_point()> Now;  // the steady clock when empty
    std::chrono::milliseconds SweepEvery = std::chrono::seconds(1);  // how often ended windows are looked for
};

// The most bytes a line takes; beyond, the longest values are cut ("[... 1234 more bytes]").
inline constexpr size_t kLineLimit = 8 << 10;

// The level of a text: TRACE, DEBUG, INFO, WARN or ERROR after trimming, in any case;
// anything else gives def.
Level ParseLevel(std::string_view text, Level def);
// "TRACE", "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view LevelName(Level level);

// The text line of a record, ending in a line feed, within kLineLimit unless whole:
// time=2026-12-14T13:05:09.123+01:00 level=INFO msg=... key=value
std::string FormatRecord(const Record& r);
// A message, key or value as it stands in a line: bare, or quoted when it must be.
void AppendValue(std::string& out, std::string_view s);
// The record time form: local time, milliseconds truncated, "Z" at offset 0.
std::string RecordTime(std::chrono::system_clock::time_point t);

// A text handler on main at level and, when second is given, one on second at WARN;
// every record goes to each handler that admits it, main first, as often as limits allow.
std::shared_ptr<Handler> NewHandler(std::shared_ptr<Writer> main, Level level,
                                    std::shared_ptr<Writer> second = nullptr, Limits limits = {});

// The process-wide handler. Until one is set, records go to standard error at INFO.
std::shared_ptr<Handler> Default();
// Installs h (null restores the standard error handler); gives the handler it replaces.
std::shared_ptr<Handler> SetDefault(std::shared_ptr<Handler> h);

}  // namespace kvirn::logging
