// Daily log files: one file per local day named prefix-YYYY-MM-DD.log, old ones removed
// by age and, optionally, by the total size of the set.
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

class Daily final : public Writer {
public:
    // now gives the time whose local date names the file; the system clock when empty.
    Daily(std::string dir, std::string prefix, int keepDays, int64_t maxSize, Clock now);
    ~Daily() override;
    Daily(const Daily&) = delete;
    Daily& operator=(const Daily&) = delete;

    // Opens the file of the current day when none is open or the day changed, removing old
    // files after each opening, then writes.
    Result<size_t> Write(std::string_view bytes) override;
    // The existing files of this prefix, oldest first, the current day's included.
    std::vector<std::string> Files();
    Result<void> Close();

    // Total size cap of the set in bytes; 0 or less: none.
    const int64_t MaxSize;

private:
    std::vector<std::string> FilesLocked() const;
    void RemoveOld(const std::string& today, const std::string& current);

    std::string dir_;
    std::string prefix_;
    int keepDays_;
    Clock now_;
    std::mutex mu_;
    int fd_ = -1;
    std::string day_;
    std::string path_;  // of the open file
};

std::shared_ptr<Daily> NewDaily(std::string dir, std::string prefix, int keepDays, int64_t maxSize, Clock now);

// The local date of t as YYYY-MM-DD.
std::string LocalDate(std::chrono::system_clock::time_point t);

}  // namespace kvirn::logging
