// Build step: a WOFF font file unwrapped into the TrueType file it holds (the same tables,
// inflated, behind an sfnt table directory). Usage: kvirn_unwoff in.woff out.ttf
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Reads big-endian without a bounds check, so callers must first make sure that four bytes exist
// at this position. The bytes are widened before shifting to keep the top one out of a signed
// int's sign bit.
uint32_t Get32(const std::vector<uint8_t>& d, size_t at) {
    return uint32_t{d[at]} << 24 | uint32_t{d[at + 1]} << 16 | uint32_t{d[at + 2]} << 8 | d[at + 3];
}
uint16_t Get16(const std::vector<uint8_t>& d, size_t at) { return static_cast<uint16_t>(d[at] << 8 | d[at + 1]); }
void Put32(std::vector<uint8_t>& d, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) d.push_back(static_cast<uint8_t>(v >> s));
}
void Put16(std::vector<uint8_t>& d, uint16_t v) {
    d.push_back(static_cast<uint8_t>(v >> 8));
    d.push_back(static_cast<uint8_t>(v));
}

// Returns the exit code so that main can report and leave in one statement.
int Fail(const std::string& why) {
    std::fprintf(stderr, "unwoff: %s\n", why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return Fail("usage: kvirn_unwoff in.woff out.ttf");
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<uint8_t> w((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    constexpr size_t header = 44, entry = 20;
    // The size test comes first because Get32 would otherwise read past the end of a short file.
    if (w.size() < header || Get32(w, 0) != 0x774F4646) return Fail(std::string(argv[1]) + ": not a WOFF file");
    const uint32_t flavor = Get32(w, 4);
    const uint16_t n = Get16(w, 12);
    if (n == 0 || w.size() < header + entry * n) return Fail(std::string(argv[1]) + ": cut table directory");

    struct Table {
        uint32_t tag, checksum;
        std::vector<uint8_t> data;
    };
    std::vector<Table> tables;
    for (uint16_t i = 0; i < n; ++i) {
        const size_t e = header + entry * i;
        const uint32_t tag = Get32(w, e), off = Get32(w, e + 4), comp = Get32(w, e + 8), orig = Get32(w, e + 12);
        // The sum is taken in 64 bits: in 32 bits an offset near the top of the range plus a
        // length could wrap to a small number and pass.
        if (uint64_t{off} + comp > w.size() || comp > orig) return Fail(std::string(argv[1]) + ": bad table entry");
        Table t{tag, Get32(w, e + 16), std::vector<uint8_t>(orig)};
        // Equal lengths mean that the table is stored as it is, without compression.
        if (comp == orig) {
            std::copy(w.begin() + off, w.begin() + off + comp, t.data.begin());
        } else {
            // Goes in as the room available and comes back as the bytes produced; a table that
            // inflates to fewer bytes than declared is refused.
            uLongf got = orig;
            if (uncompress(t.data.data(), &got, w.data() + off, comp) != Z_OK || got != orig)
                return Fail(std::string(argv[1]) + ": table does not inflate");
        }
        tables.push_back(std::move(t));
    }

    // The sfnt: offset table, table records in the directory's (tag) order, 4-byte aligned data.
    std::vector<uint8_t> out;
    // The directory's binary search fields come from the largest power of two not above n. For 10
    // tables that is 8, giving 128, 3 and 160 - 128 = 32.
    uint16_t pow2 = 1, log2 = 0;
    while (pow2 * 2 <= n) pow2 = static_cast<uint16_t>(pow2 * 2), ++log2;
    Put32(out, flavor);
    Put16(out, n);
    Put16(out, static_cast<uint16_t>(pow2 * 16));
    Put16(out, log2);
    Put16(out, static_cast<uint16_t>(n * 16 - pow2 * 16));
    // Table data starts after the 12-byte header and 16 bytes per record, at 172 for 10 tables,
    // which is always a multiple of 4.
    uint32_t at = 12 + 16 * n;
    for (const Table& t : tables) {
        Put32(out, t.tag);
        Put32(out, t.checksum);
        Put32(out, at);
        // The record holds the unpadded length, while the next offset is rounded up: a table of 54
        // bytes moves it by 56.
        Put32(out, static_cast<uint32_t>(t.data.size()));
        at += static_cast<uint32_t>((t.data.size() + 3) & ~size_t{3});
    }
    for (const Table& t : tables) {
        out.insert(out.end(), t.data.begin(), t.data.end());
        // Must pad exactly as the offsets above assume. Rounding the whole size works because
        // every table starts aligned.
        out.resize((out.size() + 3) & ~size_t{3}, 0);
    }
    std::ofstream o(argv[2], std::ios::binary);
    o.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    if (!o) return Fail(std::string(argv[2]) + ": cannot write");
    return 0;
}
