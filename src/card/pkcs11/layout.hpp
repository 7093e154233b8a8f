// The PKCS#11 module's structure layouts, computed from a small layout description, and the
// numbers and names of return values, mechanisms and functions that the binding uses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.hpp"

namespace kvirn::card::pkcs11 {

using Bytes = std::vector<uint8_t>;
using AttributeType = uint64_t;
using ObjectHandle = uint64_t;
using SlotID = uint64_t;

// Return values the binding acts on.
namespace ckr {
inline constexpr uint64_t kOk = 0x0;
inline constexpr uint64_t kGeneralError = 0x5;
inline constexpr uint64_t kCantLock = 0xA;
inline constexpr uint64_t kAttributeTypeInvalid = 0x12;
inline constexpr uint64_t kFunctionNotSupported = 0x54;
inline constexpr uint64_t kPinIncorrect = 0xA0;
inline constexpr uint64_t kSessionClosed = 0xB0;
inline constexpr uint64_t kTokenNotPresent = 0xE0;
inline constexpr uint64_t kUserAlreadyLoggedIn = 0x100;
inline constexpr uint64_t kUserNotLoggedIn = 0x101;
inline constexpr uint64_t kBufferTooSmall = 0x150;
inline constexpr uint64_t kCryptokiNotInitialized = 0x190;
inline constexpr uint64_t kCryptokiAlreadyInitialized = 0x191;
inline constexpr uint64_t kVendorDefined = 0x80000000;
}  // namespace ckr

namespace ckm {
inline constexpr uint64_t kRsaPkcs = 0x1;
inline constexpr uint64_t kRsaPkcsPss = 0xD;
inline constexpr uint64_t kSha1 = 0x220;
inline constexpr uint64_t kSha256 = 0x250;
inline constexpr uint64_t kSha224 = 0x255;
inline constexpr uint64_t kSha384 = 0x260;
inline constexpr uint64_t kSha512 = 0x270;
}  // namespace ckm

namespace ckg {
inline constexpr uint64_t kMgf1Sha1 = 1;
inline constexpr uint64_t kMgf1Sha256 = 2;
inline constexpr uint64_t kMgf1Sha384 = 3;
inline constexpr uint64_t kMgf1Sha512 = 4;
inline constexpr uint64_t kMgf1Sha224 = 5;
}  // namespace ckg

namespace cka {
inline constexpr AttributeType kClass = 0x0;
inline constexpr AttributeType kValue = 0x11;
inline constexpr AttributeType kCertificateType = 0x80;
inline constexpr AttributeType kId = 0x102;
inline constexpr AttributeType kSign = 0x108;
}  // namespace cka

namespace cko {
inline constexpr uint64_t kCertificate = 1;
inline constexpr uint64_t kPrivateKey = 3;
}  // namespace cko

namespace ckc {
inline constexpr uint64_t kX509 = 0;
}

namespace cku {
inline constexpr uint64_t kUser = 1;
}

namespace ckf {
inline constexpr uint64_t kOsLockingOk = 0x2;
inline constexpr uint64_t kRwSession = 0x2;
inline constexpr uint64_t kSerialSession = 0x4;
}  // namespace ckf

// Positions in the module's function list.
namespace fn {
inline constexpr int kCount = 68;
inline constexpr int kInitialize = 0;
inline constexpr int kFinalize = 1;
inline constexpr int kGetInfo = 2;
inline constexpr int kGetFunctionList = 3;
inline constexpr int kGetSlotList = 4;
inline constexpr int kGetSlotInfo = 5;
inline constexpr int kGetTokenInfo = 6;
inline constexpr int kGetMechanismList = 7;
inline constexpr int kOpenSession = 12;
inline constexpr int kCloseSession = 13;
inline constexpr int kLogin = 18;
inline constexpr int kLogout = 19;
inline constexpr int kGetAttributeValue = 24;
inline constexpr int kFindObjectsInit = 26;
inline constexpr int kFindObjects = 27;
inline constexpr int kFindObjectsFinal = 28;
inline constexpr int kSignInit = 42;
inline constexpr int kSign = 43;
}  // namespace fn

// The name of function-list entry `position` ("C_Initialize" ... "C_WaitForSlotEvent").
std::string_view FunctionName(int position);

// A PKCS#11 return value as an error value; found along an error chain with As<Error>().
struct Error {
    uint64_t value = 0;
    // "CKR_PIN_INCORRECT", "CKR_0x00001234", "CKR_VENDOR_DEFINED+0x5".
    std::string Text() const;
};
// A leaf error whose text is the value's name and whose payload is the value.
kvirn::Error ErrorValue(uint64_t rv);
// None for CKR_OK; otherwise "pkcs11: <function>: <name>" around ErrorValue(rv).
kvirn::Error ckErr(int position, uint64_t rv);

enum class MechanismType : uint64_t {};
// "CKM_RSA_PKCS", or "CKM_0x%08X" for a mechanism outside the table.
std::string MechanismName(MechanismType m);

struct Version {
    uint8_t major = 0;
    uint8_t minor = 0;
};

struct Info {
    Version CryptokiVersion;
    std::string ManufacturerID;
    std::string LibraryDescription;
    Version LibraryVersion;
};

struct SlotInfo {
    std::string Description;
    std::string ManufacturerID;
    uint64_t Flags = 0;
};

struct TokenInfo {
    std::string Label;
    std::string ManufacturerID;
    std::string Model;
    std::string SerialNumber;
    uint64_t Flags = 0;
};

// A fixed blank-padded text field: the bytes up to the first zero byte, trailing blanks removed.
std::string padded(const uint8_t* field, size_t len);

// Offsets of one structure's fields and its size.
struct Shape {
    std::array<size_t, 20> off{};
    size_t fields = 0;
    size_t size = 0;
    constexpr size_t operator[](size_t i) const { return off[i]; }
};

// The module's structure conventions: widths of CK_ULONG and of a pointer, and packing.
struct layout {
    int ulong = 8;
    int ptr = 8;
    bool packed = false;

    enum class Kind { Bytes, Version, Ulong, Ptr };
    struct Field {
        Kind kind;
        size_t n = 1;  // byte count of a byte array; repeat count otherwise
    };

    // Fields in order; each offset is the previous end rounded up to the field's alignment,
    // the size the last end rounded up to the largest alignment.
    constexpr Shape Place(std::initializer_list<Field> fields) const {
        Shape s;
        size_t end = 0;
        size_t maxAlign = 1;
        for (const Field& f : fields) {
            size_t count = f.kind == Kind::Bytes ? 1 : f.n;
            for (size_t i = 0; i < count; i++) {
                size_t size = 0;
                size_t align = 1;
                switch (f.kind) {
                    case Kind::Bytes: size = f.n; break;
                    case Kind::Version: size = 2; break;
                    case Kind::Ulong: size = static_cast<size_t>(ulong); align = size; break;
                    case Kind::Ptr: size = static_cast<size_t>(ptr); align = size; break;
                }
                if (packed) align = 1;
                if (align > maxAlign) maxAlign = align;
                end = (end + align - 1) / align * align;
                if (s.fields < s.off.size()) s.off[s.fields] = end;
                s.fields++;
                end += size;
            }
        }
        s.size = (end + maxAlign - 1) / maxAlign * maxAlign;
        return s;
    }

    // The function list: version, then the 68 entries.
    constexpr Shape funcList() const { return Place({{Kind::Version}, {Kind::Ptr, fn::kCount}}); }
    constexpr size_t funcListOffset() const { return funcList()[1]; }
    // type, value pointer, value length.
    constexpr Shape attribute() const { return Place({{Kind::Ulong}, {Kind::Ptr}, {Kind::Ulong}}); }
    // mechanism, parameter pointer, parameter length.
    constexpr Shape mechanism() const { return attribute(); }
    // Cryptoki version, manufacturer, flags, description, library version.
    constexpr Shape info() const {
        return Place({{Kind::Version}, {Kind::Bytes, 32}, {Kind::Ulong}, {Kind::Bytes, 32}, {Kind::Version}});
    }
    // description, manufacturer, flags, hardware and firmware versions.
    constexpr Shape slotInfo() const {
        return Place({{Kind::Bytes, 64}, {Kind::Bytes, 32}, {Kind::Ulong}, {Kind::Version}, {Kind::Version}});
    }
    // label, manufacturer, model, serial, flags, ten counters, two versions, UTC time.
    constexpr Shape tokenInfo() const {
        return Place({{Kind::Bytes, 32}, {Kind::Bytes, 32}, {Kind::Bytes, 16}, {Kind::Bytes, 16}, {Kind::Ulong},
                      {Kind::Ulong, 10}, {Kind::Version}, {Kind::Version}, {Kind::Bytes, 16}});
    }
    // four mutex functions, flags, reserved.
    constexpr Shape initArgs() const { return Place({{Kind::Ptr, 4}, {Kind::Ulong}, {Kind::Ptr}}); }
    // hash mechanism, mask generation function, salt length.
    constexpr Shape pssParams() const { return Place({{Kind::Ulong, 3}}); }

    // All bits of the ulong width (CK_UNAVAILABLE_INFORMATION).
    constexpr uint64_t UlongMask() const { return ulong >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * ulong)) - 1; }

    void PutUlong(uint8_t* p, uint64_t v) const;
    uint64_t GetUlong(const uint8_t* p) const;
    void PutPtr(uint8_t* p, const void* v) const;
    // A ulong as template value bytes.
    Bytes Ulong(uint64_t v) const;

    void putAttribute(uint8_t* array, size_t i, AttributeType type, const void* value, size_t len) const;
    uint64_t attributeLen(const uint8_t* array, size_t i) const;
    void putMechanism(uint8_t* buf, MechanismType m, const void* param, size_t len) const;
    void putInitArgs(uint8_t* buf, uint64_t flags) const;
    Bytes marshalPSSParams(uint64_t hashMechanism, uint64_t mgf, uint64_t saltLength) const;
    pkcs11::Info parseInfo(const uint8_t* buf) const;
    pkcs11::SlotInfo parseSlotInfo(const uint8_t* buf) const;
    pkcs11::TokenInfo parseTokenInfo(const uint8_t* buf) const;

    // "{ulong=8 ptr=8 packed=false}".
    std::string Text() const;
};

// The PKCS#11 ABI of Linux x86-64: CK_ULONG of 8 bytes, natural alignment.
inline constexpr layout kPlatformLayout{8, 8, false};

}  // namespace kvirn::card::pkcs11
