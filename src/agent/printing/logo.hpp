// The stored logo, decoded once for each width it prints at and shared, immutable, by every
// job that prints it. The file is known by its identity (device, inode, size and change
// times): a logo stored anew, always by replacing the file, is decoded anew, and a removed one
// drops what was kept.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "lib/error/error.hpp"
#include "lib/imaging/imaging.hpp"

namespace kvirn::agent::printing {

class LogoCache {
public:
    using Decoder = std::function<Result<imaging::NRGBA>(std::span<const uint8_t>)>;

    // Widths kept of one file, and the bytes they may hold beyond the latest one.
    static constexpr size_t maxWidths = 4;
    static constexpr size_t maxBytes = size_t{64} << 20;

    // decode: DecodeLogo when empty.
    explicit LogoCache(Decoder decode = {});

    // The logo in the file at path at its own size, with at most width pixels across; empty when
    // there is no file, and when it does not decode (a WARN once per file).
    imaging::Picture Get(const std::string& path, int width) const;

private:
    struct identity {
        std::string path;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = -1;
        int64_t mtime = 0, ctime = 0;  // nanoseconds
        bool operator==(const identity&) const = default;
    };
    struct scaled {
        int width;
        imaging::Picture picture;
    };

    // The picture kept for width, moved to the front; empty when none.
    imaging::Picture find(int width) const;
    void keep(int width, imaging::Picture p) const;

    Decoder decode_;
    mutable std::mutex decoding_;  // one decode at a time: a large logo's pixels are held once
    mutable std::mutex mu_;        // guards the fields below
    mutable identity file_;
    mutable bool bad_ = false;            // the file does not decode
    mutable std::vector<scaled> kept_;  // most recently used first
};

}  // namespace kvirn::agent::printing
