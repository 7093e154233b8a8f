// An index of the invoices stored in each UID folder: counter, the folders that hold its
// file, its signing day once read. The files stay the truth: the folders are watched, so every
// file written, moved or removed in them, by this program or any other, reaches the index
// before its next answer; a folder whose changes cannot be told (a full event queue, the
// folder or one above it moved or replaced, no watch to be had) is listed again. A stop keeps
// the index on disk with the marks of its folders, and a start takes back a card's only while
// its folders still carry them, so that a start does not list many invoices.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "esdc/store/store.hpp"
#include "lib/error/error.hpp"
#include "lib/watch/watch.hpp"

namespace kvirn::esdc::history {

class Index {
public:
    // The folders indexed, in the order their names win.
    static constexpr store::Folder kFolders[] = {store::AuditDataDir, store::ApprovedDir};
    static constexpr int32_t kNoDay = std::numeric_limits<int32_t>::min();

    struct Entry {
        int64_t counter = 0;
        int32_t day = kNoDay;  // days since 1970-01-01 of its signing, once read
        uint8_t where = 0;     // bit i: the file lies in kFolders[i]
    };
    struct FolderState {
        std::shared_ptr<watch::Folder> watch;
        bool dirty = true;  // to be listed again
    };
    struct UID {
        std::vector<Entry> entries;                       // by counter
        std::unordered_map<int64_t, std::string> names;  // file names other than UID-UID-counter
        FolderState folders[2];
    };

    Index(std::string dataDir, std::shared_ptr<watch::Watcher> watcher);
    Index(const Index&) = delete;
    Index& operator=(const Index&) = delete;

    // Everything below with mu held.
    std::mutex mu;
    // The UID's entries, first brought in line with its folders; ErrInvoiceNotFound when the
    // data directory has no such UID folder.
    Result<UID*> Sync(std::string_view uid);
    // The UID as the last Sync left it (the folders it could list, when one failed).
    const UID* Known(std::string_view uid) const;
    // Lists the UID's folders again at the next Sync.
    void Distrust(std::string_view uid);
    // Keeps on disk the entries of every UID whose folders it follows without a gap.
    void Keep();
    // The file name (without ".json") of the entry.
    std::string Name(std::string_view uid, const UID& u, const Entry& e) const;
    std::string Dir(std::string_view uid, int folder) const;

private:
    // The kept entries of every UID whose folders are still the ones they were kept from, with
    // the same change times; once, before the first Sync.
    void restore();
    void apply(UID& u, std::string_view uid, int folder, const watch::Change& change);
    // Brings the folder's entries in line with what it holds.
    Result<void> follow(std::string_view uid, UID& u, int folder);
    Result<void> scan(std::string_view uid, UID& u, int folder);

    const std::string dataDir_;
    const std::shared_ptr<watch::Watcher> watcher_;
    std::unordered_map<std::string, UID> uids_;
    bool restored_ = false;
};

}  // namespace kvirn::esdc::history
