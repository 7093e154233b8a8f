// The rig's CUPS capture queue: the jobs it received and their PWG raster pages.
#pragma once

#include <cups/raster.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kvirn::agent::printer::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The rig's cupsd with the queue Kasa, whose jobs land in $KVIRN_CUPS_OUT/kasa.<id>.
class Cups : public ::testing::Test {
protected:
    void SetUp() override {
        const char* out = std::getenv("KVIRN_CUPS_OUT");
        if (!out) {
            const char* req = std::getenv("KVIRN_RIG_REQUIRED");
            if (req && std::string(req) == "1") FAIL() << "rig: no cupsd";
            GTEST_SKIP() << "needs the rig's cupsd (tests/rig/run)";
        }
        out_ = out;
        for (const auto& e : fs::directory_iterator(out_)) seen_.insert(e.path().filename().string());
    }
    // The next finished job's bytes.
    std::vector<uint8_t> NextJob() {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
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
    fs::path out_;
    std::set<std::string> seen_;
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

}  // namespace kvirn::agent::printer::testing
