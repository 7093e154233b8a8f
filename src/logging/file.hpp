// The main log file: one file rotated by size into numbered copies ("%s.%d", 1 newest).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "logging/handler.hpp"

namespace kvirn::logging {

inline constexpr int64_t kMainLogMaxSize = 10 * 1024 * 1024;
inline constexpr int kMainLogKeep = 10;

class File final : public Writer {
public:
    File(std::string path, int64_t maxSize, int keep);
    ~File() override;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Rotates first when the open file would pass maxSize; opens the file when none is open.
    Result<size_t> Write(std::string_view bytes) override;
    // Closes the open file; a later Write opens it again.
    Result<void> Close();

private:
    void Rotate();

    std::string path_;
    int64_t maxSize_;
    int keep_;
    std::mutex mu_;
    int fd_ = -1;
    int64_t size_ = 0;
};

std::shared_ptr<File> NewFile(std::string path, int64_t maxSize, int keep);

}  // namespace kvirn::logging
