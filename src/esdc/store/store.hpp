// The data store: the data directory with one root folder per card UID, the fixed folder
// tree below it, and JSON files written by atomic replacement.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.hpp"
#include "lib/json/json.hpp"
#include "model/config_records.hpp"

namespace kvirn::esdc::store {

// One node of the fixed folder tree under a UID root.
struct Dir {
    const Dir* parent = nullptr;
    std::string_view name;

    // The path relative to a UID root ("audit/data").
    std::string Path() const;
    std::string String() const { return Path(); }
};

// A folder argument: one of the constants below, or nullptr for the UID root itself.
using Folder = const Dir*;

namespace detail {
inline constexpr Dir commands{nullptr, "commands"};
inline constexpr Dir config{nullptr, "config"};
inline constexpr Dir invoices{nullptr, "invoices"};
inline constexpr Dir posResponse{&invoices, "pos-response"};
inline constexpr Dir report{nullptr, "report"};
inline constexpr Dir audit{nullptr, "audit"};
inline constexpr Dir auditData{&audit, "data"};
inline constexpr Dir pending{&audit, "pending"};
inline constexpr Dir unapproved{&audit, "unapproved"};
inline constexpr Dir rejected{&audit, "rejected"};
inline constexpr Dir resubmit{&audit, "resubmit"};
inline constexpr Dir approved{&audit, "approved"};
inline constexpr Dir temp{nullptr, "temp"};
inline constexpr Dir agent{&temp, "agent"};
}  // namespace detail

inline constexpr Folder CommandsDir = &detail::commands;
inline constexpr Folder ConfigDir = &detail::config;
inline constexpr Folder InvoicesDir = &detail::invoices;
inline constexpr Folder PosResponseDir = &detail::posResponse;
inline constexpr Folder ReportDir = &detail::report;
inline constexpr Folder AuditDir = &detail::audit;
inline constexpr Folder AuditDataDir = &detail::auditData;
inline constexpr Folder PendingDir = &detail::pending;
inline constexpr Folder UnapprovedDir = &detail::unapproved;
inline constexpr Folder RejectedDir = &detail::rejected;
inline constexpr Folder ResubmitDir = &detail::resubmit;
inline constexpr Folder ApprovedDir = &detail::approved;
inline constexpr Folder TempDir = &detail::temp;
inline constexpr Folder AgentDir = &detail::agent;

// The mode of every folder the store makes.
inline constexpr unsigned kFolderMode = 0755;

// Every folder of a UID root, parents before children: the order of creation.
inline constexpr std::array<Folder, 14> fixedDirs = {
    CommandsDir, ConfigDir, InvoicesDir, PosResponseDir, ReportDir, AuditDir, AuditDataDir,
    PendingDir, UnapprovedDir, RejectedDir, ResubmitDir, ApprovedDir, TempDir, AgentDir};

// One listed folder entry.
struct File {
    std::string Name;
    std::string Path;
    int64_t ModTime = 0;  // milliseconds since the Unix epoch
    bool IsDir = false;
    int64_t Size = 0;  // bytes
};

// Whether outside text may name a file or folder: letters, digits, '-', '_' and '.', not
// starting with '.', 1 to 64 characters.
bool SafeName(std::string_view name);

// The name with ".json" appended unless it already ends with ".json" (case-sensitive).
std::string fileName(std::string_view name);

// What a failed flush to stable storage means to a write.
enum class Flush {
    Logged,    // logged ("Sync failed"); the file is still replaced
    Required,  // the write fails (an invoice's fiscal files): see fsx::AtomicOptions
};

// The most a stored object read back may hold.
inline constexpr size_t kObjectBytes = size_t{256} << 20;

// Replaces path atomically (fsx::WriteFileAtomic): a new file is readable and writable by
// its owner only; failures are "store: couldn't store object to file [path = %s]: %w".
Result<void> WriteFile(const std::string& path, std::string_view bytes, Flush flush = Flush::Logged);
// Removes the file; false without error when there is none.
Result<bool> RemoveFile(const std::string& path);
// The folder's entries by name, without leftover temporary files; empty when it is missing.
Result<std::vector<File>> ListDir(const std::string& path);

namespace detail {
Error EncodeError(std::string_view type, const std::string& path, const Error& cause);
Error ExceptionError(std::exception_ptr e);
Result<std::string> ReadObject(const std::string& path);
Error DecodeError(const std::string& path, std::string_view type, const Error& cause);
void LogRetrieved(const std::string& path);
}  // namespace detail

// The value in the indented stored form (two blanks, no HTML escaping, final line feed);
// a failure names path, the file it was meant for.
template <class T>
Result<std::string> EncodeJSON(const std::string& path, const T& value) {
    try {
        return json::MarshalIndent(value);
    } catch (...) {
        return Fail(detail::EncodeError(json::Codec<T>::TypeName(), path, detail::ExceptionError(std::current_exception())));
    }
}

// The value in the stored form, written to path.
template <class T>
Result<void> WriteJSON(const std::string& path, const T& value, Flush flush = Flush::Logged) {
    auto data = TRY(EncodeJSON(path, value));
    return WriteFile(path, data, flush);
}

// Reads one whole JSON document (a regular file of at most kObjectBytes) into dest; a missing
// file stays detectable (IsNotExist).
template <class T>
Result<void> ReadJSON(const std::string& path, T& dest) {
    auto data = TRY(detail::ReadObject(path));
    Result<void> r;
    try {
        r = json::Unmarshal(data, dest);
    } catch (...) {
        r = Fail(detail::ExceptionError(std::current_exception()));
    }
    if (!r) return Fail(detail::DecodeError(path, json::Codec<T>::TypeName(), r.error()));
    detail::LogRetrieved(path);
    return {};
}

class Store {
public:
    // Creates the data directory when missing, brings old file names up to date and removes
    // the temporary files of interrupted writes.
    explicit Store(std::string dataDir);
    // Marks the card folders as the stop leaves them (see removeTemporaries).
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::string& DataDir() const { return dataDir_; }
    // A store over the folder of card uid in dataDir as it is (nothing is created nor
    // renamed), whichever card is in: for the files of another card. Fails for a UID that is
    // not a safe name.
    static Result<std::shared_ptr<Store>> Of(std::string dataDir, std::string_view uid);

    // Makes the card's folder the UID root, creating its folder tree and "subject.json".
    Result<void> Initialize(const model::Subject& subject);
    void Clear();
    bool Initialized() const;
    Result<std::string> Root() const;
    // Every sub-folder of the data directory, by name.
    std::vector<std::string> UIDDirs() const;

    // Fails for a name that is not a safe name (but for its ".json").
    Result<std::string> Path(Folder folder, std::string_view name) const;
    Result<std::string> DirPath(Folder folder) const { return Path(folder, {}); }
    // The data directory joined with the completed name; needs no UID root.
    std::string RootPath(std::string_view name) const;

    template <class T>
    Result<void> Persist(Folder folder, std::string_view name, const T& value, Flush flush = Flush::Logged) const {
        auto p = TRY(Path(folder, name));
        return WriteJSON(p, value, flush);
    }
    template <class T>
    Result<void> PersistRoot(std::string_view name, const T& value) const {
        return WriteJSON(RootPath(name), value);
    }
    template <class T>
    Result<void> Retrieve(Folder folder, std::string_view name, T& dest) const {
        auto p = TRY(Path(folder, name));
        return ReadJSON(p, dest);
    }
    template <class T>
    Result<void> RetrieveRoot(std::string_view name, T& dest) const {
        return ReadJSON(RootPath(name), dest);
    }

    // Whether a regular file has the name (a folder in its place is none); the error only
    // reports a missing UID root or a name that is not safe.
    Result<bool> Exists(Folder folder, std::string_view name) const;
    // Whether anything has the name in the data directory (a folder there fails its read).
    bool ExistsRoot(std::string_view name) const;
    Result<bool> Remove(Folder folder, std::string_view name) const;
    Result<bool> RemoveRoot(std::string_view name) const;
    // Renames a file between folders of the UID root, replacing the target.
    Result<void> Move(Folder from, std::string_view fromName, Folder to, std::string_view toName) const;
    // Copies a file within the UID root by atomic replacement.
    Result<void> Copy(Folder from, std::string_view fromName, Folder to, std::string_view toName) const;

    Result<std::vector<File>> Files(Folder folder) const;
    // The files (not folders) whose lower-cased name ends with ".json".
    Result<std::vector<File>> JSONFiles(Folder folder) const;
    // Every entry Files gives.
    Result<size_t> Count(Folder folder) const;

private:
    struct Bare {};
    Store(std::string dataDir, std::string root, Bare) : dataDir_(std::move(dataDir)), root_(std::move(root)) {}
    std::string root() const;
    // The temporary files of writes a crash cut short, in the data directory and the card
    // folders; at start, before anything is written.
    void removeTemporaries() const;
    void markStopped() const;
    // Each card folder and the fixed folders in it, under the data directory.
    std::vector<std::string> cardFolders() const;

    const std::string dataDir_;
    const bool cleans_ = false;  // made by the program: it cleans at start and marks at stop
    mutable std::shared_mutex mu_;
    std::string root_;  // guarded by mu_
};

std::shared_ptr<Store> New(std::string dataDir);

// Whether the store has a card root whose POS response folder holds an entry.
Result<bool> HasResponses(const Store& store);
// Removes the POS responses modified before the system clock's now minus one calendar day;
// a failed removal is logged and the others go on; only the listing fails the call.
Result<void> PurgeOldResponses(const Store& store);

}  // namespace kvirn::esdc::store
