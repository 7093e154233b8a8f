// One loaded PKCS#11 module: its function list, the module-wide calls and slot selection.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "card/pkcs11/layout.hpp"
#include "lib/error/error.hpp"

namespace kvirn::card::pkcs11 {

class Session;

// "pkcs11: module not loaded": a call after Unload.
inline const kvirn::Error ErrModuleNotLoaded = kvirn::Error::Sentinel("pkcs11: module not loaded");
// "pkcs11: no token holds the card's certificate": the slot fallback found no token whose
// certificate, read without logging in, is the card's.
inline const kvirn::Error ErrNoCardToken = kvirn::Error::Sentinel("pkcs11: no token holds the card's certificate");

struct SlotChoice {
    SlotID slot = 0;
    bool matched = false;
};

class Module : public std::enable_shared_from_this<Module> {
public:
    // Loads and binds the module at path (dlopen, only C_GetFunctionList by name); does not
    // initialise it.
    static Result<std::shared_ptr<Module>> Load(const std::string& path);
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    // Unloads the module.
    ~Module();

    const std::string& Path() const { return path_; }
    const pkcs11::layout& ModuleLayout() const { return layout_; }

    Result<void> Initialize();
    Result<void> Finalize();
    // Finalises the module if this module initialised it, and frees the library; later calls
    // fail with ErrModuleNotLoaded.
    Result<void> Unload();

    Result<pkcs11::Info> Info();
    Result<std::vector<SlotID>> SlotList(bool tokenPresent);
    Result<std::vector<MechanismType>> MechanismList(SlotID slot);
    Result<pkcs11::SlotInfo> SlotInfo(SlotID slot);
    Result<pkcs11::TokenInfo> TokenInfo(SlotID slot);

    // The first slot with a token whose trimmed description equals the trimmed reader name
    // (matched), else the first slot with a token.
    Result<SlotChoice> SelectSlot(std::string_view reader);
    // SelectSlot, but a fallback slot only when its token holds the card's certificate (DER),
    // read without logging in; the slots with a token are searched in order for it.
    Result<SlotChoice> SelectCardSlot(std::string_view reader, std::span<const uint8_t> cardCert);

    Result<std::shared_ptr<Session>> OpenSession(SlotID slot, bool readWrite);

private:
    friend class Session;
    using Release = std::shared_lock<std::shared_mutex>;

    Module(std::string path, void* library, const uint8_t* list);

    // The read lock, held until the returned release ends; ErrModuleNotLoaded once unloaded.
    Result<Release> acquire() const;

    static uint64_t Word(bool v) { return v ? 1 : 0; }
    template <class T>
        requires std::is_integral_v<T>
    static uint64_t Word(T v) {
        return static_cast<uint64_t>(v);
    }
    template <class T>
    static uint64_t Word(T* p) {
        return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
    }
    static uint64_t Word(std::nullptr_t) { return 0; }

    // Calls function-list entry `position`, every argument one machine word; a null entry
    // gives CKR_FUNCTION_NOT_SUPPORTED without a call. The result is cut to the ulong width.
    template <class... A>
    uint64_t invoke(int position, A... args) const {
        void* f = fns_[static_cast<size_t>(position)];
        if (f == nullptr) return ckr::kFunctionNotSupported;
        using Fn = uint64_t (*)(decltype(Word(args))...);
        return reinterpret_cast<Fn>(f)(Word(args)...) & layout_.UlongMask();
    }

    // Count-then-fill list of ulongs (C_GetSlotList, C_GetMechanismList).
    Result<std::vector<uint64_t>> ulongList(int position, uint64_t first);

    std::string path_;
    pkcs11::layout layout_ = kPlatformLayout;
    mutable std::shared_mutex mu_;
    void* library_ = nullptr;
    std::array<void*, fn::kCount> fns_{};
    std::array<uint8_t, 2> version_{};
    std::atomic<bool> initialized_{false};
};

}  // namespace kvirn::card::pkcs11
