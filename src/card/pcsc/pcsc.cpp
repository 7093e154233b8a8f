/*
 * Binds to pcsc-lite at run time and wraps its calls in Context and Card objects that report
 * failures as Result values. Lib() loads the library once, and the wrappers look at its stored
 * error before calling through the function table. A Context comes from EstablishContext, lists
 * and watches readers, and opens a Card with Connect; after Release or a completed Disconnect,
 * further calls fail with SCARD_E_INVALID_HANDLE without reaching the library. Reader states are
 * laid out by hand in a byte buffer whose offsets come from NewABI, and return codes become named
 * errors through Check and CodeError.
 */
#include "card/pcsc/pcsc.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "lib/text/text.hpp"

namespace kvirn::card::pcsc {

namespace {

// pcsc-lite on 64-bit Linux: DWORD is unsigned long, LONG and handles are long.
using DWORD = unsigned long;
using LONG = long;

constexpr const char* kLibrary = "libpcsclite.so.1";
// PC/SC reads this timeout as waiting without end. TimeoutMillis returns it only for negative
// durations.
constexpr uint32_t kInfinite = 0xFFFFFFFF;

// Indexed by the code minus 0x80100001, so the order is the numbering: 0x80100009 is entry 8,
// SCARD_E_UNKNOWN_READER.
const char* const kNames[] = {
    "SCARD_F_INTERNAL_ERROR", "SCARD_E_CANCELLED", "SCARD_E_INVALID_HANDLE", "SCARD_E_INVALID_PARAMETER",
    "SCARD_E_INVALID_TARGET", "SCARD_E_NO_MEMORY", "SCARD_F_WAITED_TOO_LONG", "SCARD_E_INSUFFICIENT_BUFFER",
    "SCARD_E_UNKNOWN_READER", "SCARD_E_TIMEOUT", "SCARD_E_SHARING_VIOLATION", "SCARD_E_NO_SMARTCARD",
    "SCARD_E_UNKNOWN_CARD", "SCARD_E_CANT_DISPOSE", "SCARD_E_PROTO_MISMATCH", "SCARD_E_NOT_READY",
    "SCARD_E_INVALID_VALUE", "SCARD_E_SYSTEM_CANCELLED", "SCARD_F_COMM_ERROR", "SCARD_F_UNKNOWN_ERROR",
    "SCARD_E_INVALID_ATR", "SCARD_E_NOT_TRANSACTED", "SCARD_E_READER_UNAVAILABLE", "SCARD_P_SHUTDOWN",
    "SCARD_E_PCI_TOO_SMALL", "SCARD_E_READER_UNSUPPORTED", "SCARD_E_DUPLICATE_READER",
    "SCARD_E_CARD_UNSUPPORTED", "SCARD_E_NO_SERVICE", "SCARD_E_SERVICE_STOPPED", "SCARD_E_UNEXPECTED",
    "SCARD_E_ICC_INSTALLATION", "SCARD_E_ICC_CREATEORDER", "SCARD_E_UNSUPPORTED_FEATURE",
    "SCARD_E_DIR_NOT_FOUND", "SCARD_E_FILE_NOT_FOUND", "SCARD_E_NO_DIR", "SCARD_E_NO_FILE",
    "SCARD_E_NO_ACCESS", "SCARD_E_WRITE_TOO_MANY", "SCARD_E_BAD_SEEK", "SCARD_E_INVALID_CHV",
    "SCARD_E_UNKNOWN_RES_MNG", "SCARD_E_NO_SUCH_CERTIFICATE", "SCARD_E_CERTIFICATE_UNAVAILABLE",
    "SCARD_E_NO_READERS_AVAILABLE", "SCARD_E_COMM_DATA_LOST", "SCARD_E_NO_KEY_CONTAINER",
    "SCARD_E_SERVER_TOO_BUSY", "SCARD_E_PIN_CACHE_EXPIRED", "SCARD_E_NO_PIN_CACHE", "SCARD_E_READ_ONLY_CARD",
};
// Indexed by the code minus 0x80100065, so 0x80100069 is entry 4, SCARD_W_REMOVED_CARD.
const char* const kWarnings[] = {
    "SCARD_W_UNSUPPORTED_CARD", "SCARD_W_UNRESPONSIVE_CARD", "SCARD_W_UNPOWERED_CARD", "SCARD_W_RESET_CARD",
    "SCARD_W_REMOVED_CARD", "SCARD_W_SECURITY_VIOLATION", "SCARD_W_WRONG_CHV", "SCARD_W_CHV_BLOCKED",
    "SCARD_W_EOF", "SCARD_W_CANCELLED_BY_USER", "SCARD_W_CARD_NOT_AUTHENTICATED",
    "SCARD_W_CACHE_ITEM_NOT_FOUND", "SCARD_W_CACHE_ITEM_STALE", "SCARD_W_CACHE_ITEM_TOO_BIG",
};
// These guard the bounds used in CodeName. They catch a lost or extra name, but not two names in
// the wrong order.
static_assert(std::size(kNames) == 0x34);
static_assert(std::size(kWarnings) == 0x72 - 0x65 + 1);

// The signatures must match the library's C functions. The addresses come from dlsym without a
// type, so the compiler cannot notice a wrong parameter width.
struct Procs {
    LONG (*EstablishContext)(DWORD, const void*, const void*, LONG*);
    LONG (*ReleaseContext)(LONG);
    LONG (*IsValidContext)(LONG);
    LONG (*ListReaders)(LONG, const char*, char*, DWORD*);
    LONG (*GetStatusChange)(LONG, DWORD, void*, DWORD);
    LONG (*Cancel)(LONG);
    LONG (*Connect)(LONG, const char*, DWORD, DWORD, LONG*, DWORD*);
    LONG (*Reconnect)(LONG, DWORD, DWORD, DWORD, DWORD*);
    LONG (*Disconnect)(LONG, DWORD);
    LONG (*BeginTransaction)(LONG);
    LONG (*EndTransaction)(LONG, DWORD);
    LONG (*Transmit)(LONG, const void*, const uint8_t*, DWORD, void*, uint8_t*, DWORD*);
    LONG (*Status)(LONG, char*, DWORD*, DWORD*, DWORD*, uint8_t*, DWORD*);
};

// Either err is set and p must not be called, or err is empty and each slot in p is filled.
struct Library {
    Procs p{};
    Error err;
};

// The first caller does the loading, and others arriving meanwhile wait in call_once. A failure is
// stored too, so a library installed later is not picked up until the process restarts.
const Library& Lib() {
    static Library lib;
    static std::once_flag once;
    std::call_once(once, [] {
        // The handle is not closed, so the function pointers stay valid for the life of the
        // process.
        void* h = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
        auto fail = [](std::string why) {
            // The LoadError payload lets IsCode recognise this failure, and AlsoIs lets callers
            // match the sentinel.
            lib.err = Error::WithPayload(fmt::format("pcsc: cannot load PC/SC library {}: {}", kLibrary, why),
                                         LoadError{kLibrary}, Error::New(why))
                          .AlsoIs({ErrLibraryUnavailable});
        };
        if (!h) {
            const char* e = ::dlerror();
            fail(e ? e : "dlopen failed");
            return;
        }
        struct Sym {
            const char* name;
            void** slot;
        } syms[] = {
            {"SCardEstablishContext", reinterpret_cast<void**>(&lib.p.EstablishContext)},
            {"SCardReleaseContext", reinterpret_cast<void**>(&lib.p.ReleaseContext)},
            {"SCardIsValidContext", reinterpret_cast<void**>(&lib.p.IsValidContext)},
            {"SCardListReaders", reinterpret_cast<void**>(&lib.p.ListReaders)},
            {"SCardGetStatusChange", reinterpret_cast<void**>(&lib.p.GetStatusChange)},
            {"SCardCancel", reinterpret_cast<void**>(&lib.p.Cancel)},
            {"SCardConnect", reinterpret_cast<void**>(&lib.p.Connect)},
            {"SCardReconnect", reinterpret_cast<void**>(&lib.p.Reconnect)},
            {"SCardDisconnect", reinterpret_cast<void**>(&lib.p.Disconnect)},
            {"SCardBeginTransaction", reinterpret_cast<void**>(&lib.p.BeginTransaction)},
            {"SCardEndTransaction", reinterpret_cast<void**>(&lib.p.EndTransaction)},
            {"SCardTransmit", reinterpret_cast<void**>(&lib.p.Transmit)},
            {"SCardStatus", reinterpret_cast<void**>(&lib.p.Status)},
        };
        for (auto& s : syms) {
            *s.slot = ::dlsym(h, s.name);
            // A single missing function makes the whole library count as unavailable, so callers
            // need to test just err and not each pointer.
            if (!*s.slot) {
                fail(fmt::format("missing procedure {}", s.name));
                return;
            }
        }
    });
    return lib;
}

Result<void> Check(LONG rc) {
    if (rc == 0) return {};
    // LONG has 64 bits here while the codes have 32; the cast drops any sign extension before the
    // code is compared or named.
    return Fail(CodeError(static_cast<uint32_t>(rc)));
}

// Writes the low byte first, whatever the field's width: 0x0102 in 4 bytes is 02 01 00 00. Bytes
// beyond the eighth stay zero.
void PutWord(uint8_t* p, int width, uint64_t v) {
    std::memset(p, 0, static_cast<size_t>(width));
    for (int i = 0; i < std::min(width, 8); ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Inverse of PutWord; it works byte by byte, so the address needs no alignment.
uint64_t GetWord(const uint8_t* p, int width) {
    uint64_t v = 0;
    for (int i = 0; i < std::min(width, 8); ++i) v |= uint64_t(p[i]) << (8 * i);
    return v;
}

// Rounds up to a multiple of to: 73 with 8 gives 80, and 80 stays 80. It expects v not negative
// and to above zero.
int RoundUp(int v, int to) { return (v + to - 1) / to * to; }

}  // namespace

const Error ErrLibraryUnavailable = Error::Sentinel("pcsc: PC/SC library unavailable");

// Codes between and outside the two tables have no name and are printed in hexadecimal instead.
std::string CodeName(uint32_t rc) {
    if (rc == 0) return "SCARD_S_SUCCESS";
    if (rc >= 0x80100001 && rc <= 0x80100034) return kNames[rc - 0x80100001];
    if (rc >= 0x80100065 && rc <= 0x80100072) return kWarnings[rc - 0x80100065];
    return fmt::format("SCARD 0x{:08X}", rc);
}

Error CodeError(uint32_t rc) { return Error::WithPayload(CodeName(rc), Code{rc}); }

bool IsCode(const Error& err, uint32_t rc) {
    // A library that cannot be loaded counts as a missing service, so callers can handle both with
    // one test.
    if (rc == SCARD_E_NO_SERVICE && err.As<LoadError>()) return true;
    // A chain may hold several codes (joined errors); any of them counts.
    std::vector<Error> todo{err};
    while (!todo.empty()) {
        Error e = todo.back();
        todo.pop_back();
        if (!e) continue;
        auto [c, node] = e.Find<Code>();
        if (!c) continue;
        if (c->rc == rc) return true;
        for (auto& cause : node.Causes()) todo.push_back(cause);
    }
    return false;
}

std::string ProtocolText(uint32_t p) {
    switch (p) {
        case 0: return "undefined";
        case 1: return "T=0";
        case 2: return "T=1";
        case 3: return "T=0|T=1";
        case 0x10000: return "raw";
        default: return fmt::format("0x{:X}", p);
    }
}

// Joins the names of the set bits with a bar, in table order. The low 16 bits are flags, and the
// high 16 bits hold the reader's event counter, which is appended separately.
std::string StateText(uint32_t s) {
    static const std::pair<uint32_t, const char*> kBits[] = {
        {StateIgnore, "IGNORE"},   {StateChanged, "CHANGED"},     {StateUnknown, "UNKNOWN"},
        {StateUnavailable, "UNAVAILABLE"}, {StateEmpty, "EMPTY"}, {StatePresent, "PRESENT"},
        {StateAtrMatch, "ATRMATCH"}, {StateExclusive, "EXCLUSIVE"}, {StateInUse, "INUSE"},
        {StateMute, "MUTE"},       {StateUnpowered, "UNPOWERED"},
    };
    std::string out;
    for (auto [bit, name] : kBits) {
        if (!(s & bit)) continue;
        if (!out.empty()) out += '|';
        out += name;
    }
    // Bits 11 to 15 have no name in the table; they are shown as one hexadecimal number so that
    // they do not vanish from the text.
    if (const uint32_t rest = s & 0xF800) {
        if (!out.empty()) out += '|';
        out += fmt::format("0x{:X}", rest);
    }
    // Tested before the counter is added, so a state with a counter but no flags still reads
    // UNAWARE.
    if (out.empty()) out = "UNAWARE";
    if (s >= 0x10000) out += fmt::format(" (count={})", EventCount(s));
    return out;
}

// Computes the offsets of one reader-state record: name pointer, user pointer, current state,
// event state, ATR length, ATR bytes. With 8-byte pointers and words and a 33-byte ATR, they are
// 0, 8, 16, 24, 32 and 40; the end at 73 is rounded to a record size of 80.
ABI NewABI(int ptr, int dword, int handle, bool wide, int atrSize, bool packed) {
    if ((dword != 4 && dword != 8) || (ptr != 4 && ptr != 8)) throw std::logic_error("pcsc: bad integer size");
    ABI a{ptr, dword, handle, wide, atrSize, packed, 0, 0, 0, 0, 0, 0};
    a.offUser = ptr;
    int next = a.offUser + ptr;
    // Packed layouts have no gaps, so offsets are taken as they come.
    auto align = [&](int v) { return packed ? v : RoundUp(v, dword); };
    a.offCurrent = align(next);
    a.offEvent = align(a.offCurrent + dword);
    a.offAtrLen = align(a.offEvent + dword);
    a.offAtr = a.offAtrLen + dword;
    a.recordSize = a.offAtr + atrSize;
    // Records lie back to back in an array, so the size is padded until the next record's pointer
    // is aligned again.
    if (!packed) a.recordSize = RoundUp(a.recordSize, std::max(ptr, dword));
    return a;
}

// The layout for this process, from the compiler's own sizes, with 33 bytes for the ATR as in
// pcsc-lite.
const ABI& NativeABI() {
    static const ABI abi = NewABI(sizeof(void*), sizeof(DWORD), sizeof(LONG), false, 33, false);
    return abi;
}

// A negative duration means no limit, and zero returns at once.
uint32_t TimeoutMillis(std::chrono::nanoseconds d) {
    if (d.count() < 0) return kInfinite;
    const int64_t ns = d.count();
    // Rounds up, so 1 ns becomes 1 ms; rounding down would turn a short wait into a poll.
    const int64_t ms = ns / 1000000 + (ns % 1000000 ? 1 : 0);
    // The cap sits one below kInfinite, so a very long finite wait cannot turn into an endless
    // one.
    return static_cast<uint32_t>(std::min<int64_t>(ms, 0xFFFFFFFE));
}

// Splits names that each end in a zero byte, with an empty name closing the list. For "A", 0, "B",
// 0, 0 it returns A and B and stops at the last zero. A list cut off before its terminators still
// yields its last piece, and the buffer is not read at or past n.
std::vector<std::string> ParseMultiString8(const char* buf, size_t bufLen, size_t n) {
    n = std::min(n, bufLen);
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i <= n; ++i) {
        if (i == n || buf[i] == '\0') {
            if (i == start) break;
            out.emplace_back(buf + start, i - start);
            start = i + 1;
            if (i == n) break;
        }
    }
    return out;
}

// The same splitting for 16-bit text, converted to UTF-8 on the way.
std::vector<std::string> ParseMultiString16(const char16_t* buf, size_t bufLen, size_t n) {
    n = std::min(n, bufLen);
    std::vector<std::string> out;
    std::string cur;
    for (size_t i = 0; i <= n; ++i) {
        if (i == n || buf[i] == 0) {
            if (cur.empty()) break;
            out.push_back(std::move(cur));
            cur.clear();
            if (i == n) break;
            continue;
        }
        char32_t c = buf[i];
        // Joins a surrogate pair into one character: D83D DE00 becomes 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600. The second unit must lie below n, and a surrogate without its partner
        // becomes the replacement character.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && buf[i + 1] >= 0xDC00 && buf[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (buf[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = text::kReplacement;
        }
        text::AppendRune(cur, c);
    }
    return out;
}

// ---- Context ----

Result<std::shared_ptr<Context>> Context::EstablishContext(uint32_t scope) {
    const Library& lib = Lib();
    if (lib.err) return Fail(lib.err);
    LONG h = 0;
    TRY(Check(lib.p.EstablishContext(scope, nullptr, nullptr, &h)));
    // From here the object owns the handle and gives it back in Release or in the destructor.
    return std::shared_ptr<Context>(new Context(h));
}

// The exchange on released_ is shared with Release, so the handle is given back by whichever comes
// first and not a second time.
Context::~Context() {
    if (!released_.exchange(true) && !Lib().err) Lib().p.ReleaseContext(h_);
}

Result<void> Context::Release() {
    if (released_.exchange(true)) return Fail(CodeError(SCARD_E_INVALID_HANDLE));
    if (Lib().err) return Fail(Lib().err);
    return Check(Lib().p.ReleaseContext(h_));
}

bool Context::IsValid() {
    if (released_ || Lib().err) return false;
    return Lib().p.IsValidContext(h_) == 0;
}

// Ends a GetStatusChange blocked on this context; that call then reports SCARD_E_CANCELLED. It is
// meant to be called from another thread.
Result<void> Context::Cancel() {
    if (released_) return Fail(CodeError(SCARD_E_INVALID_HANDLE));
    if (Lib().err) return Fail(Lib().err);
    return Check(Lib().p.Cancel(h_));
}

Result<std::vector<std::string>> Context::ListReaders() {
    if (released_) return Fail(CodeError(SCARD_E_INVALID_HANDLE));
    const Library& lib = Lib();
    if (lib.err) return Fail(lib.err);
    // The lambda adapts the library call to ReaderListCall: n carries the buffer size in and the
    // needed or written length out.
    return ReadReaderList([&](char* buf, size_t& n) {
        DWORD len = n;
        const LONG rc = lib.p.ListReaders(h_, nullptr, buf, &len);
        n = len;
        return static_cast<uint32_t>(rc);
    });
}

// Asks for the size first and then for the names. A reader plugged in between the two calls can
// make the buffer too small, so this starts over with a new size, at most four times. The call is
// a parameter, so the loop does not depend on the library.
Result<std::vector<std::string>> ReadReaderList(const ReaderListCall& call) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        size_t n = 0;
        TRY(Check(call(nullptr, n)));
        // Fewer than two bytes cannot hold a name and its terminators, so this means that no
        // reader is present.
        if (n < 2) return Fail(CodeError(SCARD_E_NO_READERS_AVAILABLE));
        std::vector<char> buf(n);
        size_t got = n;
        const uint32_t rc = call(buf.data(), got);
        if (rc == SCARD_E_INSUFFICIENT_BUFFER) continue;
        TRY(Check(rc));
        auto names = ParseMultiString8(buf.data(), buf.size(), std::min(got, n));
        if (names.empty()) return Fail(CodeError(SCARD_E_NO_READERS_AVAILABLE));
        return names;
    }
    return Fail(CodeError(SCARD_E_INSUFFICIENT_BUFFER));
}

// Serialises the states into native records, waits, and copies back just the event state and ATR.
// On any error, a timeout included, the caller's states stay unchanged. CurrentState is not
// advanced either; the caller sets it before the next wait.
Result<void> Context::GetStatusChange(std::vector<ReaderState>& states, std::chrono::nanoseconds timeout) {
    if (released_) return Fail(CodeError(SCARD_E_INVALID_HANDLE));
    const Library& lib = Lib();
    if (lib.err) return Fail(lib.err);
    const ABI& abi = NativeABI();
    // All records first, then the names they point at.
    size_t size = states.size() * static_cast<size_t>(abi.recordSize);
    // The full size is fixed before any pointer is taken, because growing the buffer later would
    // leave the records pointing at freed memory. With 80-byte records, readers "A" and "BC" need
    // 160 + 2 + 3 = 165 bytes.
    for (const auto& s : states) size += s.Reader.size() + 1;
    std::vector<uint8_t> buf(size);
    size_t nameOff = states.size() * static_cast<size_t>(abi.recordSize);
    for (size_t i = 0; i < states.size(); ++i) {
        uint8_t* rec = buf.data() + i * static_cast<size_t>(abi.recordSize);
        const auto& s = states[i];
        std::memcpy(buf.data() + nameOff, s.Reader.c_str(), s.Reader.size() + 1);
        PutWord(rec, abi.ptr, reinterpret_cast<uintptr_t>(buf.data() + nameOff));
        nameOff += s.Reader.size() + 1;
        PutWord(rec + abi.offUser, abi.ptr, s.UserData);
        PutWord(rec + abi.offCurrent, abi.dword, s.CurrentState);
        PutWord(rec + abi.offEvent, abi.dword, s.EventState);
        // A longer ATR is cut to the field, so it cannot run into the next record.
        const size_t atrLen = std::min<size_t>(s.Atr.size(), static_cast<size_t>(abi.atrSize));
        PutWord(rec + abi.offAtrLen, abi.dword, atrLen);
        if (atrLen) std::memcpy(rec + abi.offAtr, s.Atr.data(), atrLen);
    }
    TRY(Check(lib.p.GetStatusChange(h_, TimeoutMillis(timeout), states.empty() ? nullptr : buf.data(),
                                    states.size())));
    for (size_t i = 0; i < states.size(); ++i) {
        const uint8_t* rec = buf.data() + i * static_cast<size_t>(abi.recordSize);
        states[i].EventState = static_cast<uint32_t>(GetWord(rec + abi.offEvent, abi.dword));
        // The returned length is capped as well, so the copy stays inside this record.
        const size_t atrLen = std::min<size_t>(GetWord(rec + abi.offAtrLen, abi.dword), static_cast<size_t>(abi.atrSize));
        states[i].Atr.assign(rec + abi.offAtr, rec + abi.offAtr + atrLen);
    }
    return {};
}

// Returns a Card that owns its connection handle and remembers the protocol the library settled
// on, which Transmit needs.
Result<std::unique_ptr<Card>> Context::Connect(const std::string& reader, uint32_t shareMode, uint32_t protocols) {
    if (released_) return Fail(CodeError(SCARD_E_INVALID_HANDLE));
    const Library& lib = Lib();
    if (lib.err) return Fail(lib.err);
    LONG h = 0;
    DWORD proto = 0;
    TRY(Check(lib.p.Connect(h_, reader.c_str(), shareMode, protocols, &h, &proto)));
    return std::unique_ptr<Card>(new Card(h, static_cast<uint32_t>(proto)));
}

// ---- Card ----

Card::~Card() {
    // Runs when Disconnect was not called or did not complete. LeaveCard leaves the card as it is,
    // without a reset.
    if (!closed_ && !Lib().err) Lib().p.Disconnect(h_, LeaveCard);
}

// Sends one command and returns the whole reply, whose last two bytes are the status word. A
// failing status word is not an error here; only a failed transfer is.
Result<std::vector<uint8_t>> Card::Transmit(const std::vector<uint8_t>& cmd) {
    if (closed_) return Fail(CodeError(SCARD_E_INVALID_HANDLE));
    const Library& lib = Lib();
    if (lib.err) return Fail(lib.err);
    // The buffer is allocated on first use and kept for later calls. It is shared state, so two
    // transmissions on one Card must not overlap.
    if (rbuf_.empty()) rbuf_.resize(65538);
    // Matches the library's protocol header: the protocol in use, then the header's own size, 16
    // bytes with 8-byte words.
    struct {
        DWORD protocol;
        DWORD length;
    } send{proto_, sizeof(DWORD) * 2};
    DWORD got = rbuf_.size();
    TRY(Check(lib.p.Transmit(h_, &send, cmd.data(), cmd.size(), nullptr, rbuf_.data(), &got)));
    got = std::min<DWORD>(got, rbuf_.size());
    return std::vector<uint8_t>(rbuf_.begin(), rbuf_.begin() + static_cast<long>(got));
}

Result<void> Card::BeginTransaction() {
    if (closed_) return Fail(CodeError(SCARD_E_INVALID_HANDLE));
    if (Lib().err) return Fail(Lib().err);
    return Check(Lib().p.BeginTransaction(h_));
}

Result<void> Card::EndTransaction(uint32_t disposition) {
    if (closed_) return Fail(CodeError(SCARD_E_INVALID_HANDLE));
    if (Lib().err) return Fail(Lib().err);
    return Check(Lib().p.EndTransaction(h_, disposition));
}

Result<void> Card::Reconnect(uint32_t shareMode, uint32_t protocols, uint32_t initialization) {
    if (closed_) return Fail(CodeError(SCARD_E_INVALID_HANDLE));
    if (Lib().err) return Fail(Lib().err);
    DWORD proto = 0;
    TRY(Check(Lib().p.Reconnect(h_, shareMode, protocols, initialization, &proto)));
    // The card may come back with another protocol, and Transmit must use the new one. After a
    // failure the old value stays.
    proto_ = static_cast<uint32_t>(proto);
    return {};
}

// Starts with 512 bytes for the reader name and retries with the size the library asks for, at
// most three times in all.
Result<Card::StatusInfo> Card::Status() {
    if (closed_) return Fail(CodeError(SCARD_E_INVALID_HANDLE));
    const Library& lib = Lib();
    if (lib.err) return Fail(lib.err);
    DWORD nameLen = 512;
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::vector<char> name(nameLen);
        std::vector<uint8_t> atr(64);
        DWORD n = nameLen, state = 0, proto = 0, atrLen = atr.size();
        const LONG rc = lib.p.Status(h_, name.data(), &n, &state, &proto, atr.data(), &atrLen);
        // Retries only if the name needs more room; the same code without a larger n would repeat
        // unchanged, so it is reported as an error.
        if (static_cast<uint32_t>(rc) == SCARD_E_INSUFFICIENT_BUFFER && n > nameLen) {
            nameLen = n;
            continue;
        }
        TRY(Check(rc));
        StatusInfo info;
        auto names = ParseMultiString8(name.data(), name.size(), n);
        if (!names.empty()) info.reader = names[0];
        info.state = static_cast<uint32_t>(state);
        info.protocol = static_cast<uint32_t>(proto);
        atr.resize(std::min<size_t>(atrLen, atr.size()));
        info.atr = std::move(atr);
        return info;
    }
    return Fail(CodeError(SCARD_E_INSUFFICIENT_BUFFER));
}

Result<void> Card::Disconnect(uint32_t disposition) {
    if (closed_) return Fail(CodeError(SCARD_E_INVALID_HANDLE));
    if (Lib().err) return Fail(Lib().err);
    const LONG rc = Lib().p.Disconnect(h_, disposition);
    // A handle the library no longer knows counts as closed too. After other errors the card stays
    // open, so the caller can try again and the destructor still disconnects.
    if (rc == 0 || static_cast<uint32_t>(rc) == SCARD_E_INVALID_HANDLE) closed_ = true;
    return Check(rc);
}

}  // namespace kvirn::card::pcsc
