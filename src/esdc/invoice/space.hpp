// The room a signed invoice needs on the data folder's file system, asked before the card signs.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "lib/error/error.hpp"

namespace kvirn::esdc::invoice {

// Never sign with less free than this, whatever the invoice.
inline constexpr uint64_t kFloorBytes = 5ull << 20;

// The free bytes of a file system (for the calling user) and its block size.
struct Room {
    uint64_t Free = 0;
    uint64_t Block = 4096;
};

// The room of the file system that holds path.
Result<Room> RoomOf(const std::string& path);

// The blocks a file of this size takes, in bytes.
uint64_t Blocks(uint64_t bytes, uint64_t block);

// The stored audit package of a payload of this size: the cipher text and the two wrapped
// keys (of a key of up to 4,096 bits) in Base64, in its JSON object.
uint64_t PackageBytes(uint64_t payload);

// The free bytes needed to write files of these sizes, each rounded up to whole blocks,
// with a margin; never below kFloorBytes.
uint64_t Needed(std::initializer_list<uint64_t> files, uint64_t block);

}  // namespace kvirn::esdc::invoice
