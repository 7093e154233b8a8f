#include "esdc/invoice/space.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>

namespace kvirn::esdc::invoice {

namespace {

constexpr uint64_t Base64Bytes(uint64_t n) { return (n + 2) / 3 * 4; }

// For what the estimate cannot see: folder entries, the last-invoice record, a journal or
// QR code longer than the draft's.
constexpr uint64_t kMarginBytes = 256 << 10;
constexpr uint64_t kMarginShare = 8;  // one eighth more

}  // namespace

Result<Room> RoomOf(const std::string& path) {
    struct statvfs st{};
    if (::statvfs(path.c_str(), &st) != 0) return Fail(SysError("statvfs", path, errno));
    Room r;
    r.Block = st.f_frsize ? st.f_frsize : st.f_bsize ? st.f_bsize : 4096;
    r.Free = static_cast<uint64_t>(st.f_bavail) * r.Block;
    return r;
}

uint64_t Blocks(uint64_t bytes, uint64_t block) {
    if (block == 0) return bytes;
    return (bytes + block - 1) / block * block;
}

uint64_t PackageBytes(uint64_t payload) {
    // PKCS#7 adds one to sixteen bytes; each wrapped part is at most 512 bytes.
    constexpr uint64_t kFields = 128;
    return Base64Bytes(payload + 16) + 2 * Base64Bytes(512) + kFields;
}

uint64_t Needed(std::initializer_list<uint64_t> files, uint64_t block) {
    uint64_t sum = 0;
    for (uint64_t f : files)
        if (f > 0) sum += Blocks(f, block);
    return std::max(kFloorBytes, sum + sum / kMarginShare + kMarginBytes);
}

}  // namespace kvirn::esdc::invoice
