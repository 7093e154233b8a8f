/*
 * Translates between C++ values and the raw bytes of PKCS#11 structures, and turns numeric codes
 * into names for messages. Writers and parsers first ask the layout for a structure's Shape, then
 * move ulongs and pointers byte by byte at its offsets, so the same code serves packed and
 * unpacked layouts. Buffers belong to the caller and must be at least as large as the shape, since
 * no length is passed for them. Pointers are stored as given, so what they refer to must outlive
 * the module's use of the structure. Names come from constant tables, with a numeric text when a
 * code is not listed.
 */
#include "card/pkcs11/layout.hpp"

#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace kvirn::card::pkcs11 {
namespace {

// The index is the function's position in the module's list, so the order must not change. Too
// many names fail to compile, but too few would leave empty names at the end.
constexpr std::array<std::string_view, fn::kCount> kFunctionNames = {
    "C_Initialize", "C_Finalize", "C_GetInfo", "C_GetFunctionList", "C_GetSlotList", "C_GetSlotInfo",
    "C_GetTokenInfo", "C_GetMechanismList", "C_GetMechanismInfo", "C_InitToken", "C_InitPIN", "C_SetPIN",
    "C_OpenSession", "C_CloseSession", "C_CloseAllSessions", "C_GetSessionInfo", "C_GetOperationState",
    "C_SetOperationState", "C_Login", "C_Logout", "C_CreateObject", "C_CopyObject", "C_DestroyObject",
    "C_GetObjectSize", "C_GetAttributeValue", "C_SetAttributeValue", "C_FindObjectsInit", "C_FindObjects",
    "C_FindObjectsFinal", "C_EncryptInit", "C_Encrypt", "C_EncryptUpdate", "C_EncryptFinal", "C_DecryptInit",
    "C_Decrypt", "C_DecryptUpdate", "C_DecryptFinal", "C_DigestInit", "C_Digest", "C_DigestUpdate",
    "C_DigestKey", "C_DigestFinal", "C_SignInit", "C_Sign", "C_SignUpdate", "C_SignFinal",
    "C_SignRecoverInit", "C_SignRecover", "C_VerifyInit", "C_Verify", "C_VerifyUpdate", "C_VerifyFinal",
    "C_VerifyRecoverInit", "C_VerifyRecover", "C_DigestEncryptUpdate", "C_DecryptDigestUpdate",
    "C_SignEncryptUpdate", "C_DecryptVerifyUpdate", "C_GenerateKey", "C_GenerateKeyPair", "C_WrapKey",
    "C_UnwrapKey", "C_DeriveKey", "C_SeedRandom", "C_GenerateRandom", "C_GetFunctionStatus",
    "C_CancelFunction", "C_WaitForSlotEvent",
};

struct Named {
    uint64_t value;
    std::string_view name;
};

// Values have gaps, for instance nothing at 0x4, so the table is searched by value and never
// indexed.
constexpr Named kReturnValues[] = {
    {0x0, "CKR_OK"},
    {0x1, "CKR_CANCEL"},
    {0x2, "CKR_HOST_MEMORY"},
    {0x3, "CKR_SLOT_ID_INVALID"},
    {0x5, "CKR_GENERAL_ERROR"},
    {0x6, "CKR_FUNCTION_FAILED"},
    {0x7, "CKR_ARGUMENTS_BAD"},
    {0x8, "CKR_NO_EVENT"},
    {0x9, "CKR_NEED_TO_CREATE_THREADS"},
    {0xA, "CKR_CANT_LOCK"},
    {0x10, "CKR_ATTRIBUTE_READ_ONLY"},
    {0x11, "CKR_ATTRIBUTE_SENSITIVE"},
    {0x12, "CKR_ATTRIBUTE_TYPE_INVALID"},
    {0x13, "CKR_ATTRIBUTE_VALUE_INVALID"},
    {0x1B, "CKR_ACTION_PROHIBITED"},
    {0x20, "CKR_DATA_INVALID"},
    {0x21, "CKR_DATA_LEN_RANGE"},
    {0x30, "CKR_DEVICE_ERROR"},
    {0x31, "CKR_DEVICE_MEMORY"},
    {0x32, "CKR_DEVICE_REMOVED"},
    {0x40, "CKR_ENCRYPTED_DATA_INVALID"},
    {0x41, "CKR_ENCRYPTED_DATA_LEN_RANGE"},
    {0x50, "CKR_FUNCTION_CANCELED"},
    {0x51, "CKR_FUNCTION_NOT_PARALLEL"},
    {0x54, "CKR_FUNCTION_NOT_SUPPORTED"},
    {0x60, "CKR_KEY_HANDLE_INVALID"},
    {0x62, "CKR_KEY_SIZE_RANGE"},
    {0x63, "CKR_KEY_TYPE_INCONSISTENT"},
    {0x64, "CKR_KEY_NOT_NEEDED"},
    {0x65, "CKR_KEY_CHANGED"},
    {0x66, "CKR_KEY_NEEDED"},
    {0x67, "CKR_KEY_INDIGESTIBLE"},
    {0x68, "CKR_KEY_FUNCTION_NOT_PERMITTED"},
    {0x69, "CKR_KEY_NOT_WRAPPABLE"},
    {0x6A, "CKR_KEY_UNEXTRACTABLE"},
    {0x70, "CKR_MECHANISM_INVALID"},
    {0x71, "CKR_MECHANISM_PARAM_INVALID"},
    {0x82, "CKR_OBJECT_HANDLE_INVALID"},
    {0x90, "CKR_OPERATION_ACTIVE"},
    {0x91, "CKR_OPERATION_NOT_INITIALIZED"},
    {0xA0, "CKR_PIN_INCORRECT"},
    {0xA1, "CKR_PIN_INVALID"},
    {0xA2, "CKR_PIN_LEN_RANGE"},
    {0xA3, "CKR_PIN_EXPIRED"},
    {0xA4, "CKR_PIN_LOCKED"},
    {0xB0, "CKR_SESSION_CLOSED"},
    {0xB1, "CKR_SESSION_COUNT"},
    {0xB3, "CKR_SESSION_HANDLE_INVALID"},
    {0xB4, "CKR_SESSION_PARALLEL_NOT_SUPPORTED"},
    {0xB5, "CKR_SESSION_READ_ONLY"},
    {0xB6, "CKR_SESSION_EXISTS"},
    {0xB7, "CKR_SESSION_READ_ONLY_EXISTS"},
    {0xB8, "CKR_SESSION_READ_WRITE_SO_EXISTS"},
    {0xC0, "CKR_SIGNATURE_INVALID"},
    {0xC1, "CKR_SIGNATURE_LEN_RANGE"},
    {0xD0, "CKR_TEMPLATE_INCOMPLETE"},
    {0xD1, "CKR_TEMPLATE_INCONSISTENT"},
    {0xE0, "CKR_TOKEN_NOT_PRESENT"},
    {0xE1, "CKR_TOKEN_NOT_RECOGNIZED"},
    {0xE2, "CKR_TOKEN_WRITE_PROTECTED"},
    {0xF0, "CKR_UNWRAPPING_KEY_HANDLE_INVALID"},
    {0xF1, "CKR_UNWRAPPING_KEY_SIZE_RANGE"},
    {0xF2, "CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT"},
    {0x100, "CKR_USER_ALREADY_LOGGED_IN"},
    {0x101, "CKR_USER_NOT_LOGGED_IN"},
    {0x102, "CKR_USER_PIN_NOT_INITIALIZED"},
    {0x103, "CKR_USER_TYPE_INVALID"},
    {0x104, "CKR_USER_ANOTHER_ALREADY_LOGGED_IN"},
    {0x105, "CKR_USER_TOO_MANY_TYPES"},
    {0x110, "CKR_WRAPPED_KEY_INVALID"},
    {0x112, "CKR_WRAPPED_KEY_LEN_RANGE"},
    {0x113, "CKR_WRAPPING_KEY_HANDLE_INVALID"},
    {0x114, "CKR_WRAPPING_KEY_SIZE_RANGE"},
    {0x115, "CKR_WRAPPING_KEY_TYPE_INCONSISTENT"},
    {0x120, "CKR_RANDOM_SEED_NOT_SUPPORTED"},
    {0x121, "CKR_RANDOM_NO_RNG"},
    {0x130, "CKR_DOMAIN_PARAMS_INVALID"},
    {0x140, "CKR_CURVE_NOT_SUPPORTED"},
    {0x150, "CKR_BUFFER_TOO_SMALL"},
    {0x160, "CKR_SAVED_STATE_INVALID"},
    {0x170, "CKR_INFORMATION_SENSITIVE"},
    {0x180, "CKR_STATE_UNSAVEABLE"},
    {0x190, "CKR_CRYPTOKI_NOT_INITIALIZED"},
    {0x191, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
    {0x1A0, "CKR_MUTEX_BAD"},
    {0x1A1, "CKR_MUTEX_NOT_LOCKED"},
    {0x1B0, "CKR_NEW_PIN_MODE"},
    {0x1B1, "CKR_NEXT_OTP"},
    {0x1C0, "CKR_EXCEEDED_MAX_ITERATIONS"},
    {0x1C1, "CKR_FIPS_SELF_TEST_FAILED"},
    {0x1C2, "CKR_LIBRARY_LOAD_FAILED"},
    {0x1C3, "CKR_PIN_TOO_WEAK"},
    {0x1C4, "CKR_PUBLIC_KEY_INVALID"},
    {0x200, "CKR_FUNCTION_REJECTED"},
    {0x80000000, "CKR_VENDOR_DEFINED"},
};
// Guards against a row lost or added by accident; the ABI test expects the same number.
static_assert(std::size(kReturnValues) == 95);

constexpr Named kMechanisms[] = {
    {0x0, "CKM_RSA_PKCS_KEY_PAIR_GEN"},
    {0x1, "CKM_RSA_PKCS"},
    {0x2, "CKM_RSA_9796"},
    {0x3, "CKM_RSA_X_509"},
    {0x5, "CKM_MD5_RSA_PKCS"},
    {0x6, "CKM_SHA1_RSA_PKCS"},
    {0x9, "CKM_RSA_PKCS_OAEP"},
    {0xD, "CKM_RSA_PKCS_PSS"},
    {0xE, "CKM_SHA1_RSA_PKCS_PSS"},
    {0x40, "CKM_SHA256_RSA_PKCS"},
    {0x41, "CKM_SHA384_RSA_PKCS"},
    {0x42, "CKM_SHA512_RSA_PKCS"},
    {0x43, "CKM_SHA256_RSA_PKCS_PSS"},
    {0x44, "CKM_SHA384_RSA_PKCS_PSS"},
    {0x45, "CKM_SHA512_RSA_PKCS_PSS"},
    {0x46, "CKM_SHA224_RSA_PKCS"},
    {0x47, "CKM_SHA224_RSA_PKCS_PSS"},
    {0x210, "CKM_MD5"},
    {0x220, "CKM_SHA_1"},
    {0x250, "CKM_SHA256"},
    {0x255, "CKM_SHA224"},
    {0x260, "CKM_SHA384"},
    {0x270, "CKM_SHA512"},
    {0x1040, "CKM_EC_KEY_PAIR_GEN"},
    {0x1041, "CKM_ECDSA"},
    {0x1042, "CKM_ECDSA_SHA1"},
    {0x1043, "CKM_ECDSA_SHA224"},
    {0x1044, "CKM_ECDSA_SHA256"},
    {0x1045, "CKM_ECDSA_SHA384"},
    {0x1046, "CKM_ECDSA_SHA512"},
};
static_assert(std::size(kMechanisms) == 30);

// Linear search that returns a pointer into the static table, which therefore stays valid, or null
// when the value is not listed. N is deduced, so no separate length can get out of step.
template <size_t N>
const Named* Find(const Named (&table)[N], uint64_t v) {
    for (const Named& n : table)
        if (n.value == v) return &n;
    return nullptr;
}

}  // namespace

// A position outside 0 to 67 yields a placeholder, so building an error message never reads past
// the table. The sign is tested before the cast, which would turn -1 into a huge index.
std::string_view FunctionName(int position) {
    if (position < 0 || position >= fn::kCount) return "C_?";
    return kFunctionNames[static_cast<size_t>(position)];
}

// The table goes first so that 0x80000000 gets its plain name; larger values are then shown as a
// distance from it.
std::string Error::Text() const {
    if (const Named* n = Find(kReturnValues, value)) return std::string(n->name);
    if (value > ckr::kVendorDefined) return fmt::format("CKR_VENDOR_DEFINED+0x{:X}", value - ckr::kVendorDefined);
    // What reaches this line is below 0x80000000, so eight digits always suffice.
    return fmt::format("CKR_0x{:08X}", value);
}

// Carries the number beside the text, so callers can test the code with As<Error>() instead of
// comparing strings.
kvirn::Error ErrorValue(uint64_t rv) {
    Error e{rv};
    return kvirn::Error::WithPayload(e.Text(), e);
}

// The success test comes first because CKR_OK has a table entry too and would otherwise become an
// error. For kLogin and 0xA0 the text is "pkcs11: C_Login: CKR_PIN_INCORRECT".
kvirn::Error ckErr(int position, uint64_t rv) {
    if (rv == ckr::kOk) return {};
    return Wrap(ErrorValue(rv), fmt::format("pkcs11: {}", FunctionName(position)));
}

// There is no vendor form here: 0x80000001 gives "CKM_0x80000001".
std::string MechanismName(MechanismType m) {
    if (const Named* n = Find(kMechanisms, static_cast<uint64_t>(m))) return std::string(n->name);
    return fmt::format("CKM_0x{:08X}", static_cast<uint64_t>(m));
}

// The first loop is bounded by len because a full field has no terminator. Trimming then starts
// from the cut, so "AB \0x" becomes "AB", a field of blanks becomes empty, and leading blanks are
// kept.
std::string padded(const uint8_t* field, size_t len) {
    size_t n = 0;
    while (n < len && field[n] != 0) n++;
    while (n > 0 && field[n - 1] == ' ') n--;
    return std::string(reinterpret_cast<const char*>(field), n);
}

// Writes the lowest byte first, as many bytes as the layout's width; at width 4 the upper half of
// v is dropped. Going byte by byte also works at the unaligned offsets of a packed layout.
void layout::PutUlong(uint8_t* p, uint64_t v) const {
    for (int i = 0; i < ulong; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t layout::GetUlong(const uint8_t* p) const {
    uint64_t v = 0;
    // The byte is widened before the shift, since an int could not hold shifts of 32 and more. A
    // 4-byte value is zero-extended, so its "unavailable" mark equals UlongMask(), not 64 one
    // bits.
    for (int i = 0; i < ulong; i++) v |= uint64_t{p[i]} << (8 * i);
    return v;
}

// Stores the address itself, not what it points to; null becomes zero bytes.
void layout::PutPtr(uint8_t* p, const void* v) const {
    auto a = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(v));
    for (int i = 0; i < ptr; i++) p[i] = static_cast<uint8_t>(a >> (8 * i));
}

// The result has the module's width, 4 or 8 bytes, so its size() is the length to pass along with
// it.
Bytes layout::Ulong(uint64_t v) const {
    Bytes b(static_cast<size_t>(ulong));
    PutUlong(b.data(), v);
    return b;
}

void layout::putAttribute(uint8_t* array, size_t i, AttributeType type, const void* value, size_t len) const {
    Shape s = attribute();
    // Elements lie one shape size apart: with the platform layout, element 1 starts at byte 24.
    // The array must have room for i + 1 elements.
    uint8_t* p = array + i * s.size;
    PutUlong(p + s[0], type);
    // An empty value gets a null pointer, whatever the caller passed.
    PutPtr(p + s[1], len > 0 ? value : nullptr);
    PutUlong(p + s[2], len);
}

// Reads the length field back after the module has had the array; for element 1 that is byte 24 +
// 16 = 40 on the platform layout.
uint64_t layout::attributeLen(const uint8_t* array, size_t i) const {
    Shape s = attribute();
    return GetUlong(array + i * s.size + s[2]);
}

void layout::putMechanism(uint8_t* buf, MechanismType m, const void* param, size_t len) const {
    Shape s = mechanism();
    PutUlong(buf + s[0], static_cast<uint64_t>(m));
    // Mechanisms without parameters thus get a null pointer together with length 0.
    PutPtr(buf + s[1], len > 0 ? param : nullptr);
    PutUlong(buf + s[2], len);
}

void layout::putInitArgs(uint8_t* buf, uint64_t flags) const {
    Shape s = initArgs();
    // No mutex callbacks are supplied; together with CKF_OS_LOCKING_OK in flags this asks the
    // module to use the system's own locks.
    for (size_t i = 0; i < 4; i++) PutPtr(buf + s[i], nullptr);
    PutUlong(buf + s[4], flags);
    // PKCS#11 requires the reserved pointer to be null.
    PutPtr(buf + s[5], nullptr);
}

// The returned bytes are the parameter for putMechanism, which keeps just their address, so the
// caller must hold on to them until the module has read them.
Bytes layout::marshalPSSParams(uint64_t hashMechanism, uint64_t mgf, uint64_t saltLength) const {
    Shape s = pssParams();
    Bytes b(s.size);
    PutUlong(b.data() + s[0], hashMechanism);
    PutUlong(b.data() + s[1], mgf);
    PutUlong(b.data() + s[2], saltLength);
    return b;
}

pkcs11::Info layout::parseInfo(const uint8_t* buf) const {
    Shape s = info();
    pkcs11::Info r;
    // A version is two single bytes, major then minor, so width and byte order play no part.
    r.CryptokiVersion = {buf[s[0]], buf[s[0] + 1]};
    r.ManufacturerID = padded(buf + s[1], 32);
    // Index 2, the flags, is skipped because Info has no field for it; the index still counts.
    r.LibraryDescription = padded(buf + s[3], 32);
    r.LibraryVersion = {buf[s[4]], buf[s[4] + 1]};
    return r;
}

// The text widths 64 and 32 must agree with those in slotInfo(), which supplies the offsets alone.
// The hardware and firmware versions are not returned.
pkcs11::SlotInfo layout::parseSlotInfo(const uint8_t* buf) const {
    Shape s = slotInfo();
    pkcs11::SlotInfo r;
    r.Description = padded(buf + s[0], 64);
    r.ManufacturerID = padded(buf + s[1], 32);
    r.Flags = GetUlong(buf + s[2]);
    return r;
}

// Stops after the flags at index 4; the counters, versions and time behind them still belong to
// the structure, so the buffer needs the full tokenInfo() size when the module fills it.
pkcs11::TokenInfo layout::parseTokenInfo(const uint8_t* buf) const {
    Shape s = tokenInfo();
    pkcs11::TokenInfo r;
    r.Label = padded(buf + s[0], 32);
    r.ManufacturerID = padded(buf + s[1], 32);
    r.Model = padded(buf + s[2], 16);
    r.SerialNumber = padded(buf + s[3], 16);
    r.Flags = GetUlong(buf + s[4]);
    return r;
}

std::string layout::Text() const {
    // Doubled braces print as single ones in fmt.
    return fmt::format("{{ulong={} ptr={} packed={}}}", ulong, ptr, packed ? "true" : "false");
}

}  // namespace kvirn::card::pkcs11
