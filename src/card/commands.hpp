// The secure element applet's commands, the decoding of its short replies and the texts and
// TaxCore codes of its status words.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "card/types.hpp"
#include "lib/error/error.hpp"
#include "model/config_records.hpp"

namespace kvirn::card {

struct Command {
    std::string Name;
    Bytes header;  // CLA INS P1 P2, and Le (or the selection's Lc and AID) for commands without data
    bool PinProtected = false;

    // Whether the command is sent with Lc and data (also when the data is empty).
    bool CarriesData() const;
    // The header, then for a data command Lc (one byte below 256 bytes, else 00 HH LL) and the data.
    Bytes APDU(std::span<const uint8_t> data = {}) const;
};

// The applet's command table, built once.
struct Commands {
    Command SelectSeApplet, SeCommand, ExportCertificate, ExportPublicKey, GetApiVersion, GetAuditVersion,
        PinVerify, SignInvoice, GetAmountStatus, StartAudit, EndAudit, ExportAuditData;
};
const Commands& Cmds();

// 90 00, or any SW1 61.
inline bool ResponseOK(uint8_t sw1, uint8_t sw2) { return (sw1 == 0x90 && sw2 == 0x00) || sw1 == 0x61; }

std::string SWText(uint8_t sw1, uint8_t sw2);
std::string_view SWCode(int sw);
// The fiscal error of a failing status word: "<SWText> (SW1 SW2) " with SWCode and SW.
Error CardErr(uint8_t sw1, uint8_t sw2);

// Every byte as two upper-case hexadecimal digits, separated by blanks.
std::string HexBytes(std::span<const uint8_t> b);

// Big-endian readers.
uint64_t BE56(std::span<const uint8_t> b);  // 7 bytes
int32_t BE32(std::span<const uint8_t> b);
int64_t BE64(std::span<const uint8_t> b);

// Sum and Limit from the first 14 bytes of a GetAmountStatus reply.
Result<model::AmountStatus> AmountStatusFrom(std::span<const uint8_t> reply);
// "%d.%d.%d" from the first 12 bytes of a GetApiVersion reply.
Result<std::string> APIVersionFrom(std::span<const uint8_t> reply);

}  // namespace kvirn::card
