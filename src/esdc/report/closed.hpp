// The folder of one card's closed daily reports: numbering, storing and loading, and the
// record of counted invoice copies that could not be removed yet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "esdc/report/names.hpp"
#include "lib/error/error.hpp"
#include "lib/json/json.hpp"
#include "model/fiscal_time.hpp"
#include "model/report.hpp"

namespace kvirn::esdc::report {

// The "closed" folder inside "report" of the UID's folder in the data directory; none for
// a UID that names no such folder.
std::optional<std::string> ClosedDir(std::string_view dataDir, std::string_view uid);

// The number of a closed report file: exactly six digits and ".json", greater than 0.
std::optional<int64_t> ClosedNumber(std::string_view fileName);
// "%06d.json".
std::string ClosedName(int64_t number);

// Copies counted by closed report Number that are still to be removed. Valid only once that
// report exists; a closing writes it before its report, so a crash between storing the
// report and removing its copies cannot count them twice.
struct Counted {
    int64_t Number = 0;
    Names::Stored Copies;

    static const json::RecordTable& JsonTable();
};

class Closed {
public:
    explicit Closed(std::string dir) : dir_(std::move(dir)) {}

    const std::string& Dir() const { return dir_; }
    // Ascending; a missing folder has none.
    Result<std::vector<int64_t>> Numbers() const;
    // The reports whose date lies in [start, end], in number order.
    Result<std::vector<model::Report>> Load(model::LocalDate start, model::LocalDate end) const;
    // Creates the folder, gives the report the next number and writes it, the file and the
    // folder flushed. counted is first recorded for that number (or an older record removed).
    Result<void> Save(model::Report& r, const Names& counted) const;

    // The copies of a valid record; none when there is none.
    Names Pending() const;
    // Records what is left to remove for the report, or drops the record when nothing is.
    Result<void> Record(int64_t number, const Names& left) const;

private:
    std::string countedPath() const;

    std::string dir_;
};

}  // namespace kvirn::esdc::report
