// The running totals of the invoice copies a daily report would count: updated as each copy
// is saved, read again from the copies (the truth) at the first report, after a failure,
// whenever the sums cannot give the report exactly, and whenever the folder of copies cannot
// be shown unchanged but for the saves told: it is watched, and before the totals are used
// the folder at its path (and each folder above it up to the data folder) must still be the
// one watched, with no events lost and none untold.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "esdc/report/sums.hpp"
#include "lib/error/error.hpp"
#include "lib/watch/watch.hpp"
#include "model/report.hpp"

namespace kvirn::esdc::report {

class Totals {
public:
    // The folders of copies lie under top (the data folder).
    Totals(std::shared_ptr<watch::Watcher> watcher, std::string top);
    Totals(const Totals&) = delete;
    Totals& operator=(const Totals&) = delete;

    // Writes a copy under the file name with write, and counts it; its file's event is
    // expected from before the write on.
    Result<void> Save(const std::string& name, const model::InvoiceComplete& copy,
                      const std::function<Result<void>()>& write);
    // The sums, when they are known and current, exact under the group and count none of the
    // skipped copies.
    std::optional<Running> Sums(const std::string& dir, const std::optional<model::TaxGroup>& group,
                                const std::vector<std::string>& skipped);
    // The same, with the names of the copies they count, the totals starting again from
    // nothing: what a closing counts.
    std::optional<std::pair<Running, std::vector<std::string>>> Take(const std::string& dir,
                                                                     const std::optional<model::TaxGroup>& group,
                                                                     const std::vector<std::string>& skipped);

    // Before the copies of the folder are read again: the folder is watched anew, and saves
    // from here on are also kept aside.
    void BeginRead(const std::string& dir);
    // Whether the copies changed since BeginRead otherwise than by the saves told, so that the
    // reading need not be what the folder holds.
    bool Raced();
    // After: the copies read (named) and their sums become the totals, with the saves kept
    // aside that the reading missed. False when the copies changed while they were read (the
    // totals stay unknown).
    bool EndRead(Running read, const std::vector<std::string>& names);
    // After a closing that read the copies and removed those counted: the saves kept aside
    // that it did not count become the totals.
    void Closed(const std::vector<std::string>& counted);
    // Unknown until the copies are read again.
    void Invalidate();
    // Unknown, and worth reading in the background: the folder could be watched when last tried.
    bool Stale();

private:
    enum class State { Unknown, Reading, Known };
    // mu_ held
    void reset();
    bool usable(const std::string& dir, const std::optional<model::TaxGroup>& group,
                const std::vector<std::string>& skipped);
    // Applies the folder's changes: a copy that came or went untold makes known totals unknown,
    // and a reading raced.
    void process();

    const std::shared_ptr<watch::Watcher> watcher_;
    const std::string top_;
    std::shared_mutex saving_;  // shared by saves; a reading begins and ends with none under way
    std::mutex mu_;
    State state_ = State::Unknown;
    Running sums_;
    std::unordered_set<std::string> names_;
    std::vector<std::pair<std::string, model::InvoiceComplete>> aside_;  // saved while Reading
    std::unordered_map<std::string, int> told_;  // saves whose file event is still to come
    std::vector<watch::Change> during_;          // untold changes while Reading
    bool overflowed_ = false;                    // more of them than kept, or lost
    std::shared_ptr<watch::Folder> folder_;      // of the copies counted
    bool watched_ = true;                        // folder_ could be watched when last armed
};

}  // namespace kvirn::esdc::report
