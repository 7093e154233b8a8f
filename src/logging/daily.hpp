// Daily log files: one file per local day named prefix-YYYY-MM-DD.log, old ones removed by age
// and, optionally, by the total size of the set. Under a size cap the day's file is rotated:
// renamed to a numbered part (prefix-YYYY-MM-DD.log.1, .2, ... in the order written) and a new
// one started, the oldest files and parts removed to keep the cap. A file is never rewritten
// or emptied: when it cannot be rotated, or the set cannot be brought within its cap, lines
// are left out (a line says so, and their count comes when they can be written again).
// Records written whole go to prefix-kept.log as well, which no cap trims.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "logging/handler.hpp"
#include "logging/left_out.hpp"

namespace kvirn::logging {

inline constexpr int kErrorsKeepDays = 365;
inline constexpr int64_t kErrorsMaxSize = 50 * 1024 * 1024;
inline constexpr int kAPIKeepDays = 30;
inline constexpr int64_t kAPIMaxSize = 50 * 1024 * 1024;
// The parts a capped set is cut into: the day's file is rotated at MaxSize / kDailyParts.
inline constexpr int kDailyParts = 10;

class Daily final : public Writer {
public:
    // now gives the time whose local date names the file; the system clock when empty.
    Daily(std::string dir, std::string prefix, int keepDays, int64_t maxSize, Clock now);
    ~Daily() override;
    Daily(const Daily&) = delete;
    Daily& operator=(const Daily&) = delete;

    // Opens the file of the current day when none is open or the day changed, removing old
    // files after each opening, then writes. Under a size cap, a write that would take the
    // day's file past its part size first rotates it, and the oldest files and parts go until
    // the set with the write fits the cap. When the day's new file cannot be opened, the open
    // one is written on (a line says so once). A write that still does not fit its file or
    // the cap is left out and gives an error; rotation is tried again a second later.
    Result<size_t> Write(std::string_view bytes) override;
    // The same, never left out, and the record appended to the kept file as well.
    Result<size_t> WriteWhole(std::string_view bytes) override;
    // The kept file when it exists, then the existing daily files and parts of this prefix,
    // oldest first, the current day's included.
    std::vector<std::string> Files();
    Result<void> Close();

    // Total size cap of the set in bytes; 0 or less: none.
    const int64_t MaxSize;

private:
    struct Kept {
        std::string path;
        int64_t size;
    };
    using Time = std::chrono::system_clock::time_point;
    std::vector<std::string> FilesLocked() const;
    Result<size_t> Put(std::string_view bytes, bool whole);
    Result<size_t> Append(std::string_view bytes);
    bool Fits(int64_t bytes) const;
    Result<size_t> LeaveOut(bool fileFull, Time now);
    Result<void> OpenDay(Time now);
    Result<void> Reopen(Time now);
    void RemoveOld(const std::string& limit);
    void Rotate(Time now);
    void Trim(int64_t bytes);
    void Notice(const std::string& line);

    const int64_t part_;  // the size the day's file is rotated at
    const int64_t room_;  // kept free for the line saying lines are left out

    std::string dir_;
    std::string prefix_;
    int keepDays_;
    Clock now_;
    std::mutex mu_;
    int fd_ = -1;
    std::string day_;
    std::string path_;    // the day's file
    std::string fdPath_;  // where the open descriptor's file is: path_, or a part it was renamed to
    int64_t size_ = 0;    // of the open file
    int nextPart_ = 1;    // the number of the day's next part
    std::vector<Kept> older_;  // the other files of the set, oldest first
    int64_t total_ = 0;        // of the set, the open file's included
    bool complained_ = false;  // that the day's file was not opened, since it last was
    detail::LeftOut out_;      // the lines left out while the file cannot be rotated or the set trimmed
    std::string stuckPath_, removeErr_;  // the last file that could not be removed, and why
};

std::shared_ptr<Daily> NewDaily(std::string dir, std::string prefix, int keepDays, int64_t maxSize, Clock now);

// The local date of t as YYYY-MM-DD.
std::string LocalDate(std::chrono::system_clock::time_point t);

}  // namespace kvirn::logging
