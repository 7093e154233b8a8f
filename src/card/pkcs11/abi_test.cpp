// Our layouts, numbers and names against the system's PKCS#11 header (only this test includes it).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "card/pkcs11/layout.hpp"

#include <p11-kit/pkcs11.h>

namespace kvirn::card::pkcs11 {
namespace {

// Being constexpr, L lets the assertions below run during compilation, so a layout that disagrees
// with the header stops the build before any test runs.
constexpr layout L = kPlatformLayout;

// The two widths come first because the offsets below depend on them: with 8 and 8, Place aligns
// ulongs and pointers to 8 bytes.
static_assert(L.ulong == sizeof(CK_ULONG) && L.ptr == sizeof(void*));
// The two version bytes end at 2 and the first pointer needs alignment 8, so the entries start at
// 8; with 68 pointers the whole list is 8 + 68 * 8 = 552 bytes.
static_assert(L.funcListOffset() == offsetof(CK_FUNCTION_LIST, C_Initialize));
static_assert(L.funcList().size == sizeof(CK_FUNCTION_LIST));

// Offsets 0, 8 and 16, size 24. The size matters as much as the offsets, because putAttribute and
// attributeLen use it as the stride between array elements.
static_assert(L.attribute().size == sizeof(CK_ATTRIBUTE));
static_assert(L.attribute()[0] == offsetof(CK_ATTRIBUTE, type));
static_assert(L.attribute()[1] == offsetof(CK_ATTRIBUTE, pValue));
static_assert(L.attribute()[2] == offsetof(CK_ATTRIBUTE, ulValueLen));

// mechanism() reuses the shape of attribute(), so these lines prove that the sharing holds for the
// header's separate structure.
static_assert(L.mechanism().size == sizeof(CK_MECHANISM));
static_assert(L.mechanism()[0] == offsetof(CK_MECHANISM, mechanism));
static_assert(L.mechanism()[1] == offsetof(CK_MECHANISM, pParameter));
static_assert(L.mechanism()[2] == offsetof(CK_MECHANISM, ulParameterLen));

// Version at 0, manufacturer at 2, flags at 34 rounded up to 40, description at 48, library
// version at 80; the end at 82 rounds up to a size of 88.
static_assert(L.info().size == sizeof(CK_INFO));
static_assert(L.info()[0] == offsetof(CK_INFO, cryptokiVersion));
static_assert(L.info()[1] == offsetof(CK_INFO, manufacturerID));
static_assert(L.info()[2] == offsetof(CK_INFO, flags));
static_assert(L.info()[3] == offsetof(CK_INFO, libraryDescription));
static_assert(L.info()[4] == offsetof(CK_INFO, libraryVersion));

// The two text fields fill 96 bytes, already a multiple of 8, so the flags follow without a gap.
// The versions at 104 and 106 end at 108, and the size rounds up to 112.
static_assert(L.slotInfo().size == sizeof(CK_SLOT_INFO));
static_assert(L.slotInfo()[0] == offsetof(CK_SLOT_INFO, slotDescription));
static_assert(L.slotInfo()[1] == offsetof(CK_SLOT_INFO, manufacturerID));
static_assert(L.slotInfo()[2] == offsetof(CK_SLOT_INFO, flags));
static_assert(L.slotInfo()[3] == offsetof(CK_SLOT_INFO, hardwareVersion));
static_assert(L.slotInfo()[4] == offsetof(CK_SLOT_INFO, firmwareVersion));

// An index counts placed fields, and a repeated field takes one index per repeat: the texts are 0
// to 3, flags 4, the ten counters 5 to 14, then the versions and the time at 15 to 17.
static_assert(L.tokenInfo().size == sizeof(CK_TOKEN_INFO));
static_assert(L.tokenInfo()[0] == offsetof(CK_TOKEN_INFO, label));
static_assert(L.tokenInfo()[1] == offsetof(CK_TOKEN_INFO, manufacturerID));
static_assert(L.tokenInfo()[2] == offsetof(CK_TOKEN_INFO, model));
static_assert(L.tokenInfo()[3] == offsetof(CK_TOKEN_INFO, serialNumber));
static_assert(L.tokenInfo()[4] == offsetof(CK_TOKEN_INFO, flags));
static_assert(L.tokenInfo()[5] == offsetof(CK_TOKEN_INFO, ulMaxSessionCount));
// Ten 8-byte counters starting at 104 put the last one at 176, so checking both ends shows that
// the run is as long here as in the header.
static_assert(L.tokenInfo()[14] == offsetof(CK_TOKEN_INFO, ulFreePrivateMemory));
// The versions sit at 184 and 186. The time is a byte array with alignment 1, so it follows
// directly at 188, and its end at 204 rounds up to a size of 208.
static_assert(L.tokenInfo()[15] == offsetof(CK_TOKEN_INFO, hardwareVersion));
static_assert(L.tokenInfo()[16] == offsetof(CK_TOKEN_INFO, firmwareVersion));
static_assert(L.tokenInfo()[17] == offsetof(CK_TOKEN_INFO, utcTime));

// Four pointers take offsets 0 to 31, flags sit at 32 and the reserved pointer at 40, 48 bytes in
// total. Indexes 0 and 3 are the ends of the pointer run that putInitArgs clears.
static_assert(L.initArgs().size == sizeof(CK_C_INITIALIZE_ARGS));
static_assert(L.initArgs()[0] == offsetof(CK_C_INITIALIZE_ARGS, CreateMutex));
static_assert(L.initArgs()[3] == offsetof(CK_C_INITIALIZE_ARGS, UnlockMutex));
static_assert(L.initArgs()[4] == offsetof(CK_C_INITIALIZE_ARGS, flags));
static_assert(L.initArgs()[5] == offsetof(CK_C_INITIALIZE_ARGS, pReserved));

// Three ulongs make 24 bytes; marshalPSSParams sizes its result from this shape.
static_assert(L.pssParams().size == sizeof(CK_RSA_PKCS_PSS_PARAMS));
static_assert(L.pssParams()[0] == offsetof(CK_RSA_PKCS_PSS_PARAMS, hashAlg));
static_assert(L.pssParams()[1] == offsetof(CK_RSA_PKCS_PSS_PARAMS, mgf));
static_assert(L.pssParams()[2] == offsetof(CK_RSA_PKCS_PSS_PARAMS, sLen));

// At a width of 8 UlongMask takes its all-ones branch, since shifting a 64-bit value by 64 bits
// would be undefined.
static_assert(L.UlongMask() == CK_UNAVAILABLE_INFORMATION);

// The numbers the binding acts on.
static_assert(ckr::kOk == CKR_OK && ckr::kGeneralError == CKR_GENERAL_ERROR && ckr::kCantLock == CKR_CANT_LOCK);
static_assert(ckr::kAttributeTypeInvalid == CKR_ATTRIBUTE_TYPE_INVALID);
static_assert(ckr::kFunctionNotSupported == CKR_FUNCTION_NOT_SUPPORTED && ckr::kPinIncorrect == CKR_PIN_INCORRECT);
static_assert(ckr::kSessionClosed == CKR_SESSION_CLOSED && ckr::kTokenNotPresent == CKR_TOKEN_NOT_PRESENT);
static_assert(ckr::kUserAlreadyLoggedIn == CKR_USER_ALREADY_LOGGED_IN);
static_assert(ckr::kUserNotLoggedIn == CKR_USER_NOT_LOGGED_IN && ckr::kBufferTooSmall == CKR_BUFFER_TOO_SMALL);
static_assert(ckr::kCryptokiNotInitialized == CKR_CRYPTOKI_NOT_INITIALIZED);
static_assert(ckr::kCryptokiAlreadyInitialized == CKR_CRYPTOKI_ALREADY_INITIALIZED);
// Error::Text measures vendor codes from this value, so it is a boundary as well as a code of its
// own.
static_assert(ckr::kVendorDefined == CKR_VENDOR_DEFINED);
static_assert(ckm::kRsaPkcs == CKM_RSA_PKCS && ckm::kRsaPkcsPss == CKM_RSA_PKCS_PSS && ckm::kSha1 == CKM_SHA_1);
// The numbers do not follow digest size: SHA-224 is 0x255, after SHA-256 at 0x250.
static_assert(ckm::kSha224 == CKM_SHA224 && ckm::kSha256 == CKM_SHA256 && ckm::kSha384 == CKM_SHA384);
static_assert(ckm::kSha512 == CKM_SHA512);
// The same trap exists here: SHA-224 is 5 while SHA-256 to SHA-512 are 2 to 4, so a generator
// number cannot be computed from the digest's rank.
static_assert(ckg::kMgf1Sha1 == CKG_MGF1_SHA1 && ckg::kMgf1Sha224 == CKG_MGF1_SHA224);
static_assert(ckg::kMgf1Sha256 == CKG_MGF1_SHA256 && ckg::kMgf1Sha384 == CKG_MGF1_SHA384);
static_assert(ckg::kMgf1Sha512 == CKG_MGF1_SHA512);
static_assert(cka::kClass == CKA_CLASS && cka::kValue == CKA_VALUE && cka::kCertificateType == CKA_CERTIFICATE_TYPE);
static_assert(cka::kId == CKA_ID && cka::kSign == CKA_SIGN);
static_assert(cko::kCertificate == CKO_CERTIFICATE && cko::kPrivateKey == CKO_PRIVATE_KEY && ckc::kX509 == CKC_X_509);
// kOsLockingOk and kRwSession are both 0x2 but belong to different flag words, the first to
// C_Initialize's arguments and the second to C_OpenSession.
static_assert(cku::kUser == CKU_USER && ckf::kOsLockingOk == CKF_OS_LOCKING_OK);
static_assert(ckf::kRwSession == CKF_RW_SESSION && ckf::kSerialSession == CKF_SERIAL_SESSION);

// Ties a position constant to the member's real offset. For C_Login, kLogin is 18, so the pointer
// must lie at 8 + 18 * 8 = 152. A macro is needed because offsetof takes a member name, not a
// value.
#define POS(name, i) static_assert(offsetof(CK_FUNCTION_LIST, name) == L.funcListOffset() + (i) * sizeof(void*))
POS(C_Initialize, fn::kInitialize);
POS(C_Finalize, fn::kFinalize);
POS(C_GetInfo, fn::kGetInfo);
POS(C_GetFunctionList, fn::kGetFunctionList);
POS(C_GetSlotList, fn::kGetSlotList);
POS(C_GetSlotInfo, fn::kGetSlotInfo);
POS(C_GetTokenInfo, fn::kGetTokenInfo);
POS(C_GetMechanismList, fn::kGetMechanismList);
POS(C_OpenSession, fn::kOpenSession);
POS(C_CloseSession, fn::kCloseSession);
POS(C_Login, fn::kLogin);
POS(C_Logout, fn::kLogout);
POS(C_GetAttributeValue, fn::kGetAttributeValue);
POS(C_FindObjectsInit, fn::kFindObjectsInit);
POS(C_FindObjects, fn::kFindObjects);
POS(C_FindObjectsFinal, fn::kFindObjectsFinal);
POS(C_SignInit, fn::kSignInit);
POS(C_Sign, fn::kSign);
// The last entry has no constant in fn, hence the bare index. At 8 + 67 * 8 = 544 it ends exactly
// at the structure's 552 bytes.
POS(C_WaitForSlotEvent, 67);
#undef POS

// The caller defines X before expanding this list, so one spelling of a name can serve both as a
// structure member and as a string. The order here carries no meaning for the test below, which
// takes positions from the header.
#define FUNCTIONS(X)                                                                                                \
    X(C_Initialize) X(C_Finalize) X(C_GetInfo) X(C_GetFunctionList) X(C_GetSlotList) X(C_GetSlotInfo)                \
    X(C_GetTokenInfo) X(C_GetMechanismList) X(C_GetMechanismInfo) X(C_InitToken) X(C_InitPIN) X(C_SetPIN)           \
    X(C_OpenSession) X(C_CloseSession) X(C_CloseAllSessions) X(C_GetSessionInfo) X(C_GetOperationState)             \
    X(C_SetOperationState) X(C_Login) X(C_Logout) X(C_CreateObject) X(C_CopyObject) X(C_DestroyObject)              \
    X(C_GetObjectSize) X(C_GetAttributeValue) X(C_SetAttributeValue) X(C_FindObjectsInit) X(C_FindObjects)          \
    X(C_FindObjectsFinal) X(C_EncryptInit) X(C_Encrypt) X(C_EncryptUpdate) X(C_EncryptFinal) X(C_DecryptInit)       \
    X(C_Decrypt) X(C_DecryptUpdate) X(C_DecryptFinal) X(C_DigestInit) X(C_Digest) X(C_DigestUpdate)                 \
    X(C_DigestKey) X(C_DigestFinal) X(C_SignInit) X(C_Sign) X(C_SignUpdate) X(C_SignFinal) X(C_SignRecoverInit)     \
    X(C_SignRecover) X(C_VerifyInit) X(C_Verify) X(C_VerifyUpdate) X(C_VerifyFinal) X(C_VerifyRecoverInit)          \
    X(C_VerifyRecover) X(C_DigestEncryptUpdate) X(C_DecryptDigestUpdate) X(C_SignEncryptUpdate)                     \
    X(C_DecryptVerifyUpdate) X(C_GenerateKey) X(C_GenerateKeyPair) X(C_WrapKey) X(C_UnwrapKey) X(C_DeriveKey)       \
    X(C_SeedRandom) X(C_GenerateRandom) X(C_GetFunctionStatus) X(C_CancelFunction) X(C_WaitForSlotEvent)

// Takes the index from the header's offset instead of counting, so a name dropped or swapped in
// the table behind FunctionName shows up as a mismatch from that position on or at the swapped
// places.
TEST(Abi, FunctionNamesFollowTheHeadersList) {
    // Counts the expansions, so that a list shorter than the 68 entries cannot pass unnoticed.
    int n = 0;
// Turns an offset back into a position: C_Sign lies at 8 + 43 * 8 = 352, and (352 - 8) / 8 = 43.
// The literal 8 is the pointer width asserted at the top.
#define X(name)                                                                                          \
    EXPECT_EQ(FunctionName(static_cast<int>((offsetof(CK_FUNCTION_LIST, name) - L.funcListOffset()) / 8)), \
              #name);                                                                                    \
    n++;
    FUNCTIONS(X)
#undef X
    EXPECT_EQ(n, 68);
}

// Compares both lookup tables with the header in value and spelling at once, because a row takes
// its number and its text from the same macro name.
TEST(Abi, ReturnValueAndMechanismNamesMatchTheHeader) {
    struct Row {
        uint64_t v;
        const char* name;
    };
// The operand of # is not macro-expanded, so the text stays "CKR_OK" while the first n becomes the
// number. The trailing comma belongs to the macro, which is why the rows below have none between
// them.
#define R(n) {n, #n},
    const Row rvs[] = {R(CKR_OK) R(CKR_CANCEL) R(CKR_HOST_MEMORY) R(CKR_SLOT_ID_INVALID) R(CKR_GENERAL_ERROR)
        R(CKR_FUNCTION_FAILED) R(CKR_ARGUMENTS_BAD) R(CKR_NO_EVENT) R(CKR_NEED_TO_CREATE_THREADS) R(CKR_CANT_LOCK)
        R(CKR_ATTRIBUTE_READ_ONLY) R(CKR_ATTRIBUTE_SENSITIVE) R(CKR_ATTRIBUTE_TYPE_INVALID)
        R(CKR_ATTRIBUTE_VALUE_INVALID) R(CKR_ACTION_PROHIBITED) R(CKR_DATA_INVALID) R(CKR_DATA_LEN_RANGE)
        R(CKR_DEVICE_ERROR) R(CKR_DEVICE_MEMORY) R(CKR_DEVICE_REMOVED) R(CKR_ENCRYPTED_DATA_INVALID)
        R(CKR_ENCRYPTED_DATA_LEN_RANGE) R(CKR_FUNCTION_CANCELED) R(CKR_FUNCTION_NOT_PARALLEL)
        R(CKR_FUNCTION_NOT_SUPPORTED) R(CKR_KEY_HANDLE_INVALID) R(CKR_KEY_SIZE_RANGE) R(CKR_KEY_TYPE_INCONSISTENT)
        R(CKR_KEY_NOT_NEEDED) R(CKR_KEY_CHANGED) R(CKR_KEY_NEEDED) R(CKR_KEY_INDIGESTIBLE)
        R(CKR_KEY_FUNCTION_NOT_PERMITTED) R(CKR_KEY_NOT_WRAPPABLE) R(CKR_KEY_UNEXTRACTABLE)
        R(CKR_MECHANISM_INVALID) R(CKR_MECHANISM_PARAM_INVALID) R(CKR_OBJECT_HANDLE_INVALID)
        R(CKR_OPERATION_ACTIVE) R(CKR_OPERATION_NOT_INITIALIZED) R(CKR_PIN_INCORRECT) R(CKR_PIN_INVALID)
        R(CKR_PIN_LEN_RANGE) R(CKR_PIN_EXPIRED) R(CKR_PIN_LOCKED) R(CKR_SESSION_CLOSED) R(CKR_SESSION_COUNT)
        R(CKR_SESSION_HANDLE_INVALID) R(CKR_SESSION_PARALLEL_NOT_SUPPORTED) R(CKR_SESSION_READ_ONLY)
        R(CKR_SESSION_EXISTS) R(CKR_SESSION_READ_ONLY_EXISTS) R(CKR_SESSION_READ_WRITE_SO_EXISTS)
        R(CKR_SIGNATURE_INVALID) R(CKR_SIGNATURE_LEN_RANGE) R(CKR_TEMPLATE_INCOMPLETE) R(CKR_TEMPLATE_INCONSISTENT)
        R(CKR_TOKEN_NOT_PRESENT) R(CKR_TOKEN_NOT_RECOGNIZED) R(CKR_TOKEN_WRITE_PROTECTED)
        R(CKR_UNWRAPPING_KEY_HANDLE_INVALID) R(CKR_UNWRAPPING_KEY_SIZE_RANGE)
        R(CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT) R(CKR_USER_ALREADY_LOGGED_IN) R(CKR_USER_NOT_LOGGED_IN)
        R(CKR_USER_PIN_NOT_INITIALIZED) R(CKR_USER_TYPE_INVALID) R(CKR_USER_ANOTHER_ALREADY_LOGGED_IN)
        R(CKR_USER_TOO_MANY_TYPES) R(CKR_WRAPPED_KEY_INVALID) R(CKR_WRAPPED_KEY_LEN_RANGE)
        R(CKR_WRAPPING_KEY_HANDLE_INVALID) R(CKR_WRAPPING_KEY_SIZE_RANGE) R(CKR_WRAPPING_KEY_TYPE_INCONSISTENT)
        R(CKR_RANDOM_SEED_NOT_SUPPORTED) R(CKR_RANDOM_NO_RNG) R(CKR_DOMAIN_PARAMS_INVALID)
        R(CKR_CURVE_NOT_SUPPORTED) R(CKR_BUFFER_TOO_SMALL) R(CKR_SAVED_STATE_INVALID) R(CKR_INFORMATION_SENSITIVE)
        R(CKR_STATE_UNSAVEABLE) R(CKR_CRYPTOKI_NOT_INITIALIZED) R(CKR_CRYPTOKI_ALREADY_INITIALIZED)
        R(CKR_MUTEX_BAD) R(CKR_MUTEX_NOT_LOCKED) R(CKR_NEW_PIN_MODE) R(CKR_NEXT_OTP)
        R(CKR_EXCEEDED_MAX_ITERATIONS) R(CKR_FIPS_SELF_TEST_FAILED) R(CKR_LIBRARY_LOAD_FAILED)
        R(CKR_PIN_TOO_WEAK) R(CKR_PUBLIC_KEY_INVALID) R(CKR_FUNCTION_REJECTED) R(CKR_VENDOR_DEFINED)};
    const Row mechs[] = {R(CKM_RSA_PKCS_KEY_PAIR_GEN) R(CKM_RSA_PKCS) R(CKM_RSA_9796) R(CKM_RSA_X_509)
        R(CKM_MD5_RSA_PKCS) R(CKM_SHA1_RSA_PKCS) R(CKM_RSA_PKCS_OAEP) R(CKM_RSA_PKCS_PSS) R(CKM_SHA1_RSA_PKCS_PSS)
        R(CKM_SHA256_RSA_PKCS) R(CKM_SHA384_RSA_PKCS) R(CKM_SHA512_RSA_PKCS) R(CKM_SHA256_RSA_PKCS_PSS)
        R(CKM_SHA384_RSA_PKCS_PSS) R(CKM_SHA512_RSA_PKCS_PSS) R(CKM_SHA224_RSA_PKCS) R(CKM_SHA224_RSA_PKCS_PSS)
        R(CKM_MD5) R(CKM_SHA_1) R(CKM_SHA256) R(CKM_SHA224) R(CKM_SHA384) R(CKM_SHA512) R(CKM_EC_KEY_PAIR_GEN)
        R(CKM_ECDSA) R(CKM_ECDSA_SHA1) R(CKM_ECDSA_SHA224) R(CKM_ECDSA_SHA256) R(CKM_ECDSA_SHA384)
        R(CKM_ECDSA_SHA512)};
#undef R
    // The same count is asserted beside the table in layout.cpp, so a row added there needs one
    // here too.
    EXPECT_EQ(std::size(rvs), 95u);
    // A value absent from the table would come back in its hexadecimal form and fail this
    // comparison.
    for (const Row& r : rvs) EXPECT_EQ(Error{r.v}.Text(), r.name);
    EXPECT_EQ(std::size(mechs), 30u);
    for (const Row& r : mechs) EXPECT_EQ(MechanismName(MechanismType{r.v}), r.name);
}

// Covers the fallbacks for numbers outside the tables, then the wrapping that ckErr puts around a
// named value.
TEST(Abi, UnlistedValuesAndErrorChain) {
    EXPECT_EQ(Error{0x1234}.Text(), "CKR_0x00001234");
    // Above the vendor base the distance is printed: 0x80000005 - 0x80000000 = 5.
    EXPECT_EQ(Error{0x80000005}.Text(), "CKR_VENDOR_DEFINED+0x5");
    // The base itself is a table row and is found before the vendor branch, so no "+0x0" appears.
    EXPECT_EQ(Error{0x80000000}.Text(), "CKR_VENDOR_DEFINED");
    EXPECT_EQ(MechanismName(MechanismType{0x1234}), "CKM_0x00001234");

    // Plain Error in this namespace is the PKCS#11 value, so the general error type needs its full
    // qualification.
    kvirn::Error e = ckErr(fn::kLogin, CKR_PIN_INCORRECT);
    EXPECT_EQ(e.Text(), "pkcs11: C_Login: CKR_PIN_INCORRECT");
    // ASSERT rather than EXPECT, because the next line dereferences the pointer.
    ASSERT_NE(e.As<Error>(), nullptr);
    EXPECT_EQ(e.As<Error>()->value, CKR_PIN_INCORRECT);
    // CKR_OK yields an empty error, which tests as false, so callers can check the result
    // directly.
    EXPECT_FALSE(ckErr(fn::kLogin, CKR_OK));
}

// The rule reproduces the Windows table of the module convention too.
TEST(Abi, PackedFourByteLayout) {
    // With packing, alignment is 1 throughout and offsets are plain sums of the sizes before them.
    constexpr layout W{4, 8, true};
    EXPECT_EQ(W.Text(), "{ulong=4 ptr=8 packed=true}");
    EXPECT_EQ(L.Text(), "{ulong=8 ptr=8 packed=false}");
    EXPECT_EQ(W.funcListOffset(), 2u);
    // 2 + 68 * 8, with no gap after the version.
    EXPECT_EQ(W.funcList().size, 546u);
    // 4 + 8 + 4. Unpacked, the same widths would pad the pointer to offset 8 and the size to 24.
    EXPECT_EQ(W.attribute().size, 16u);
    EXPECT_EQ(W.attribute()[1], 4u);
    EXPECT_EQ(W.attribute()[2], 12u);
    // 2 + 32 + 4 + 32 + 2; the flags follow the first two fields at 34.
    EXPECT_EQ(W.info().size, 72u);
    EXPECT_EQ(W.info()[2], 34u);
    EXPECT_EQ(W.info()[4], 70u);
    EXPECT_EQ(W.slotInfo().size, 104u);
    // Texts 96, flags 4, counters 40, versions 4, time 16; the time therefore starts at 144.
    EXPECT_EQ(W.tokenInfo().size, 160u);
    EXPECT_EQ(W.tokenInfo()[17], 144u);
    // Four pointers, a 4-byte flags word and one more pointer: 32 + 4 + 8, with the last at 36.
    EXPECT_EQ(W.initArgs().size, 44u);
    EXPECT_EQ(W.initArgs()[5], 36u);
    EXPECT_EQ(W.pssParams().size, 12u);
    EXPECT_EQ(W.UlongMask(), 0xFFFFFFFFu);
    // Each number becomes four bytes, lowest first, so 0x250 is written as 50 02 00 00.
    EXPECT_EQ(W.marshalPSSParams(0x250, 2, 32), (Bytes{0x50, 0x02, 0, 0, 2, 0, 0, 0, 32, 0, 0, 0}));
}

// Writes through the layout and reads through the header's structures, then the reverse for the
// parsers, so both directions are checked on real memory.
TEST(Abi, WrittenStructuresReadBackThroughTheHeader) {
    CK_ATTRIBUTE attrs[2];
    uint8_t v[3] = {1, 2, 3};
    // Element 1 is written before element 0, so a wrong stride would let the second write damage
    // the values checked below.
    L.putAttribute(reinterpret_cast<uint8_t*>(attrs), 1, CKA_ID, v, sizeof v);
    // A length of zero must store a null pointer even though v is not null.
    L.putAttribute(reinterpret_cast<uint8_t*>(attrs), 0, CKA_CLASS, v, 0);
    EXPECT_EQ(attrs[1].type, CKA_ID);
    EXPECT_EQ(attrs[1].pValue, v);
    EXPECT_EQ(attrs[1].ulValueLen, 3u);
    EXPECT_EQ(attrs[0].pValue, nullptr);
    // Stands in for a module that reports a length by overwriting this field in the caller's
    // array.
    attrs[1].ulValueLen = 77;
    EXPECT_EQ(L.attributeLen(reinterpret_cast<uint8_t*>(attrs), 1), 77u);

    CK_MECHANISM m;
    // The mechanism stores only the address of these bytes, so pss has to outlive the uses of m.
    Bytes pss = L.marshalPSSParams(CKM_SHA384, CKG_MGF1_SHA384, 48);
    L.putMechanism(reinterpret_cast<uint8_t*>(&m), MechanismType{CKM_RSA_PKCS_PSS}, pss.data(), pss.size());
    EXPECT_EQ(m.mechanism, CKM_RSA_PKCS_PSS);
    EXPECT_EQ(m.ulParameterLen, sizeof(CK_RSA_PKCS_PSS_PARAMS));
    auto* p = static_cast<CK_RSA_PKCS_PSS_PARAMS*>(m.pParameter);
    EXPECT_EQ(p->hashAlg, CKM_SHA384);
    EXPECT_EQ(p->mgf, CKG_MGF1_SHA384);
    EXPECT_EQ(p->sLen, 48u);

    CK_C_INITIALIZE_ARGS args;
    // The non-zero fill proves that the nulls checked below were written by putInitArgs and were
    // not there before.
    std::memset(&args, 0xAB, sizeof args);
    L.putInitArgs(reinterpret_cast<uint8_t*>(&args), CKF_OS_LOCKING_OK);
    EXPECT_EQ(args.CreateMutex, nullptr);
    EXPECT_EQ(args.UnlockMutex, nullptr);
    EXPECT_EQ(args.flags, CKF_OS_LOCKING_OK);
    EXPECT_EQ(args.pReserved, nullptr);

    CK_TOKEN_INFO t;
    // Blank filling gives the text fields their PKCS#11 padding; the flags are then set
    // separately.
    std::memset(&t, ' ', sizeof t);
    std::memcpy(t.label, "Card", 4);
    // Eight bytes with a zero in the middle: the text ends there, "xyz" is dropped, and the
    // leading blanks stay.
    std::memcpy(t.serialNumber, "  12\0xyz", 8);
    t.flags = CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED;
    TokenInfo ti = L.parseTokenInfo(reinterpret_cast<uint8_t*>(&t));
    EXPECT_EQ(ti.Label, "Card");
    EXPECT_EQ(ti.SerialNumber, "  12");
    EXPECT_EQ(ti.Flags, CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED);

    CK_SLOT_INFO s;
    std::memset(&s, ' ', sizeof s);
    // The copied text is 18 bytes; the 46 blanks after it are trimmed, while the leading and inner
    // ones survive.
    std::memcpy(s.slotDescription, " Virtual PCD 00 00", 18);
    s.flags = CKF_TOKEN_PRESENT;
    SlotInfo si = L.parseSlotInfo(reinterpret_cast<uint8_t*>(&s));
    EXPECT_EQ(si.Description, " Virtual PCD 00 00");
    EXPECT_EQ(si.Flags, CKF_TOKEN_PRESENT);

    CK_INFO i;
    std::memset(&i, ' ', sizeof i);
    i.cryptokiVersion = {2, 40};
    // Major and minor differ in both versions, and the two minors differ from each other, so
    // reading the wrong byte or the wrong version would show.
    i.libraryVersion = {0, 23};
    std::memcpy(i.libraryDescription, "OpenSC", 6);
    Info in = L.parseInfo(reinterpret_cast<uint8_t*>(&i));
    EXPECT_EQ(in.CryptokiVersion.minor, 40);
    EXPECT_EQ(in.LibraryVersion.minor, 23);
    EXPECT_EQ(in.LibraryDescription, "OpenSC");
}

}  // namespace
}  // namespace kvirn::card::pkcs11
