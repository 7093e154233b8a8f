// Our own binding of the PC/SC resource manager (pcsc-lite's libpcsclite.so.1, loaded by
// name at run time): contexts, reader states and connected cards, with return codes as errors.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/error/error.hpp"

namespace kvirn::card::pcsc {

// Return codes of the resource manager.
enum : uint32_t {
    SCARD_S_SUCCESS = 0,
    SCARD_E_CANCELLED = 0x80100002,
    SCARD_E_INVALID_HANDLE = 0x80100003,
    SCARD_E_INSUFFICIENT_BUFFER = 0x80100008,
    SCARD_E_UNKNOWN_READER = 0x80100009,
    SCARD_E_TIMEOUT = 0x8010000A,
    SCARD_E_NO_SMARTCARD = 0x8010000C,
    SCARD_E_SYSTEM_CANCELLED = 0x80100012,
    SCARD_F_COMM_ERROR = 0x80100013,
    SCARD_E_READER_UNAVAILABLE = 0x80100017,
    SCARD_E_NO_SERVICE = 0x8010001D,
    SCARD_E_SERVICE_STOPPED = 0x8010001E,
    SCARD_E_NO_READERS_AVAILABLE = 0x8010002E,
    SCARD_W_RESET_CARD = 0x80100068,
    SCARD_W_REMOVED_CARD = 0x80100069,
};

// The payload of a failed call: the return code.
struct Code {
    uint32_t rc;
};
// The code's standard name, or "SCARD 0x%08X".
std::string CodeName(uint32_t rc);
// The error of a non-zero return code.
Error CodeError(uint32_t rc);
// Whether the chain carries rc; a missing library counts as SCARD_E_NO_SERVICE.
bool IsCode(const Error& err, uint32_t rc);

// The library or one of its procedures could not be loaded.
struct LoadError {
    std::string Library;
};
extern const Error ErrLibraryUnavailable;

enum Protocol : uint32_t { ProtocolUndefined = 0, ProtocolT0 = 1, ProtocolT1 = 2, ProtocolRaw = 0x10000 };
std::string ProtocolText(uint32_t p);

enum : uint32_t { ShareShared = 2, LeaveCard = 0, ResetCard = 1 };

// Reader state bits; the upper 16 bits hold the reader's event count.
enum StateFlag : uint32_t {
    StateUnaware = 0,
    StateIgnore = 0x1,
    StateChanged = 0x2,
    StateUnknown = 0x4,
    StateUnavailable = 0x8,
    StateEmpty = 0x10,
    StatePresent = 0x20,
    StateAtrMatch = 0x40,
    StateExclusive = 0x80,
    StateInUse = 0x100,
    StateMute = 0x200,
    StateUnpowered = 0x400,
};
std::string StateText(uint32_t s);
inline uint32_t EventCount(uint32_t s) { return s >> 16; }

struct ReaderState {
    std::string Reader;
    uintptr_t UserData = 0;
    uint32_t CurrentState = 0;
    uint32_t EventState = 0;
    std::vector<uint8_t> Atr;
};

// The native reader-state layout, computed from the platform's parameters.
struct ABI {
    int ptr, dword, handle;
    bool wide;
    int atrSize;
    bool packed;
    // Derived offsets and size of one reader-state record.
    int offUser, offCurrent, offEvent, offAtrLen, offAtr, recordSize;
};
ABI NewABI(int ptr, int dword, int handle, bool wide, int atrSize, bool packed);
const ABI& NativeABI();

// Timeout in milliseconds for a wait: rounded up, negative = INFINITE, capped.
uint32_t TimeoutMillis(std::chrono::nanoseconds d);
// Names of a multi-string of n characters (narrow form).
std::vector<std::string> ParseMultiString8(const char* buf, size_t bufLen, size_t n);
// Names of a multi-string of n UTF-16 units.
std::vector<std::string> ParseMultiString16(const char16_t* buf, size_t bufLen, size_t n);

// The two calls that read the reader list: with a null buffer the call puts the list's
// length in n; with a buffer of n characters it fills it and puts the length written in n.
// Gives the return code.
using ReaderListCall = std::function<uint32_t(char* buf, size_t& n)>;
// The reader names, asking again (four tries in all) while the list grows between the calls.
Result<std::vector<std::string>> ReadReaderList(const ReaderListCall& call);

class Card;

class Context {
public:
    static Result<std::shared_ptr<Context>> EstablishContext(uint32_t scope = 0);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    Result<void> Release();
    bool IsValid();
    Result<void> Cancel();
    Result<std::vector<std::string>> ListReaders();
    Result<void> GetStatusChange(std::vector<ReaderState>& states, std::chrono::nanoseconds timeout);
    Result<std::unique_ptr<Card>> Connect(const std::string& reader, uint32_t shareMode, uint32_t protocols);

private:
    explicit Context(long h) : h_(h) {}
    long h_;
    std::atomic<bool> released_{false};
};

class Card {
public:
    ~Card();
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    uint32_t ActiveProtocol() const { return proto_; }
    Result<std::vector<uint8_t>> Transmit(const std::vector<uint8_t>& cmd);
    Result<void> BeginTransaction();
    Result<void> EndTransaction(uint32_t disposition);
    Result<void> Reconnect(uint32_t shareMode, uint32_t protocols, uint32_t initialization);
    struct StatusInfo {
        std::string reader;
        uint32_t state = 0, protocol = 0;
        std::vector<uint8_t> atr;
    };
    Result<StatusInfo> Status();
    Result<void> Disconnect(uint32_t disposition);

private:
    friend class Context;
    Card(long h, uint32_t proto) : h_(h), proto_(proto) {}
    long h_;
    uint32_t proto_;
    bool closed_ = false;
    std::vector<uint8_t> rbuf_;
};

}  // namespace kvirn::card::pcsc
