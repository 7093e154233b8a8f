// Daily log files: one file per local day named prefix-YYYY-MM-DD.log, old ones removed
// by age and, optionally, by the total size of the set, which the current day's file keeps
// too: the oldest files go first, then the day's oldest records.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "logging/handler.hpp"

namespace kvirn::logging {

using Clock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr int kErrorsKeepDays = 365;
inline constexpr int64_t kErrorsMaxSize = 50 * 1024 * 1024;
inline constexpr int kAPIKeepDays = 30;
inline constexpr int64_t kAPIMaxSize = 50 * 1024 * 1024;

class Daily final : public Writer {
public:
    // now gives the time whose local date names the file; the system clock when empty.
    Daily(std::string dir, std::string prefix, int keepDays, int64_t maxSize, Clock now);
    ~Daily() override;
    Daily(const Daily&) = delete;
    Daily& operator=(const Daily&) = delete;

    // Opens the file of the current day when none is open or the day changed, removing old
    // files after each opening, then writes. Under a size cap, a write that would pass it first
    // removes the oldest files and, when the current day's file alone would pass it, keeps only
    // the newest half of that file.
    Result<size_t> Write(std::string_view bytes) override;
    // The existing files of this prefix, oldest first, the current day's included.
    std::vector<std::string> Files();
    Result<void> Close();

    // Total size cap of the set in bytes; 0 or less: none.
    const int64_t MaxSize;

private:
    struct Kept {
        std::string path;
        int64_t size;
    };
    std::vector<std::string> FilesLocked() const;
    void RemoveOld(const std::string& today, const std::string& current);
    void Fit(int64_t bytes);

    std::string dir_;
    std::string prefix_;
    int keepDays_;
    Clock now_;
    std::mutex mu_;
    int fd_ = -1;
    std::string day_;
    std::string path_;  // of the open file
    int64_t size_ = 0;  // of the open file
    std::vector<Kept> older_;  // the other files of the set, oldest first
    int64_t total_ = 0;        // of the set, the open file's included
};

std::shared_ptr<Daily> NewDaily(std::string dir, std::string prefix, int keepDays, int64_t maxSize, Clock now);

// The local date of t as YYYY-MM-DD.
std::string LocalDate(std::chrono::system_clock::time_point t);

}  // namespace kvirn::logging
