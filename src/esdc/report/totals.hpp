// The running totals of the invoice copies a daily report would count: updated as each copy
// is saved, read again from the copies (the truth) at the first report, after a failure,
// whenever the sums cannot give the report exactly, and whenever the folder of copies cannot
// be shown unchanged but for the saves told: it is watched, and before the totals are used
// the folder at its path (and each folder above it up to the data folder) must still be the
// one watched, with no events lost and none untold. They are kept on disk too, with the mark
// of the folder they stand for, and taken back at a start only while that mark still holds.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "esdc/report/names.hpp"
#include "esdc/report/sums.hpp"
#include "lib/error/error.hpp"
#include "lib/watch/watch.hpp"
#include "model/report.hpp"

namespace kvirn::esdc::report {

// The totals as kept on disk, with the mark of the folder of copies they stand for: its
// identity as the watcher takes it (device and inode of it and of each folder above it up to
// the data folder) and its change times, which every entry made, renamed or removed in it
// moves. Trusted only when written in a later tick than the folder last changed (a change
// in the same tick could leave its times as they were).
struct Kept {
    int64_t Version = 0;
    std::vector<Running::StoredSum> Sums;
    Names::Stored Copies;
    std::vector<uint64_t> Folder;  // device, inode, of each folder from the copies' up
    int64_t Modified = 0;          // the folder's times, in nanoseconds
    int64_t Changed = 0;

    static constexpr int64_t kVersion = 1;
    static const json::RecordTable& JsonTable();
};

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
                                const Names& skipped);
    // The same, with the names of the copies they count, the totals starting again from
    // nothing: what a closing counts.
    std::optional<std::pair<Running, Names>> Take(const std::string& dir, const std::optional<model::TaxGroup>& group,
                                                  const Names& skipped);

    // Before the copies of the folder are read again: the folder is watched anew, and saves
    // from here on are also kept aside.
    void BeginRead(const std::string& dir);
    // Whether the copies changed since BeginRead otherwise than by the saves told, so that the
    // reading need not be what the folder holds.
    bool Raced();
    // After: the copies read (named) and their sums become the totals, with the saves kept
    // aside that the reading missed. False when the copies changed while they were read (the
    // totals stay unknown).
    bool EndRead(Running read, Names names);
    // After a closing that read the copies and removed those counted: the saves kept aside
    // that it did not count become the totals.
    void Closed(const Names& counted);
    // The kept totals become the totals of the folder when it is watched and its mark is the
    // one they carry; written is when they were written (the file's time, in nanoseconds).
    bool Restore(const std::string& dir, const Kept& kept, int64_t written);
    // The totals to keep, when known and current, with the folder's mark.
    std::optional<Kept> Keep(const std::string& dir);
    // Unknown until the copies are read again.
    void Invalidate();
    // Unknown, and worth reading in the background: the folder could be watched when last tried.
    bool Stale();

private:
    enum class State { Unknown, Reading, Known };
    // mu_ held
    void reset();
    bool usable(const std::string& dir, const std::optional<model::TaxGroup>& group, const Names& skipped);
    // Applies the folder's changes: a copy that came or went untold makes known totals unknown,
    // and a reading raced.
    void process();

    const std::shared_ptr<watch::Watcher> watcher_;
    const std::string top_;
    std::shared_mutex saving_;  // shared by saves; a reading begins and ends with none under way
    std::mutex mu_;
    State state_ = State::Unknown;
    Running sums_;
    Names names_;
    std::vector<std::pair<std::string, model::InvoiceComplete>> aside_;  // saved while Reading
    std::unordered_map<std::string, int> told_;  // saves whose file event is still to come
    std::vector<watch::Change> during_;          // untold changes while Reading
    bool overflowed_ = false;                    // more of them than kept, or lost
    std::shared_ptr<watch::Folder> folder_;      // of the copies counted
    bool watched_ = true;                        // folder_ could be watched when last armed
};

}  // namespace kvirn::esdc::report
