// The rig's CUPS capture queue: the jobs it received, their PWG raster pages, and what the
// pages of a receipt show joined.
#pragma once

#include <cups/raster.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/imaging/imaging.hpp"

namespace kvirn::agent::printer::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The jobs that land in the rig's capture folder from now on, in order.
class Arrivals {
public:
    explicit Arrivals(fs::path out) : out_(std::move(out)) {
        for (const auto& e : fs::directory_iterator(out_)) seen_.insert(e.path().filename().string());
    }
    // The next finished job's bytes.
    std::vector<uint8_t> Next(std::chrono::seconds within = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& e : fs::directory_iterator(out_)) {
                const std::string n = e.path().filename().string();
                if (n.ends_with(".part") || seen_.count(n)) continue;
                seen_.insert(n);
                std::ifstream in(e.path(), std::ios::binary);
                return {std::istreambuf_iterator<char>(in), {}};
            }
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << "no job arrived";
        return {};
    }

private:
    fs::path out_;
    std::set<std::string> seen_;
};

// The rig's capture folder ($KVIRN_CUPS_OUT), or none with the test skipped (failed where the
// rig is required).
inline std::optional<fs::path> CaptureFolder() {
    const char* out = std::getenv("KVIRN_CUPS_OUT");
    if (out) return fs::path(out);
    const char* req = std::getenv("KVIRN_RIG_REQUIRED");
    if (req && std::string(req) == "1") ADD_FAILURE() << "rig: no cupsd";
    return std::nullopt;
}

// The rig's cupsd with the queue Kasa, whose jobs land in $KVIRN_CUPS_OUT/kasa.<id>.
class Cups : public ::testing::Test {
protected:
    void SetUp() override {
        auto out = CaptureFolder();
        if (!out) GTEST_SKIP() << "needs the rig's cupsd (tests/rig/run)";
        out_ = *out;
        arrivals_.emplace(out_);
    }
    // The next finished job's bytes.
    std::vector<uint8_t> NextJob() { return arrivals_->Next(); }
    fs::path out_;
    std::optional<Arrivals> arrivals_;
};

struct Page {
    cups_page_header2_t h;
    std::vector<uint8_t> pix;
};

inline std::vector<Page> ReadRaster(const std::vector<uint8_t>& bytes, const fs::path& tmp) {
    std::ofstream(tmp, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::vector<Page> pages;
    const int fd = open(tmp.c_str(), O_RDONLY);
    cups_raster_t* r = cupsRasterOpen(fd, CUPS_RASTER_READ);
    Page p;
    while (r && cupsRasterReadHeader2(r, &p.h)) {
        p.pix.resize(static_cast<size_t>(p.h.cupsBytesPerLine) * p.h.cupsHeight);
        cupsRasterReadPixels(r, p.pix.data(), static_cast<unsigned>(p.pix.size()));
        pages.push_back(p);
    }
    if (r) cupsRasterClose(r);
    close(fd);
    fs::remove(tmp);
    return pages;
}

// A receipt job's pages joined into one grey image, and the rows where pages after the first
// start.
struct Joined {
    imaging::Gray img;
    std::vector<int> breaks;
};
inline Joined JoinPages(const std::vector<Page>& pages) {
    Joined j;
    if (pages.empty()) return j;
    const int w = static_cast<int>(pages[0].h.cupsWidth);
    int h = 0;
    for (const Page& p : pages) {
        EXPECT_EQ(static_cast<int>(p.h.cupsWidth), w);
        if (h > 0) j.breaks.push_back(h);
        h += static_cast<int>(p.h.cupsHeight);
    }
    j.img = imaging::Gray::New(w, h);
    size_t at = 0;
    for (const Page& p : pages) {
        std::copy(p.pix.begin(), p.pix.end(), j.img.pix.begin() + static_cast<ptrdiff_t>(at));
        at += p.pix.size();
    }
    return j;
}

// Rows [from, to) of a grey image.
inline imaging::Gray Crop(const imaging::Gray& g, int from, int to) {
    from = std::clamp(from, 0, g.height), to = std::clamp(to, from, g.height);
    imaging::Gray c = imaging::Gray::New(g.width, to - from);
    std::copy_n(g.pix.begin() + static_cast<ptrdiff_t>(from) * g.width, c.pix.size(), c.pix.begin());
    return c;
}

// Whether the image may be cut above row r: no ink in row r - 1 touches ink in row r.
inline bool CleanCut(const imaging::Gray& g, int r) {
    auto ink = [&](int x, int y) { return x >= 0 && x < g.width && g.At(x, y) < 255; };
    for (int x = 0; x < g.width; ++x)
        if (ink(x, r - 1) && (ink(x - 1, r) || ink(x, r) || ink(x + 1, r))) return false;
    return true;
}

// The first and last rows with a dark run as long as a QR code's finder pattern at receipt
// sizes (text has no such runs); -1 when none.
inline std::pair<int, int> QRRows(const imaging::Gray& g, int run = 50) {
    int first = -1, last = -1;
    for (int y = 0; y < g.height; ++y) {
        int n = 0;
        for (int x = 0; x < g.width && n < run; ++x) n = g.At(x, y) < 128 ? n + 1 : 0;
        if (n >= run) {
            if (first < 0) first = y;
            last = y;
        }
    }
    return {first, last};
}

}  // namespace kvirn::agent::printer::testing
