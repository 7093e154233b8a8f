/*
 * Turns a folder and a name into a path under the data directory, and writes, lists, moves and
 * removes files there. The constructor makes the directory, renames old files and clears temporary
 * ones; Initialize then makes a card's tree and sets the root once the tree is whole. Path starts
 * from that root and fails while it is empty, so card operations built on it fail the same way,
 * while calls on files of the data directory itself need no card. A shared mutex guards the root
 * alone, not the files. At destruction the folders' times go into a mark, which the next start
 * reads to skip unchanged folders.
 */
#include "esdc/store/store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "lib/fsx/fsx.hpp"
#include "lib/text/text.hpp"
#include "logging/log.hpp"

namespace kvirn::esdc::store {

namespace {

const Error errNotInitialized = Error::New("store: service not initialized");

// Old file names and their present ones; level 0 in the data directory, 1 in a UID root.
struct RenameRule {
    int level;
    std::string_view from;
    std::string_view to;
};
// No rule's target is another rule's source, so their order does not matter. Level 0 runs in the
// constructor, level 1 in Initialize, once the config folder exists.
constexpr RenameRule renameRules[] = {
    {0, "Serial.json", "serial.json"},
    {1, "Subject.json", "subject.json"},
    {1, "config/Environment.json", "config/environment.json"},
    {1, "config/NTP.json", "config/ntp.json"},
    {1, "config/TaxGroups.json", "config/tax-groups.json"},
    {1, "config/VerificationURL.json", "config/verification-url.json"},
    {1, "config/AuditParams.json", "config/audit-params.json"},
};

// Looks at the entry itself, not at what a link points to, so a dangling link counts as present. A
// failure of lstat for another reason, such as missing rights, reads as absent.
bool lexists(const std::string& path, struct stat* st = nullptr) {
    struct stat tmp {};
    return ::lstat(path.c_str(), st ? st : &tmp) == 0;
}

void renameOld(const std::string& folder, int level) {
    for (const auto& r : renameRules) {
        if (r.level != level) continue;
        const std::string from = fsx::Join({folder, r.from});
        const std::string to = fsx::Join({folder, r.to});
        struct stat a {}, b {};
        if (!lexists(from, &a)) continue;
        // Two different files: keep both. One file under two spellings (a file system
        // that ignores case): the rename only fixes the case.
        if (lexists(to, &b) && (a.st_dev != b.st_dev || a.st_ino != b.st_ino)) continue;
        // rename replaces an existing target silently; the node comparison above is what keeps a
        // present file from being lost to the old one.
        if (::rename(from.c_str(), to.c_str()) != 0) {
            logging::Warn("Failed to rename a data file",
                          {{"from", from}, {"to", to}, {"err", SysError("rename", from + " " + to, errno)}});
        }
    }
}

// The folders a stop left with no temporary file in them, each with its node and change
// times: a temporary file made in one since would have moved its times.
constexpr std::string_view kStoppedName = "stopped.json";

struct Stopped {
    struct Folder {
        std::string Path;            // under the data directory
        std::vector<uint64_t> Node;  // device, inode
        int64_t Modified = 0;        // nanoseconds
        int64_t Changed = 0;
        static const json::RecordTable& JsonTable() {
            using R = Folder;
            static const json::FieldDesc f[] = {
                json::Field<R, &R::Path>("path"),
                json::Field<R, &R::Node>("node"),
                json::Field<R, &R::Modified>("modified"),
                json::Field<R, &R::Changed>("changed"),
            };
            static const json::RecordTable t{"store.StoppedFolder", f};
            return t;
        }
    };
    int64_t Version = 0;
    std::vector<Folder> Folders;
    // Raise it when the meaning of a field changes: a mark with another number is dropped, and the
    // next start looks through the card folders in full.
    static constexpr int64_t kVersion = 1;
    static const json::RecordTable& JsonTable() {
        using R = Stopped;
        static const json::FieldDesc f[] = {
            json::Field<R, &R::Version>("version"),
            json::Field<R, &R::Folders>("folders"),
        };
        static const json::RecordTable t{"store.Stopped", f};
        return t;
    }
};

// The folder under the data directory as it is now, when it is a folder.
std::optional<struct stat> folderStat(const std::string& dataDir, const std::string& rel) {
    struct stat st {};
    if (::lstat(fsx::Join({dataDir, rel}).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return st;
}

// An inode number is unique only within its device, hence both. A copy put in place of a folder
// that still exists elsewhere has another pair, even with its times set to match.
std::vector<uint64_t> nodeOf(const struct stat& st) {
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

Error storeError(const std::string& path, const Error& cause) {
    return Wrapf(cause, "store: couldn't store object to file [path = {}]", path);
}

}  // namespace

// Climbs the parents and joins on the way back: for auditData the parent gives "audit" and the
// result is "audit/data".
std::string Dir::Path() const {
    if (!parent) return std::string(name);
    return fsx::Join({parent->Path(), name});
}

// The length is counted in bytes. The leading-dot check refuses "." and "..", and with no '/'
// among the allowed characters a name stays a single path component; "a..b" passes. A NUL is
// refused too, which matters because c_str() would end the path there.
bool SafeName(std::string_view name) {
    if (name.empty() || name.size() > 64 || name.front() == '.') return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

std::string fileName(std::string_view name) {
    std::string out(name);
    if (!name.ends_with(".json")) out += ".json";
    return out;
}

Result<void> WriteFile(const std::string& path, std::string_view bytes, Flush flush) {
    fsx::AtomicOptions how;
    how.mode = 0600;
    // With Required, a failed flush fails the write before the target is replaced; otherwise the
    // callback below logs it and the write goes on.
    how.flushRequired = flush == Flush::Required;
    how.onFlushFailure = [&path](const Error& err) { logging::Warn("Sync failed", {{"path", path}, {"err", err}}); };
    if (auto r = fsx::WriteFileAtomic(path, bytes, how); !r) return Fail(storeError(path, r.error()));
    logging::Debug("Object stored", {{"path", path}});
    return {};
}

Result<bool> RemoveFile(const std::string& path) {
    if (::remove(path.c_str()) != 0) {
        const int err = errno;
        if (err == ENOENT) return false;
        return Fail(Wrapf(SysError("remove", path, err), "store: couldn't delete object [path = {}]", path));
    }
    logging::Debug("Object removed", {{"path", path}});
    return true;
}

Result<std::vector<File>> ListDir(const std::string& path) {
    auto entries = fsx::ReadDir(path);
    if (!entries) {
        if (IsNotExist(entries.error())) return std::vector<File>{};
        return Fail(entries.error());
    }
    std::vector<File> out;
    out.reserve(entries->size());
    for (auto& e : *entries) {
        // Both ends must match, so ".hidden" and "d.tmp" are listed. The test is wider than what a
        // start deletes: ".notes.tmp" stays on disk but is left out here.
        if (e.name.starts_with(".") && e.name.ends_with(".tmp")) continue;
        File f;
        f.Path = fsx::Join({path, e.name});
        struct stat st {};
        if (::lstat(f.Path.c_str(), &st) != 0) continue;
        f.Name = std::move(e.name);
        // Fractions of a millisecond are cut off: 5 s and 250,999,999 ns give 5250.
        f.ModTime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
        f.IsDir = S_ISDIR(st.st_mode);
        f.Size = static_cast<int64_t>(st.st_size);
        out.push_back(std::move(f));
    }
    return out;
}

namespace detail {

Error EncodeError(std::string_view type, const std::string& path, const Error& cause) {
    return Wrapf(cause, "store: couldn't encode {} for {}", type, path);
}

// Rethrowing is the way to get at the exception's type again. e must not be null, which EncodeJSON
// and ReadJSON meet by calling it inside a catch block.
Error ExceptionError(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return Error::New(ex.what());
    } catch (...) {
        return Error::New("unknown exception");
    }
}

Result<std::string> ReadObject(const std::string& path) {
    auto data = fsx::ReadFileLimited(path, kObjectBytes);
    if (!data) return Fail(Wrapf(data.error(), "store: couldn't retrieve object [path = {}]", path));
    return std::move(*data);
}

Error DecodeError(const std::string& path, std::string_view type, const Error& cause) {
    return Wrapf(cause, "store: couldn't retrieve object [path = {}, type = {}]", path, type);
}

void LogRetrieved(const std::string& path) { logging::Debug("Object retrieved", {{"path", path}}); }

}  // namespace detail

// A failure to make the directory is logged, not thrown: the store exists and its later writes
// fail. cleans_ stays false in the private constructor, which keeps stores from Of out of the
// clean-up and the mark.
Store::Store(std::string dataDir) : dataDir_(std::move(dataDir)), cleans_(true) {
    if (auto r = fsx::MkdirAll(dataDir_, kFolderMode); !r) logging::Error("Failed to create dataDirectory", {{"err", r.error()}});
    renameOld(dataDir_, 0);
    removeTemporaries();
}

Store::~Store() {
    if (!cleans_) return;
    try {
        markStopped();
    } catch (...) {
        // no mark: the next start looks through every folder
    }
}

// Gives 15 paths for a card, the root and its 14 fixed folders, so 30 for two. A sub-folder that
// is no card is expanded as well, and some of its paths may not exist.
std::vector<std::string> Store::cardFolders() const {
    std::vector<std::string> out;
    for (const auto& uid : UIDDirs()) {
        out.push_back(uid);
        for (Folder d : fixedDirs) out.push_back(fsx::Join({uid, d->Path()}));
    }
    return out;
}

void Store::removeTemporaries() const {
    // A folder unchanged since a stop that left none needs no look: with many invoices in it,
    // looking costs more than the rest of a start.
    Stopped stopped;
    // The mark's own modification time. A change within the same clock tick may not show in a
    // folder's times, so TimesStand needs to know when the mark was written.
    int64_t written = 0;
    const std::string markPath = RootPath(kStoppedName);
    if (struct stat st {}; ::stat(markPath.c_str(), &st) == 0) {
        // A failed read may have filled part of the record, so the folders are cleared rather than
        // used.
        if (auto r = ReadJSON(markPath, stopped); !r || stopped.Version != Stopped::kVersion) stopped.Folders.clear();
        written = fsx::Nanos(st.st_mtim);
    }
    // The keys are views into stopped.Folders, which must not change while the map is in use.
    std::unordered_map<std::string_view, const Stopped::Folder*> marked;
    for (const auto& f : stopped.Folders) marked.emplace(f.Path, &f);
    size_t n = fsx::RemoveTemporaries(dataDir_);  // where the mark lies: always looked through
    for (const auto& rel : cardFolders()) {
        if (auto it = marked.find(rel); it != marked.end()) {
            const Stopped::Folder& was = *it->second;
            const auto now = folderStat(dataDir_, rel);
            // Skipping needs a folder of the same node whose times still stand. A temporary file
            // written since moves the times; a folder swapped for a copy fails on the node.
            if (now && nodeOf(*now) == was.Node && fsx::TimesStand(was.Modified, was.Changed, *now, written)) continue;
        }
        n += fsx::RemoveTemporaries(fsx::Join({dataDir_, rel}));
    }
    if (n > 0) logging::Info("Temporary files of interrupted writes removed", {{"count", static_cast<int64_t>(n)}});
}

void Store::markStopped() const {
    const std::string markPath = RootPath(kStoppedName);
    Stopped stopped;
    stopped.Version = Stopped::kVersion;
    for (auto& rel : cardFolders())
        if (auto st = folderStat(dataDir_, rel))
            stopped.Folders.push_back({std::move(rel), nodeOf(*st), fsx::Nanos(st->st_mtim), fsx::Nanos(st->st_ctim)});
    // A temporary file of this run still there, made before the times were taken, would not
    // have moved them since.
    if (fsx::TemporariesLeft() != 0) {
        (void)RemoveFile(markPath);
        // With the mark gone, the next start has nothing to skip by and looks through the card
        // folders in full.
        return;
    }
    // The mark lies in the data directory itself, so writing it does not move the times just
    // recorded for the card folders.
    if (auto w = WriteJSON(markPath, stopped); !w) logging::Debug("Couldn't mark the folders at the stop", {{"err", w.error()}});
}

Result<std::shared_ptr<Store>> Store::Of(std::string dataDir, std::string_view uid) {
    if (!SafeName(uid)) return Fail(Errorf("store: serial number is not a safe name: {}", text::Quote(uid)));
    std::string root = fsx::Join({dataDir, uid});
    return std::shared_ptr<Store>(new Store(std::move(dataDir), std::move(root), Bare{}));
}

std::shared_ptr<Store> New(std::string dataDir) { return std::make_shared<Store>(std::move(dataDir)); }

Result<void> Store::Initialize(const model::Subject& subject) {
    const std::string uid = subject.UID();
    if (uid.empty()) return Fail(Error::New("store: subject has no serial number"));
    // The UID names a folder: nothing that could leave the data directory.
    if (!SafeName(uid)) return Fail(Errorf("store: subject serial number is not a safe name: {}", text::Quote(uid)));
    const std::string newRoot = fsx::Join({dataDir_, uid});
    // root_ is set only after this loop, so a failure here leaves the card that was open as it
    // was.
    for (Folder d : fixedDirs) {
        if (auto r = fsx::MkdirAll(fsx::Join({newRoot, d->Path()}), kFolderMode); !r)
            return Fail(Wrap(r.error(), "store: couldn't initialize service"));
    }
    // Must come before the look for subject.json below: otherwise an old Subject.json would be
    // passed over, a new file written, and both kept from then on.
    renameOld(newRoot, 1);
    {
        // The lock ends with the block, so readers of the root do not wait for the disk.
        std::unique_lock lock(mu_);
        root_ = newRoot;
    }
    const std::string subjectPath = fsx::Join({newRoot, "subject.json"});
    // A card seen before keeps its first stored subject, even when the one given differs.
    if (!lexists(subjectPath)) return WriteJSON(subjectPath, subject);
    return {};
}

void Store::Clear() {
    {
        std::unique_lock lock(mu_);
        root_.clear();
    }
    logging::Debug("Clear", {{"service", "store"}});
}

std::string Store::root() const {
    std::shared_lock lock(mu_);
    return root_;
}

bool Store::Initialized() const { return !root().empty(); }

Result<std::string> Store::Root() const {
    // Tests and returns one copy; asking twice could see a card and then find it cleared.
    std::string r = root();
    if (r.empty()) return Fail(errNotInitialized);
    return r;
}

std::vector<std::string> Store::UIDDirs() const {
    std::vector<std::string> out;
    auto entries = fsx::ReadDir(dataDir_);
    if (!entries) return out;
    for (auto& e : *entries)
        if (e.dir) out.push_back(std::move(e.name));
    return out;
}

Result<std::string> Store::Path(Folder folder, std::string_view name) const {
    std::string p = TRY(Root());
    if (folder) p = fsx::Join({p, folder->Path()});
    if (name.empty()) return p;
    // Names come from records and requests too: nothing that leaves the folder.
    const std::string_view stem = name.ends_with(".json") ? name.substr(0, name.size() - 5) : name;
    // The check is on the stem, so ".json" alone is refused for an empty stem and the 64 bytes do
    // not count the suffix.
    if (!SafeName(stem)) return Fail(Errorf("store: not a safe file name: {}", text::Quote(name)));
    return fsx::Join({p, fileName(name)});
}

std::string Store::RootPath(std::string_view name) const { return fsx::Join({dataDir_, fileName(name)}); }

Result<bool> Store::Exists(Folder folder, std::string_view name) const {
    auto p = TRY(Path(folder, name));
    return fsx::IsFile(p);
}

bool Store::ExistsRoot(std::string_view name) const { return fsx::Exists(RootPath(name)); }

Result<bool> Store::Remove(Folder folder, std::string_view name) const {
    auto p = TRY(Path(folder, name));
    return RemoveFile(p);
}

Result<bool> Store::RemoveRoot(std::string_view name) const { return RemoveFile(RootPath(name)); }

Result<void> Store::Move(Folder from, std::string_view fromName, Folder to, std::string_view toName) const {
    auto src = TRY(Path(from, fromName));
    auto dst = TRY(Path(to, toName));
    if (::rename(src.c_str(), dst.c_str()) != 0) {
        return Fail(Wrapf(SysError("rename", src + " " + dst, errno), "store: failed to move object [{} -> {}]", src, dst));
    }
    logging::Debug("Object moved", {{"from", src}, {"to", dst}});
    return {};
}

Result<void> Store::Copy(Folder from, std::string_view fromName, Folder to, std::string_view toName) const {
    auto src = TRY(Path(from, fromName));
    auto dst = TRY(Path(to, toName));
    auto data = fsx::ReadFile(src);
    Result<void> r = data ? WriteFile(dst, *data) : Result<void>(Fail(data.error()));
    if (!r) return Fail(Wrapf(r.error(), "store: failed to copy object [{} -> {}]", src, dst));
    return {};
}

Result<std::vector<File>> Store::Files(Folder folder) const {
    auto p = TRY(DirPath(folder));
    return ListDir(p);
}

Result<std::vector<File>> Store::JSONFiles(Folder folder) const {
    auto all = TRY(Files(folder));
    std::vector<File> out;
    // "A.JSON" is listed, yet Path would turn that name into "A.JSON.json"; the entry's own Path
    // is the one that opens it.
    for (auto& f : all)
        if (!f.IsDir && text::AsciiLower(f.Name).ends_with(".json")) out.push_back(std::move(f));
    return out;
}

Result<size_t> Store::Count(Folder folder) const {
    auto all = TRY(Files(folder));
    return all.size();
}

Result<bool> HasResponses(const Store& store) {
    // No card is an answer of false here, not the error Files would give.
    if (!store.Initialized()) return false;
    return !TRY(store.Files(PosResponseDir)).empty();
}

Result<void> PurgeOldResponses(const Store& store) {
    auto files = TRY(store.Files(PosResponseDir));
    const auto limit = model::InstantOf(std::chrono::system_clock::now()).AddDays(-1).UnixMilli();
    for (const auto& f : files) {
        if (f.ModTime >= limit) continue;
        if (auto r = RemoveFile(f.Path); !r)
            logging::Warn("Failed to purge response file", {{"path", f.Path}, {"err", r.error()}});
    }
    return {};
}

}  // namespace kvirn::esdc::store
