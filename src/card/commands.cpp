/*
 * Holds the applet's command table, builds the bytes to send and interprets what comes back. A
 * caller takes a Command from Cmds(), turns it into bytes with APDU() and checks the reply's
 * status word; a failing one goes through CardErr, which joins the text from SWText with the code
 * from SWCode. Successful short replies go to the decoders at the end, which check the length
 * before using the unchecked big-endian readers.
 */
#include "card/commands.hpp"

#include <fmt/format.h>

#include "lib/codec/codec.hpp"
#include "sdcerr/catalogue.hpp"

namespace kvirn::card {

namespace {

// Blanks in the hex are for reading only and are removed before decoding. MUST treats a malformed
// literal as a programming error, so there is no result for callers to check.
Command cmd(std::string name, std::string_view hex, bool pin = false) {
    std::string compact;
    for (char c : hex)
        if (c != ' ') compact += c;
    return Command{std::move(name), MUST(codec::DecodeHex(compact)), pin};
}

}  // namespace

const Commands& Cmds() {
    // The entries fill the members of Commands by position, so their order must match the
    // declaration. Two swapped lines would still compile and would send the wrong instruction.
    static const Commands table{
        cmd("SelectSeApplet", "00 A4 04 00 10 A0 00 00 07 48 46 4A 49 2D 54 61 78 43 6F 72 65"),
        cmd("SeCommand", "88 40 04 00"),
        cmd("ExportCertificate", "88 04 04 00 00"),
        cmd("ExportPublicKey", "88 07 04 00 00 00 00"),
        cmd("GetApiVersion", "88 09 04 00 00"),
        cmd("GetAuditVersion", "88 0A 04 00 00"),
        cmd("PinVerify", "88 11 04 00"),
        cmd("SignInvoice", "88 13 04 00", true),
        cmd("GetAmountStatus", "88 14 04 00 00"),
        cmd("StartAudit", "88 21 04 00 00 00 00"),
        cmd("EndAudit", "88 20 04 00"),
        cmd("ExportAuditData", "88 12 04 00 00 00 00"),
    };
    return table;
}

// Decides by Name, so these strings must stay equal to the names in the table; a renamed entry
// would lose its Lc and data.
bool Command::CarriesData() const {
    return Name == "PinVerify" || Name == "SignInvoice" || Name == "EndAudit" || Name == "SeCommand";
}

Bytes Command::APDU(std::span<const uint8_t> data) const {
    Bytes out = header;
    // Data passed to a command that takes none is ignored; its header already ends with the length
    // bytes it needs.
    if (!CarriesData()) return out;
    // 255 bytes still fit the short form, FF. 256 bytes become 00 01 00 and 300 become 00 01 2C.
    // The long form encodes just the low 16 bits of the size, so data must not exceed 65535 bytes.
    // Empty data still sends Lc 00.
    if (data.size() < 256) {
        out.push_back(static_cast<uint8_t>(data.size()));
    } else {
        out.push_back(0);
        out.push_back(static_cast<uint8_t>(data.size() >> 8));
        out.push_back(static_cast<uint8_t>(data.size()));
    }
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Meant for failing words: 0x9000 would also end in SecureElementError, so success has to be
// tested first.
std::string_view SWCode(int sw) {
    namespace code = sdcerr::code;
    if (sw == 0x6301) return code::PinRequired;
    if (sw == 0x6302 || sw == 0x6303) return code::InvalidPin;
    if (sw == 0x6304 || sw == 0x6305 || sw == 0x6306) return code::SecureElementLocked;
    if (sw == 0x6310) return code::PinEntriesExceeded;
    if (sw == 0x6983) return code::PinEntriesExceeded;
    // The low digit of 63Cx counts the PIN tries left, so all sixteen values mean a wrong PIN.
    // Other 63xx words not listed here, such as 0x6300, fall through to the general error.
    if (sw >= 0x63C0 && sw <= 0x63CF) return code::InvalidPin;
    return code::SecureElementError;
}

// Goes from specific to general: exact pairs, then the two SW1 values whose SW2 is a length, then
// the second pair table, then SW1 alone. For example 0x6A80 hits the first table, 0x6A82 the
// second, and 0x6A99 reaches the switch.
std::string SWText(uint8_t sw1, uint8_t sw2) {
    struct Row {
        uint8_t sw1, sw2;
        const char* text;
    };
    // Exact pairs, tested before the per-SW1 rows below.
    static constexpr Row exact[] = {
        {0x63, 0x01, "PIN verification required before executing a command"},
        {0x63, 0x02, "PIN verification failed \u2013 wrong PIN code"},
        {0x63, 0x03, "Wrong PIN size"},
        {0x63, 0x04, "Maximum number of tax categories exceeded"},
        {0x63, 0x05, "Maximum amount of tax exceeded (Sign Invoice) or Audit has not been started yet (End Audit)"},
        {0x63, 0x06, "Audit has not started yet"},
        {0x63, 0x07, "Invoice fiscalization is disabled by system"},
        {0x63, 0x10, "The number of allowed PIN entries exceeded"},
        {0x63, 0xFF, "8-byte arithmetic operation overflow"},
        {0x67, 0x00, "Data must be 256 bytes long"},
        {0x6A, 0x80, "Audit Identification is not valid"},
        {0x90, 0x00, "No further qualification"},
    };
    for (const auto& r : exact)
        if (r.sw1 == sw1 && r.sw2 == sw2) return r.text;
    static constexpr Row bySW2[] = {
        {0x62, 0x81, "Non-volatile memory unchanged (Part of returned data may be corrupted)"},
        {0x62, 0x82, "Non-volatile memory unchanged (End of file/record reached before reading Le bytes)"},
        {0x62, 0x83, "Non-volatile memory unchanged (Selected file invalidated )"},
        {0x62, 0x84, "Non-volatile memory unchanged (FCI not formatted)"},
        {0x65, 0x81, "Memory failure"},
        {0x68, 0x81, "Logical channel not supported"},
        {0x68, 0x82, "Secure messaging not supported"},
        {0x69, 0x81, "Command incompatible with file structure"},
        {0x69, 0x82, "Security status not satisfied"},
        {0x69, 0x83, "Authentication method blocked"},
        {0x69, 0x84, "Referenced data invalidated"},
        {0x69, 0x85, "Conditions of use not satisfied"},
        {0x69, 0x86, "Command not allowed (no current EF)"},
        {0x69, 0x87, "Expected SM data objects missing"},
        {0x69, 0x88, "SM data objects incorrect"},
        {0x6A, 0x81, "Function not supported "},
        {0x6A, 0x82, "File not found"},
        {0x6A, 0x83, "Record not found"},
        {0x6A, 0x84, "Not enough memory space in the file"},
        {0x6A, 0x85, "Lc inconsistent with TLV structure"},
        {0x6A, 0x86, "Incorrect parameters P1-P2"},
        {0x6A, 0x87, "Lc inconsistent with P1-P2"},
        {0x6A, 0x88, "Referenced data not found "},
        {0x6B, 0x00, "Wrong parameter(s) P1-P2"},
        {0x6D, 0x00, "Instruction code not supported or invalid"},
        {0x6E, 0x00, "Class not supported"},
        {0x6F, 0x00, "No precise diagnosis"},
    };
    if (sw1 == 0x61) return fmt::format("Response bytes still available: {} bytes", sw2);
    if (sw1 == 0x6C) return fmt::format("Wrong length (Correct length: {})", sw2);
    for (const auto& r : bySW2)
        if (r.sw1 == sw1 && r.sw2 == sw2) return r.text;
    switch (sw1) {
        case 0x62:
        case 0x64: return "Non-volatile memory unchanged";
        case 0x63:
        case 0x65: return "Non-volatile memory changed";
        case 0x68: return "Functions in CLA not supported";
        // SW2 is printed in decimal here, so 0x6999 reads "Command not allowed (153)"; the default
        // branch prints hexadecimal.
        case 0x69: return fmt::format("Command not allowed ({})", sw2);
        case 0x6A: return "Wrong parameter(s) P1-P2";
        default: return fmt::format("Unkown response (SW1: {:x} SW2:{:x})", sw1, sw2);
    }
}

Error CardErr(uint8_t sw1, uint8_t sw2) {
    int sw = sw1 << 8 | sw2;
    // The blank after the closing bracket is part of the message and is compared by the tests.
    return sdcerr::WithSW(SWCode(sw), fmt::format("{} ({:02X} {:02X}) ", SWText(sw1, sw2), sw1, sw2), sw);
}

std::string HexBytes(std::span<const uint8_t> b) { return codec::HexSpaced(b); }

// Like the two readers below it, this does no bounds check: the span must hold at least the bytes
// read. Seven bytes stay below 2^56, so the value also fits a signed 64-bit integer.
uint64_t BE56(std::span<const uint8_t> b) {
    uint64_t v = 0;
    for (size_t i = 0; i < 7; ++i) v = v << 8 | b[i];
    return v;
}

int32_t BE32(std::span<const uint8_t> b) {
    // Accumulates unsigned to keep the shifts well defined; the final cast restores the sign, so
    // FF FF FF FF reads as -1.
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v << 8 | b[i];
    return static_cast<int32_t>(v);
}

int64_t BE64(std::span<const uint8_t> b) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v = v << 8 | b[i];
    return static_cast<int64_t>(v);
}

Result<model::AmountStatus> AmountStatusFrom(std::span<const uint8_t> reply) {
    // A longer reply is accepted and its surplus ignored. Amounts are in ten-thousandths: 00 00 00
    // 00 00 27 10 is 10000, or 1.0000.
    if (reply.size() < 14) return Fail(Errorf("card: amount status too short ({} bytes)", reply.size()));
    model::AmountStatus s;
    s.Sum = static_cast<int64_t>(BE56(reply.subspan(0, 7)));
    s.Limit = static_cast<int64_t>(BE56(reply.subspan(7, 7)));
    return s;
}

Result<std::string> APIVersionFrom(std::span<const uint8_t> reply) {
    if (reply.size() < 12) return Fail(Errorf("card: api version too short ({} bytes)", reply.size()));
    return fmt::format("{}.{}.{}", BE32(reply.subspan(0, 4)), BE32(reply.subspan(4, 4)), BE32(reply.subspan(8, 4)));
}

}  // namespace kvirn::card
