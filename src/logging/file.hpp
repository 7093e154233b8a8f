// The main log file: one file rotated by size into numbered copies ("%s.%d", 1 newest). A file
// is never rewritten or emptied: when it cannot be rotated, lines are left out (a line says
// so, and their count comes when it can be rotated again).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "logging/handler.hpp"
#include "logging/left_out.hpp"

namespace kvirn::logging {

inline constexpr int64_t kMainLogMaxSize = 10 * 1024 * 1024;
inline constexpr int kMainLogKeep = 10;

class File final : public Writer {
public:
    // now times the retries of a rotation that failed; the system clock when empty.
    File(std::string path, int64_t maxSize, int keep, Clock now = {});
    ~File() override;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Rotates first when the open file would pass maxSize; opens the file when none is open.
    // When the rotation fails, the open file takes no more lines (the write gives an error)
    // and the rotation is tried again a second later.
    Result<size_t> Write(std::string_view bytes) override;
    // The same, never left out.
    Result<size_t> WriteWhole(std::string_view bytes) override;
    // Closes the open file; a later Write opens it again.
    Result<void> Close();

private:
    using Time = std::chrono::system_clock::time_point;
    Result<size_t> Put(std::string_view bytes, bool whole);
    Result<size_t> Append(std::string_view bytes);
    Result<void> Open();
    void Rotate(Time now);
    Result<void> Shift();
    std::string Copy(int n) const;

    std::string path_;
    int64_t maxSize_;
    int keep_;
    Clock now_;
    std::mutex mu_;
    int fd_ = -1;
    int64_t size_ = 0;
    detail::LeftOut out_;  // the lines left out while the file cannot be rotated
};

std::shared_ptr<File> NewFile(std::string path, int64_t maxSize, int keep, Clock now = {});

}  // namespace kvirn::logging
