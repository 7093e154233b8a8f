/*
 * Tracks which invoice counters of a UID have a JSON file in which of two folders, so that a
 * look-up need not list them again. Sync() is the way in: its first call restores what Keep()
 * wrote, and follow() then brings each folder up to date, from the watch's changes where it can
 * and from a full scan() otherwise. Both routes end in one vector of entries sorted by counter,
 * with one bit per folder; the binary searches and the merge depend on that order. A folder's
 * dirty flag means its changes no longer suffice, which forces a listing and keeps the UID out of
 * the kept file.
 */
#include "esdc/history/index.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>

#include "esdc/history/history.hpp"
#include "lib/json/json.hpp"
#include "lib/fsx/fsx.hpp"
#include "logging/log.hpp"

namespace kvirn::esdc::history {

namespace {

constexpr std::string_view kExt = ".json";

// Follows symbolic links, as stat() does; a path that is missing or can't be read counts as no
// directory.
bool isDir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The file name without its extension: UID "abc" and counter 7 give "abc-abc-7".
std::string canonical(std::string_view uid, int64_t counter) {
    return std::string(uid) + "-" + std::string(uid) + "-" + std::to_string(counter);
}

// The UID becomes one component of a path, so whatever would lead to another directory is refused:
// an empty string, the dot names and anything with a slash.
bool isUID(std::string_view uid) {
    return !uid.empty() && uid != "." && uid != ".." && uid.find('/') == std::string_view::npos;
}

// Whether the stem is the prefix (UID-UID-) and the counter as written by the program: digits
// without a leading zero.
bool isPlain(std::string_view stem, std::string_view prefix) {
    // With the prefix "abc-abc-", the stem "abc-abc-12" is plain, while "abc-abc-012" and
    // "abc-abc-" are not.
    if (!stem.starts_with(prefix)) return false;
    const std::string_view digits = stem.substr(prefix.size());
    return !digits.empty() && digits.front() != '0' &&
           std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A file name of the folders: its counter, or none for anything else.
std::optional<int64_t> counterOfFile(std::string_view file) {
    // A file called just ".json" has no stem and is refused before the counter is parsed.
    if (!file.ends_with(kExt) || file.size() == kExt.size()) return std::nullopt;
    return CounterOf(file.substr(0, file.size() - kExt.size()));
}

// The entry of the counter in the folder, or out of it; a file (again) in the folder may be
// another than the one whose day was read.
void setBit(Index::UID& u, int64_t counter, int folder, bool on) {
    auto& es = u.entries;
    auto it = std::lower_bound(es.begin(), es.end(), counter,
                               [](const Index::Entry& e, int64_t c) { return e.counter < c; });
    // Folder 0 is bit 1 and folder 1 is bit 2, so a counter present in both has where == 3.
    const uint8_t bit = static_cast<uint8_t>(1u << folder);
    if (it != es.end() && it->counter == counter) {
        it->where = on ? (it->where | bit) : (it->where & ~bit);
        if (on) it->day = Index::kNoDay;
        // An entry lives only while some folder has its file. Its name goes with it, or a later
        // file with the same counter would inherit the old name.
        if (it->where == 0) {
            u.names.erase(counter);
            es.erase(it);
        }
    } else if (on) {
        es.insert(it, Index::Entry{counter, Index::kNoDay, bit});
    }
}

constexpr int kLists = 3;  // of a folder whose changes are lost while it is listed

// The index kept at a stop, in the data folder.
constexpr std::string_view kKeptName = "invoice-index.json";
// restore() ignores a file with any other number, so a change to the layout or meaning of the kept
// records needs a new one here.
constexpr int64_t kKeptVersion = 1;
constexpr int64_t kKeptMost = 10'000'000;  // entries taken back of one UID; beyond, it is listed

// A folder as it was kept: its identity as the watch takes it and its change times, which
// every entry made, renamed or removed in it moves.
struct KeptFolder {
    // Compared with the identity of the folder watched after a restart, so a different folder at
    // the same path isn't taken for this one.
    std::vector<uint64_t> Node;
    int64_t Modified = 0, Changed = 0;  // nanoseconds
    static const json::RecordTable& JsonTable() {
        using R = KeptFolder;
        static const json::FieldDesc f[] = {
            json::Field<R, &R::Node>("node"),
            json::Field<R, &R::Modified>("modified"),
            json::Field<R, &R::Changed>("changed"),
        };
        static const json::RecordTable t{"history.KeptFolder", f};
        return t;
    }
};
struct KeptName {
    int64_t Counter = 0;
    std::string Name;
    static const json::RecordTable& JsonTable() {
        using R = KeptName;
        static const json::FieldDesc f[] = {json::Field<R, &R::Counter>("counter"), json::Field<R, &R::Name>("name")};
        static const json::RecordTable t{"history.KeptName", f};
        return t;
    }
};
// One UID's entries as runs of counters in a row with one place and one day: first, last,
// the folders' bits, the day.
struct KeptUID {
    std::string UID;
    // In folder order, the position being the folder's number; restore() skips a UID that doesn't
    // have exactly two.
    std::vector<KeptFolder> Folders;
    std::vector<int64_t> Runs;
    // Just the counters whose file name isn't the canonical one; Name() builds the others.
    std::vector<KeptName> Names;
    static const json::RecordTable& JsonTable() {
        using R = KeptUID;
        static const json::FieldDesc f[] = {
            json::Field<R, &R::UID>("uid"),
            json::Field<R, &R::Folders>("folders"),
            json::Field<R, &R::Runs>("runs"),
            json::Field<R, &R::Names>("names"),
        };
        static const json::RecordTable t{"history.KeptUID", f};
        return t;
    }
};
struct Kept {
    int64_t Version = 0;
    std::vector<KeptUID> UIDs;
    static const json::RecordTable& JsonTable() {
        using R = Kept;
        static const json::FieldDesc f[] = {json::Field<R, &R::Version>("version"), json::Field<R, &R::UIDs>("uids")};
        static const json::RecordTable t{"history.Kept", f};
        return t;
    }
};

// Counters 5, 6, 7 and 9, all with where 1 and day 100, become {5, 7, 1, 100, 9, 9, 1, 100}. The
// input must be sorted by counter for the runs to come out in order.
std::vector<int64_t> runsOf(const std::vector<Index::Entry>& entries) {
    std::vector<int64_t> out;
    for (const auto& e : entries) {
        const size_t n = out.size();
        // The last run is the final four numbers, so n - 3 is its last counter, n - 2 its place
        // and n - 1 its day; a match only moves the last counter on.
        if (n > 0 && out[n - 3] == e.counter - 1 && out[n - 2] == e.where && out[n - 1] == e.day) {
            out[n - 3] = e.counter;
            continue;
        }
        out.insert(out.end(), {e.counter, e.counter, e.where, e.day});
    }
    return out;
}

// The entries of the runs, when they are runs of an index: in order, with a place, within
// kKeptMost.
std::optional<std::vector<Index::Entry>> entriesOf(const std::vector<int64_t>& runs) {
    if (runs.size() % 4 != 0) return std::nullopt;
    int64_t total = 0;
    for (size_t i = 0; i < runs.size(); i += 4) {
        // Bounds the sum before anything is reserved. A single run 1 to 10,000,000 has a
        // difference of 9,999,999 and passes; one counter more is refused. Subtracting from
        // kKeptMost keeps the comparison clear of overflow.
        if (runs[i] < 1 || runs[i + 1] < runs[i] || runs[i + 1] - runs[i] >= kKeptMost - total) return std::nullopt;
        total += runs[i + 1] - runs[i] + 1;
    }
    std::vector<Index::Entry> out;
    out.reserve(static_cast<size_t>(total));
    int64_t after = 0;
    for (size_t i = 0; i < runs.size(); i += 4) {
        const int64_t first = runs[i], last = runs[i + 1], where = runs[i + 2], day = runs[i + 3];
        // Each run must start after the end of the one before, which gives sorted entries without
        // duplicates. A place of 1 to 3 means at least one of the two folder bits, and the day
        // must fit the int32_t it is cast to.
        if (first <= after || where < 1 || where > 3 || day < Index::kNoDay || day > std::numeric_limits<int32_t>::max())
            return std::nullopt;
        for (int64_t c = first; c <= last; ++c)
            out.push_back(Index::Entry{c, static_cast<int32_t>(day), static_cast<uint8_t>(where)});
        after = last;
    }
    return out;
}

}  // namespace

Index::Index(std::string dataDir, std::shared_ptr<watch::Watcher> watcher)
    : dataDir_(std::move(dataDir)), watcher_(std::move(watcher)) {
    // Only logged: without a watch, follow() falls back to listing. The member is used here
    // because the parameter has already been moved from.
    if (!watcher_->Available()) logging::Warn("Couldn't watch the stored invoices; each look-up lists them");
}

// The folder is an index into kFolders and isn't checked; callers here pass 0 or 1.
std::string Index::Dir(std::string_view uid, int folder) const {
    return fsx::Join({dataDir_, uid, kFolders[folder]->Path()});
}

// The name without ".json". u.names holds just the exceptions, so a miss means the canonical name.
std::string Index::Name(std::string_view uid, const UID& u, const Entry& e) const {
    if (auto it = u.names.find(e.counter); it != u.names.end()) return it->second;
    return canonical(uid, e.counter);
}

void Index::apply(UID& u, std::string_view uid, int folder, const watch::Change& change) {
    const std::string_view file = change.name;
    auto counter = counterOfFile(file);
    if (!counter) return;
    const bool present = change.kind != watch::Change::Kind::Gone;
    // Must come before the name is recorded: when a file is gone from its last folder, this also
    // drops the stored name, and for a present file it makes the entry that the name belongs to.
    setBit(u, *counter, folder, present);
    std::string_view stem = file.substr(0, file.size() - kExt.size());
    if (present && stem != canonical(uid, *counter) && !u.names.contains(*counter)) u.names[*counter] = std::string(stem);
}

// Lists the folder, then merges the result into the entries by counter. The UID's state is changed
// only after the whole directory has been read, so a listing that fails leaves the entries as they
// were.
Result<void> Index::scan(std::string_view uid, UID& u, int folder) {
    const std::string dir = Dir(uid, folder);
    // A file's counter and, when its name is not UID-UID-counter, the name's place in others.
    constexpr uint32_t kPlain = std::numeric_limits<uint32_t>::max();
    struct found {
        int64_t counter;
        uint32_t other;
    };
    std::vector<found> files;
    std::vector<std::string> others;
    {
        std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
        if (!d) {
            // A folder that doesn't exist counts as empty: the merge then clears its bit from all
            // entries.
            if (errno != ENOENT) return Fail(SysError("open", dir, errno));
        } else {
            const std::string canon = canonical(uid, 0);
            // Cuts the "0" off "UID-UID-0", leaving the prefix that every plain name starts with.
            const std::string_view prefix = std::string_view(canon).substr(0, canon.size() - 1);
            for (;;) {
                // readdir() returns null both at the end and on an error, and leaves errno alone
                // at the end; only a reset before each call tells the two apart.
                errno = 0;
                dirent* e = ::readdir(d.get());
                if (!e) {
                    if (errno != 0) return Fail(SysError("readdir", dir, errno));
                    break;
                }
                std::string_view n = e->d_name;
                auto counter = counterOfFile(n);
                if (!counter) continue;
                bool sub = e->d_type == DT_DIR;
                // Some file systems don't report a type, and a link says nothing about its target,
                // so these two cases cost a stat().
                if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
                    sub = isDir(fsx::Join({dir, n}));
                }
                if (sub) continue;
                std::string_view stem = n.substr(0, n.size() - kExt.size());
                if (isPlain(stem, prefix)) {
                    files.push_back({*counter, kPlain});
                } else {
                    files.push_back({*counter, static_cast<uint32_t>(others.size())});
                    others.emplace_back(stem);
                }
            }
        }
    }
    // The first name of a counter wins, the plain one before others.
    std::sort(files.begin(), files.end(), [&](const found& a, const found& b) {
        if (a.counter != b.counter) return a.counter < b.counter;
        // The second half of the result makes two plain names compare as equal, which the strict
        // ordering of std::sort needs.
        if (a.other == kPlain || b.other == kPlain) return a.other == kPlain && b.other != kPlain;
        return others[a.other] < others[b.other];
    });

    const uint8_t bit = static_cast<uint8_t>(1u << folder);
    std::vector<Entry> merged;
    merged.reserve(std::max(u.entries.size(), files.size()));
    size_t i = 0, j = 0;
    // Walks two sorted lists at once. With old counters 1 and 3 and files 2 and 3, counter 1 is
    // only old and loses this folder's bit, 2 is only new and gets an entry, and 3 is in both and
    // has its bit set.
    while (i < u.entries.size() || j < files.size()) {
        // Further files with a counter already merged are skipped, so the entry keeps the name
        // that sorted first.
        if (j < files.size() && j > 0 && files[j].counter == files[j - 1].counter) {
            ++j;
            continue;
        }
        const bool takeOld = j == files.size() || (i < u.entries.size() && u.entries[i].counter <= files[j].counter);
        const bool takeNew = i == u.entries.size() || (j < files.size() && files[j].counter <= u.entries[i].counter);
        Entry e = takeOld ? u.entries[i] : Entry{files[j].counter, kNoDay, 0};
        e.where = takeNew ? (e.where | bit) : (e.where & ~bit);
        if (takeNew) {
            // A name of the first folder stays; otherwise this folder's own.
            const bool keep = folder > 0 && (e.where & 1u) && u.names.contains(e.counter);
            if (!keep) {
                if (files[j].other == kPlain) u.names.erase(e.counter);
                else u.names[e.counter] = std::move(others[files[j].other]);
            }
        }
        // No folder has the file any more, so the entry isn't carried over, and its name is
        // dropped with it.
        if (e.where != 0) merged.push_back(e);
        else u.names.erase(e.counter);
        if (takeOld) ++i;
        if (takeNew) ++j;
    }
    u.entries = std::move(merged);

    return {};
}

// Brings one folder up to date. An error leaves it dirty, so the next call lists it again.
Result<void> Index::follow(std::string_view uid, UID& u, int folder) {
    FolderState& fs = u.folders[folder];
    if (!fs.watch) fs.watch = watcher_->Watch(dataDir_, Dir(uid, folder));
    if (!fs.dirty) {
        // An empty list of changes still means up to date; only a missing value leads on to a
        // listing.
        if (auto changes = fs.watch->Changes()) {
            for (const auto& c : *changes) apply(u, uid, folder, c);
            return {};
        }
    }
    for (int lists = 1;; ++lists) {
        // Watched before it is listed, so nothing changed meanwhile is missed.
        const bool watched = fs.watch->Arm();
        if (auto r = scan(uid, u, folder); !r) {
            fs.dirty = true;
            return r;
        }
        // A change made during the listing may already be in it. Applying it again is no problem,
        // since setBit() sets the folder's bit to a state and doesn't count.
        auto changes = watched ? fs.watch->Changes() : std::nullopt;
        fs.dirty = !changes;
        if (changes) {
            for (const auto& c : *changes) apply(u, uid, folder, c);
            return {};
        }
        // Not watched: listed again at the next look-up; replaced or lost while listed: now.
        if (!watched || lists == kLists) return {};
    }
}

void Index::restore() {
    // Set before anything can fail, so a missing or unusable file is tried once and not at each
    // Sync().
    restored_ = true;
    const std::string path = fsx::Join({dataDir_, kKeptName});
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    Kept kept;
    if (auto r = store::ReadJSON(path, kept); !r || kept.Version != kKeptVersion) {
        logging::Debug("The kept invoice index is not taken", {{"err", r ? Error::New("another version") : r.error()}});
        return;
    }
    const int64_t written = fsx::Nanos(st.st_mtim);
    for (auto& k : kept.UIDs) {
        // The file's content is checked like any input: the UID goes into a path, and a UID that
        // appears twice is taken once.
        if (!isUID(k.UID) || k.Folders.size() != 2 || uids_.contains(k.UID)) continue;
        UID u;
        bool same = true;
        for (int f = 0; f < 2 && same; ++f) {
            FolderState& fs = u.folders[f];
            fs.watch = watcher_->Watch(dataDir_, Dir(k.UID, f));
            // Watched first: a change from here on is an event, one before moved the times.
            struct stat ds {};
            const KeptFolder& was = k.Folders[static_cast<size_t>(f)];
            // Both folders must pass, or the UID is dropped with its new watches and Sync() starts
            // it afresh with a listing.
            same = fs.watch->Arm() && ::stat(Dir(k.UID, f).c_str(), &ds) == 0 && fs.watch->TakenFlat() == was.Node &&
                   fsx::TimesStand(was.Modified, was.Changed, ds, written);
        }
        auto entries = same ? entriesOf(k.Runs) : std::nullopt;
        if (!entries) continue;
        u.entries = std::move(*entries);
        for (auto& n : k.Names) {
            auto it = std::lower_bound(u.entries.begin(), u.entries.end(), n.Counter,
                                       [](const Entry& e, int64_t c) { return e.counter < c; });
            // A name without an entry would never be removed along with one, so it is left out.
            // The search relies on entriesOf() returning sorted entries.
            if (it != u.entries.end() && it->counter == n.Counter) u.names[n.Counter] = std::move(n.Name);
        }
        // The watches are armed and the entries match the folders, so follow() may go straight to
        // the changes without listing.
        for (auto& fs : u.folders) fs.dirty = false;
        uids_.emplace(k.UID, std::move(u));
    }
}

void Index::Keep() {
    Kept kept;
    kept.Version = kKeptVersion;
    for (auto& [uid, u] : uids_) {
        KeptUID k;
        k.UID = uid;
        for (int f = 0; f < 2; ++f) {
            FolderState& fs = u.folders[f];
            // The times first: a change after them moves them past, one before is an event
            // applied here.
            struct stat ds {};
            // Leaving the loop early leaves fewer than two folders, and the UID is then not kept.
            // That happens for a dirty folder, one never watched and one that doesn't exist.
            if (fs.dirty || !fs.watch || ::stat(Dir(uid, f).c_str(), &ds) != 0) break;
            auto changes = fs.watch->Changes();
            if (!changes) break;
            for (const auto& c : *changes) apply(u, uid, f, c);
            k.Folders.push_back(KeptFolder{fs.watch->TakenFlat(), fsx::Nanos(ds.st_mtim), fsx::Nanos(ds.st_ctim)});
        }
        if (k.Folders.size() != 2) continue;
        k.Runs = runsOf(u.entries);
        for (const auto& [counter, name] : u.names) k.Names.push_back(KeptName{counter, name});
        kept.UIDs.push_back(std::move(k));
    }
    const std::string path = fsx::Join({dataDir_, kKeptName});
    // Removes what an earlier stop may have left, so the next restore() finds no file.
    if (kept.UIDs.empty()) {
        (void)store::RemoveFile(path);
        return;
    }
    if (auto w = store::WriteJSON(path, kept); !w) logging::Debug("Couldn't keep the invoice index", {{"err", w.error()}});
}

Result<Index::UID*> Index::Sync(std::string_view uid) {
    if (!restored_) restore();
    if (!isUID(uid) || !isDir(fsx::Join({dataDir_, uid}))) {
        // Pointers handed out earlier for this UID by Sync() or Known() end here.
        uids_.erase(std::string(uid));  // and its watches
        return Fail(ErrInvoiceNotFound);
    }
    auto it = uids_.find(std::string(uid));
    if (it == uids_.end()) it = uids_.emplace(std::string(uid), UID{}).first;
    UID& u = it->second;
    std::optional<Error> failed;
    // The second folder is followed even when the first fails, and the first error is the one
    // returned.
    for (int f = 0; f < 2; ++f)
        if (auto r = follow(uid, u, f); !r && !failed) failed = r.error();
    if (failed) return Fail(*failed);
    return &u;
}

// Looks only at what is in memory: nothing is restored or brought up to date, and a UID not yet
// synced or restored gives null.
const Index::UID* Index::Known(std::string_view uid) const {
    auto it = uids_.find(std::string(uid));
    return it == uids_.end() ? nullptr : &it->second;
}

// Leaves the entries in place and makes the next Sync() list both folders; until then Keep()
// doesn't write this UID.
void Index::Distrust(std::string_view uid) {
    if (auto it = uids_.find(std::string(uid)); it != uids_.end())
        for (auto& fs : it->second.folders) fs.dirty = true;
}

}  // namespace kvirn::esdc::history
