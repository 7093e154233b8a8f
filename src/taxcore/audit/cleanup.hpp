// Clearing the packages an audit cycle covered, and the purge of audit data kept after it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "esdc/store/store.hpp"
#include "lib/error/error.hpp"
#include "model/fiscal_time.hpp"

namespace kvirn::taxcore::audit {

// Built by End Audit for one cycle.
struct Cleanup {
    std::shared_ptr<esdc::store::Store> Store;  // folders of the current card's UID root
    int64_t KeepDays = 0;                       // 0 or less: audit data is deleted, not kept
    std::function<model::Instant()> Now;

    // Deletes the audit data of `name` or moves it to "approved" stamped with Now(), then deletes
    // the package from folder (pending or unapproved). In this order a crash in between leaves
    // the package, which the next End Audit clears, rather than data without a package, which
    // would be made into a package and sent again. Failures are logged, never given.
    void Package(esdc::store::Folder folder, std::string_view name) const;

private:
    void keep(std::string_view name) const;
    void remove(esdc::store::Folder folder, std::string_view name, std::string_view message) const;
};

// Deletes the files of "approved" modified before now moved back by keepDays calendar days.
// Only a folder that cannot be listed is an error.
Result<void> Purge(const esdc::store::Store& store, int64_t keepDays, const model::Instant& now);

}  // namespace kvirn::taxcore::audit
