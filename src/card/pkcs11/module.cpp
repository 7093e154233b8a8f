/*
 * Loads a PKCS#11 shared library, copies its function table and offers the module-wide calls as
 * C++ results. Load builds the object, Initialize has to come before the slot and token calls, and
 * Unload ends it, also from the destructor. The wrappers around library calls hold the shared side
 * of mu_ through acquire, while Unload takes the exclusive side, so the library cannot be closed
 * under a running call. Slot selection is composed from the public calls and takes no lock of its
 * own.
 */
#include "card/pkcs11/module.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "card/pkcs11/call_memory.hpp"
#include "card/pkcs11/session.hpp"
#include "lib/text/text.hpp"

namespace kvirn::card::pkcs11 {
namespace {

constexpr uint64_t kMaxListCount = 65536;
constexpr int kListPasses = 8;

// dlerror hands out the pending message and clears it, so a second call in a row gives the
// fallback text.
std::string DlError() {
    const char* e = dlerror();
    return e ? e : "unknown error";
}

}  // namespace

Module::Module(std::string path, void* library, const uint8_t* list) : path_(std::move(path)), library_(library) {
    std::memcpy(version_.data(), list, 2);
    const size_t off = layout_.funcListOffset();
    for (size_t i = 0; i < fns_.size(); i++) {
        uint64_t a = 0;
        // Assembles the pointer byte by byte, lowest byte first, so the list needs no particular
        // alignment. With 8-byte pointers entry 2 starts at off + 16, and the bytes 0x10, 0x20
        // followed by zeros give 0x2010.
        for (int b = 0; b < layout_.ptr; b++) a |= uint64_t{list[off + i * layout_.ptr + b]} << (8 * b);
        fns_[i] = reinterpret_cast<void*>(static_cast<uintptr_t>(a));
    }
}

Module::~Module() { (void)Unload(); }

Result<std::shared_ptr<Module>> Module::Load(const std::string& path) {
    if (path.empty()) return Fail(kvirn::Error::New("pkcs11: empty module path"));
    dlerror();
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr)
        return Fail(Wrapf(kvirn::Error::New(DlError()), "pkcs11: cannot load module {}", text::Quote(path)));
    dlerror();
    void* sym = dlsym(lib, "C_GetFunctionList");
    if (sym == nullptr) {
        // The message is fetched before dlclose, which may replace or clear it.
        kvirn::Error cause = Wrapf(kvirn::Error::New(DlError()), "pkcs11: symbol {} not found", "C_GetFunctionList");
        dlclose(lib);
        return Fail(Wrapf(cause, "pkcs11: {} is not a PKCS#11 module", text::Quote(path)));
    }
    const uint8_t* list = nullptr;
    // The mask drops the bits above the module's ulong width, which carry no meaning when that
    // type is narrower than 64 bits.
    uint64_t rv = reinterpret_cast<uint64_t (*)(const uint8_t**)>(sym)(&list) & kPlatformLayout.UlongMask();
    if (rv != ckr::kOk) {
        dlclose(lib);
        return Fail(ckErr(fn::kGetFunctionList, rv));
    }
    if (list == nullptr) {
        dlclose(lib);
        return Fail(kvirn::Error::New("pkcs11: C_GetFunctionList returned a NULL function list"));
    }
    // The constructor reads list while the library is still loaded, and from here on the Module
    // owns lib. The private constructor rules out make_shared.
    return std::shared_ptr<Module>(new Module(path, lib, list));
}

// Locks first and tests library_ afterwards, because Unload clears it under the exclusive lock. A
// caller must keep the returned lock until its last library call has returned.
Result<Module::Release> Module::acquire() const {
    Release r(mu_);
    if (library_ == nullptr) return Fail(ErrModuleNotLoaded);
    return r;
}

Result<void> Module::Initialize() {
    auto release = TRY(acquire());
    cmem m;
    uint8_t* args = m.alloc(layout_.initArgs().size);
    layout_.putInitArgs(args, ckf::kOsLockingOk);
    uint64_t rv = invoke(fn::kInitialize, args);
    // A module that cannot use the operating system's locks gets a second try with no arguments at
    // all.
    if (rv == ckr::kCantLock) rv = invoke(fn::kInitialize, nullptr);
    if (rv == ckr::kOk) {
        initialized_.store(true);
        return {};
    }
    // Someone else in the process initialised the module. That counts as success, but initialized_
    // stays as it was, so Unload does not finalise on their behalf.
    if (rv == ckr::kCryptokiAlreadyInitialized) return {};
    return Fail(ckErr(fn::kInitialize, rv));
}

Result<void> Module::Finalize() {
    auto release = TRY(acquire());
    uint64_t rv = invoke(fn::kFinalize, nullptr);
    // Cleared whatever the module answered, so a later Unload does not finalise a second time.
    initialized_.store(false);
    if (rv == ckr::kOk || rv == ckr::kCryptokiNotInitialized) return {};
    return Fail(ckErr(fn::kFinalize, rv));
}

Result<void> Module::Unload() {
    // Waits until the shared locks of running calls are released.
    std::unique_lock lock(mu_);
    if (library_ == nullptr) return {};
    // Goes through invoke directly, since Finalize would try to lock mu_ again. It must run before
    // dlclose and before the table is emptied.
    if (initialized_.exchange(false)) (void)invoke(fn::kFinalize, nullptr);
    dlerror();
    int rc = dlclose(library_);
    // The module counts as unloaded even when dlclose failed, so a second Unload returns success
    // without another dlclose.
    library_ = nullptr;
    fns_.fill(nullptr);
    if (rc != 0) return Fail(Wrapf(kvirn::Error::New(DlError()), "pkcs11: unloading {}", text::Quote(path_)));
    return {};
}

// The caller must already hold the lock from acquire; taking it here as well would lock mu_ twice
// in one thread. The first call asks for the count, the second fills the list.
Result<std::vector<uint64_t>> Module::ulongList(int position, uint64_t first) {
    const size_t w = static_cast<size_t>(layout_.ulong);
    for (int pass = 0; pass < kListPasses; pass++) {
        cmem m;
        uint8_t* count = m.alloc(w);
        uint64_t rv = invoke(position, first, nullptr, count);
        if (rv != ckr::kOk) return Fail(ckErr(position, rv));
        uint64_t n = layout_.GetUlong(count);
        if (n == 0) return std::vector<uint64_t>{};
        // Bounds the allocation below: with 8-byte ulongs the list takes at most 512 KiB.
        if (n > kMaxListCount)
            return Fail(Errorf("pkcs11: {}: implausible count {}", FunctionName(position), n));
        uint8_t* list = m.alloc(n * w);
        layout_.PutUlong(count, n);
        rv = invoke(position, first, list, count);
        // The list grew between the two calls, for example from 3 to 4 entries, so the next pass
        // asks for the count again. After kListPasses such passes the error is returned.
        if (rv == ckr::kBufferTooSmall) continue;
        if (rv != ckr::kOk) return Fail(ckErr(position, rv));
        // Never reads past the buffer: if 3 entries were allocated and the module reports 5, 3 are
        // returned.
        uint64_t got = std::min(n, layout_.GetUlong(count));
        std::vector<uint64_t> out(got);
        for (uint64_t i = 0; i < got; i++) out[i] = layout_.GetUlong(list + i * w);
        return out;
    }
    return Fail(ckErr(position, ckr::kBufferTooSmall));
}

Result<pkcs11::Info> Module::Info() {
    auto release = TRY(acquire());
    cmem m;
    uint8_t* buf = m.alloc(layout_.info().size);
    if (uint64_t rv = invoke(fn::kGetInfo, buf); rv != ckr::kOk) return Fail(ckErr(fn::kGetInfo, rv));
    return layout_.parseInfo(buf);
}

Result<std::vector<SlotID>> Module::SlotList(bool tokenPresent) {
    auto release = TRY(acquire());
    return ulongList(fn::kGetSlotList, tokenPresent ? 1 : 0);
}

Result<std::vector<MechanismType>> Module::MechanismList(SlotID slot) {
    auto release = TRY(acquire());
    auto list = TRY(ulongList(fn::kGetMechanismList, slot));
    std::vector<MechanismType> out;
    out.reserve(list.size());
    for (uint64_t v : list) out.push_back(static_cast<MechanismType>(v));
    return out;
}

Result<pkcs11::SlotInfo> Module::SlotInfo(SlotID slot) {
    auto release = TRY(acquire());
    cmem m;
    uint8_t* buf = m.alloc(layout_.slotInfo().size);
    if (uint64_t rv = invoke(fn::kGetSlotInfo, slot, buf); rv != ckr::kOk) return Fail(ckErr(fn::kGetSlotInfo, rv));
    return layout_.parseSlotInfo(buf);
}

Result<pkcs11::TokenInfo> Module::TokenInfo(SlotID slot) {
    auto release = TRY(acquire());
    cmem m;
    uint8_t* buf = m.alloc(layout_.tokenInfo().size);
    if (uint64_t rv = invoke(fn::kGetTokenInfo, slot, buf); rv != ckr::kOk)
        return Fail(ckErr(fn::kGetTokenInfo, rv));
    return layout_.parseTokenInfo(buf);
}

Result<SlotChoice> Module::SelectSlot(std::string_view reader) {
    auto slots = TRY(SlotList(true));
    if (slots.empty()) return Fail(Wrap(ErrorValue(ckr::kTokenNotPresent), "pkcs11: no slot with a token"));
    std::string_view name = text::TrimSpace(reader);
    if (!name.empty()) {
        for (SlotID s : slots) {
            auto info = SlotInfo(s);
            // A slot whose information cannot be read is passed over and does not end the search.
            if (!info) continue;
            if (text::TrimSpace(info->Description) == name) return SlotChoice{s, true};
        }
    }
    // Reached with a blank reader name too; matched = false tells the caller that the slot is only
    // a guess.
    return SlotChoice{slots.front(), false};
}

namespace {

// Whether the token in slot holds a certificate object whose value is cert, without login.
bool HoldsCertificate(Module& m, SlotID slot, std::span<const uint8_t> cert) {
    // Read-only and without login. A failure to open, search or read counts as "not held", so
    // SelectCardSlot moves on to the next slot.
    auto session = m.OpenSession(slot, false);
    if (!session) return false;
    const layout& l = m.ModuleLayout();
    bool found = false;
    auto certs = (*session)->FindObjects({{cka::kClass, l.Ulong(cko::kCertificate)},
                                          {cka::kCertificateType, l.Ulong(ckc::kX509)}},
                                         0);
    if (certs) {
        for (ObjectHandle h : *certs) {
            auto value = (*session)->GetAttribute(h, cka::kValue);
            if (value && std::ranges::equal(*value, cert)) {
                found = true;
                break;
            }
        }
    }
    (void)(*session)->Close();
    return found;
}

}  // namespace

Result<SlotChoice> Module::SelectCardSlot(std::string_view reader, std::span<const uint8_t> cardCert) {
    SlotChoice choice = TRY(SelectSlot(reader));
    // A match by reader name is accepted without comparing certificates.
    if (choice.matched) return choice;
    // Without a certificate there is nothing to compare, so an unmatched name ends in
    // ErrNoCardToken.
    if (!cardCert.empty()) {
        auto slots = TRY(SlotList(true));
        for (SlotID s : slots)
            if (HoldsCertificate(*this, s, cardCert)) return SlotChoice{s, false};
    }
    return Fail(ErrNoCardToken);
}

Result<std::shared_ptr<Session>> Module::OpenSession(SlotID slot, bool readWrite) {
    auto release = TRY(acquire());
    cmem m;
    uint8_t* handle = m.alloc(static_cast<size_t>(layout_.ulong));
    uint64_t flags = ckf::kSerialSession | (readWrite ? ckf::kRwSession : 0);
    if (uint64_t rv = invoke(fn::kOpenSession, slot, flags, nullptr, nullptr, handle); rv != ckr::kOk)
        return Fail(ckErr(fn::kOpenSession, rv));
    // The session shares ownership of the module, which therefore outlives it.
    return std::shared_ptr<Session>(new Session(shared_from_this(), layout_.GetUlong(handle)));
}

}  // namespace kvirn::card::pkcs11
