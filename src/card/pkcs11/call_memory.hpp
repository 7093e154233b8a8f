// Buffers handed to the module during one call, all released together when the call ends.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace kvirn::card::pkcs11 {

class cmem {
public:
    cmem() = default;
    cmem(const cmem&) = delete;
    cmem& operator=(const cmem&) = delete;
    ~cmem() { free(); }

    // A zero-filled buffer of exactly n bytes, 8-byte aligned; null for n of zero.
    uint8_t* alloc(size_t n, bool secret = false) {
        if (n == 0) return nullptr;
        auto* p = static_cast<uint8_t*>(::operator new(n, std::align_val_t{8}));
        std::memset(p, 0, n);
        bufs_.push_back({p, n, secret});
        return p;
    }
    // A buffer holding a copy of b; null when b is empty. Secret copies are wiped on release.
    uint8_t* copy(std::span<const uint8_t> b, bool secret = false) {
        uint8_t* p = alloc(b.size(), secret);
        if (p) std::memcpy(p, b.data(), b.size());
        return p;
    }
    uint8_t* copy(std::string_view s, bool secret = false) {
        return copy(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()), secret);
    }

    void free() {
        for (Buf& b : bufs_) {
            if (b.secret) explicit_bzero(b.p, b.n);
            ::operator delete(b.p, std::align_val_t{8});
        }
        bufs_.clear();
    }

private:
    struct Buf {
        uint8_t* p;
        size_t n;
        bool secret;
    };
    std::vector<Buf> bufs_;
};

}  // namespace kvirn::card::pkcs11
