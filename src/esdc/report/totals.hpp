// The running totals of the invoice copies a daily report would count: updated as each copy
// is saved, read again from the copies (the truth) at the first report, after a failure,
// whenever the sums cannot give the report exactly, and when the folder of copies changed
// otherwise than by the saves told (it is watched with inotify).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "esdc/report/sums.hpp"
#include "model/report.hpp"

namespace kvirn::esdc::report {

class Totals {
public:
    Totals();
    ~Totals();
    Totals(const Totals&) = delete;
    Totals& operator=(const Totals&) = delete;

    // A copy saved under the file name.
    void Add(const std::string& name, const model::InvoiceComplete& copy);
    // The sums, when they are known, exact under the group and count none of the skipped
    // copies.
    std::optional<Running> Sums(const std::string& dir, const std::optional<model::TaxGroup>& group,
                                const std::vector<std::string>& skipped);
    // The same, with the names of the copies they count, the totals starting again from
    // nothing: what a closing counts.
    std::optional<std::pair<Running, std::vector<std::string>>> Take(const std::string& dir,
                                                                     const std::optional<model::TaxGroup>& group,
                                                                     const std::vector<std::string>& skipped);

    // Before the copies of the folder are read again: saves from here on are also kept aside.
    void BeginRead(const std::string& dir);
    // After: the copies read (named) and their sums become the totals, with the saves kept
    // aside that the reading missed; closed, only those saves.
    void EndRead(Running read, const std::vector<std::string>& names, bool closed);
    // Unknown until the copies are read again.
    void Invalidate();
    // Neither known nor being read.
    bool Unknown();

private:
    enum class State { Unknown, Reading, Known };
    // mu_ held
    void reset();
    bool usable(const std::string& dir, const std::optional<model::TaxGroup>& group,
                const std::vector<std::string>& skipped);
    // Applies the folder's events: a copy that came or went untold makes the totals unknown.
    void drain();

    std::mutex mu_;
    State state_ = State::Unknown;
    Running sums_;
    std::unordered_set<std::string> names_;
    std::vector<std::pair<std::string, model::InvoiceComplete>> aside_;  // saved while Reading
    std::unordered_map<std::string, int> told_;  // saves whose file event is still to come
    int fd_ = -1;                                // inotify
    int wd_ = -1;                                // on the folder
    std::string dir_;                            // of the copies counted
};

}  // namespace kvirn::esdc::report
