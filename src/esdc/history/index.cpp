#include "esdc/history/index.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "esdc/history/history.hpp"
#include "lib/fsx/fsx.hpp"
#include "logging/log.hpp"

namespace kvirn::esdc::history {

namespace {

constexpr std::string_view kExt = ".json";

bool isDir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string canonical(std::string_view uid, int64_t counter) {
    return std::string(uid) + "-" + std::string(uid) + "-" + std::to_string(counter);
}

bool isUID(std::string_view uid) {
    return !uid.empty() && uid != "." && uid != ".." && uid.find('/') == std::string_view::npos;
}

// Whether the stem is the prefix (UID-UID-) and the counter as written by the program: digits
// without a leading zero.
bool isPlain(std::string_view stem, std::string_view prefix) {
    if (!stem.starts_with(prefix)) return false;
    const std::string_view digits = stem.substr(prefix.size());
    return !digits.empty() && digits.front() != '0' &&
           std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A file name of the folders: its counter, or none for anything else.
std::optional<int64_t> counterOfFile(std::string_view file) {
    if (!file.ends_with(kExt) || file.size() == kExt.size()) return std::nullopt;
    return CounterOf(file.substr(0, file.size() - kExt.size()));
}

// The entry of the counter in the folder, or out of it; a file (again) in the folder may be
// another than the one whose day was read.
void setBit(Index::UID& u, int64_t counter, int folder, bool on) {
    auto& es = u.entries;
    auto it = std::lower_bound(es.begin(), es.end(), counter,
                               [](const Index::Entry& e, int64_t c) { return e.counter < c; });
    const uint8_t bit = static_cast<uint8_t>(1u << folder);
    if (it != es.end() && it->counter == counter) {
        it->where = on ? (it->where | bit) : (it->where & ~bit);
        if (on) it->day = Index::kNoDay;
        if (it->where == 0) {
            u.names.erase(counter);
            es.erase(it);
        }
    } else if (on) {
        es.insert(it, Index::Entry{counter, Index::kNoDay, bit});
    }
}

constexpr int kLists = 3;  // of a folder whose changes are lost while it is listed

}  // namespace

Index::Index(std::string dataDir, std::shared_ptr<watch::Watcher> watcher)
    : dataDir_(std::move(dataDir)), watcher_(std::move(watcher)) {
    if (!watcher_->Available()) logging::Warn("Couldn't watch the stored invoices; each look-up lists them");
}

std::string Index::Dir(std::string_view uid, int folder) const {
    return fsx::Join({dataDir_, uid, kFolders[folder]->Path()});
}

std::string Index::Name(std::string_view uid, const UID& u, const Entry& e) const {
    if (auto it = u.names.find(e.counter); it != u.names.end()) return it->second;
    return canonical(uid, e.counter);
}

void Index::apply(UID& u, std::string_view uid, int folder, const watch::Change& change) {
    const std::string_view file = change.name;
    auto counter = counterOfFile(file);
    if (!counter) return;
    const bool present = change.kind != watch::Change::Kind::Gone;
    setBit(u, *counter, folder, present);
    std::string_view stem = file.substr(0, file.size() - kExt.size());
    if (present && stem != canonical(uid, *counter) && !u.names.contains(*counter)) u.names[*counter] = std::string(stem);
}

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
            if (errno != ENOENT) return Fail(SysError("open", dir, errno));
        } else {
            const std::string canon = canonical(uid, 0);
            const std::string_view prefix = std::string_view(canon).substr(0, canon.size() - 1);
            for (;;) {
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
        if (a.other == kPlain || b.other == kPlain) return a.other == kPlain && b.other != kPlain;
        return others[a.other] < others[b.other];
    });

    const uint8_t bit = static_cast<uint8_t>(1u << folder);
    std::vector<Entry> merged;
    merged.reserve(std::max(u.entries.size(), files.size()));
    size_t i = 0, j = 0;
    while (i < u.entries.size() || j < files.size()) {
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
        if (e.where != 0) merged.push_back(e);
        else u.names.erase(e.counter);
        if (takeOld) ++i;
        if (takeNew) ++j;
    }
    u.entries = std::move(merged);

    return {};
}

Result<void> Index::follow(std::string_view uid, UID& u, int folder) {
    FolderState& fs = u.folders[folder];
    if (!fs.watch) fs.watch = watcher_->Watch(dataDir_, Dir(uid, folder));
    if (!fs.dirty) {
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

Result<Index::UID*> Index::Sync(std::string_view uid) {
    if (!isUID(uid) || !isDir(fsx::Join({dataDir_, uid}))) {
        uids_.erase(std::string(uid));  // and its watches
        return Fail(ErrInvoiceNotFound);
    }
    auto it = uids_.find(std::string(uid));
    if (it == uids_.end()) it = uids_.emplace(std::string(uid), UID{}).first;
    UID& u = it->second;
    std::optional<Error> failed;
    for (int f = 0; f < 2; ++f)
        if (auto r = follow(uid, u, f); !r && !failed) failed = r.error();
    if (failed) return Fail(*failed);
    return &u;
}

const Index::UID* Index::Known(std::string_view uid) const {
    auto it = uids_.find(std::string(uid));
    return it == uids_.end() ? nullptr : &it->second;
}

void Index::Distrust(std::string_view uid) {
    if (auto it = uids_.find(std::string(uid)); it != uids_.end())
        for (auto& fs : it->second.folders) fs.dirty = true;
}

}  // namespace kvirn::esdc::history
