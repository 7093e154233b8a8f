// The card readers as the secure element service sees them.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "lib/error/error.hpp"

namespace kvirn::card {

// One connected card.
class Conn {
public:
    virtual ~Conn() = default;
    virtual Result<void> BeginTransaction() = 0;
    virtual Result<void> Disconnect() = 0;
    virtual Result<void> EndTransaction() = 0;
    virtual Result<void> Reconnect() = 0;
    virtual Result<std::vector<uint8_t>> Transmit(const std::vector<uint8_t>& apdu) = 0;
};

enum WatchEventKind { WatchInserted = 0, WatchRemoved = 1, WatchUnavailable = 2, WatchError = 3 };

struct WatchEvent {
    WatchEventKind Kind;
    std::string Reader;  // inserted and removed
    Error Err;           // unavailable and error
};

class Backend {
public:
    virtual ~Backend() = default;
    virtual Result<std::unique_ptr<Conn>> Connect(const std::string& reader) = 0;
    virtual Result<std::vector<std::string>> ReadersWithCard() = 0;
    // Returns only when stop is requested.
    virtual void Watch(std::stop_token stop, const std::function<void(const WatchEvent&)>& callback) = 0;
};

// Waits d unless stop is requested first; false when stopped.
bool Wait(std::stop_token stop, std::chrono::milliseconds d);

extern const Error ErrCardReset;
extern const Error ErrCardRemoved;

// Maps a reset to ErrCardReset and a vanished card or reader to ErrCardRemoved ("%w: %v").
Error MapErr(const Error& err);

}  // namespace kvirn::card
