// Sending pending packages to TaxCore, the current card's and those left by other cards.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "lib/fsx/fsx.hpp"
#include "logging/log.hpp"
#include "taxcore/audit/audit.hpp"
#include "taxcore/client/error.hpp"

namespace kvirn::taxcore::audit {

namespace store = esdc::store;
namespace fs = std::filesystem;

namespace {

// Oldest first; name order among equal times (the listing is by name).
void ByAge(std::vector<store::File>& files) {
    std::stable_sort(files.begin(), files.end(),
                     [](const store::File& a, const store::File& b) { return a.ModTime < b.ModTime; });
}

}  // namespace

Result<size_t> Service::PendingCount() const { return deps_.Store->Count(store::PendingDir); }
Result<size_t> Service::UnapprovedCount() const { return deps_.Store->Count(store::UnapprovedDir); }
Result<size_t> Service::RejectedCount() const { return deps_.Store->Count(store::RejectedDir); }
Result<std::vector<store::File>> Service::PendingFiles() const { return deps_.Store->Files(store::PendingDir); }
Result<std::vector<store::File>> Service::UnapprovedFiles() const { return deps_.Store->Files(store::UnapprovedDir); }

// Runs the commands that came with an accepted package. A missing or empty list, or a service
// built without Commands, does nothing. The result is dropped, so a failing command does not
// change the outcome of the package.
void Service::execute(const model::List<model::Command>& commands) {
    if (!commands || commands->empty() || !deps_.Commands) return;
    logging::Debug("Commands received");
    (void)deps_.Commands->Execute(commands, true);
}

void Service::SubmitPending() {
    // Held for the whole run, the commands included, so that two runs cannot pick up and send the
    // same pending file.
    std::lock_guard run(submit_);
    auto files = deps_.Store->Files(store::PendingDir);
    if (!files) {
        logging::Error("Couldn't retrieve pending Audit Packages", {{"err", files.error()}});
        return;
    }
    ByAge(*files);
    // The batch limits the whole run, other cards included. With a batch of 10 and 3 files, 3 are
    // taken here and 7 are left for other cards; with 12 files, 10 are taken and other cards get
    // none.
    const int64_t batch = batchSize();
    const size_t taken = std::min<size_t>(files->size(), static_cast<size_t>(batch));
    for (size_t i = 0; i < taken; ++i) {
        // Asked before each package, so an invoice waits for one submission at most. Returning
        // here also skips the other cards.
        if (inProgress()) {
            logging::Debug("Submitting canceled: invoice in progress");
            return;
        }
        const std::string name = std::string(Stem((*files)[i].Name));
        model::AuditPackage pkg;
        // An unreadable file stays in pending and is met again at the next run. It still uses up a
        // place in the batch.
        if (auto r = store::ReadJSON((*files)[i].Path, pkg); !r) {
            logging::Error("Couldn't retrieve pending Audit Package", {{"package", name}, {"err", r.error()}});
            continue;
        }
        if (auto r = submitOne(pkg, name); !r)
            logging::Error("Error while submitting Audit Package", {{"package", name}, {"err", r.error()}});
    }
    if (static_cast<int64_t>(taken) < batch) submitOthers(batch - static_cast<int64_t>(taken));
}

// Status 4 moves the package to unapproved, 1 leaves it pending and any other status moves it to
// rejected. The last two both return an error, which the caller logs before it goes on to the next
// package.
Result<void> Service::submitOne(const model::AuditPackage& package, const std::string& name) {
    logging::Debug("Submitting Audit Package", {{"package", name}});
    if (!deps_.TaxCore) return {};  // unreachable: stays pending
    auto answer = deps_.TaxCore->SubmitAuditPackage(package);
    if (!answer) {
        // No connection is not reported as a failure: the package stays where it is for a later
        // run.
        if (IsConnectionProblem(answer.error())) return {};
        return Fail(Wrap(answer.error(), "Couldn't submit Audit Package"));
    }
    const std::string status = answer->String();
    if (answer->Status == 4) {
        logging::Debug("Audit Package submitted successfully", {{"status", status}});
        logging::Debug("Moving Audit Package to unapproved folder", {{"package", name}});
        // The package leaves pending before the commands run, so a command already finds it in
        // unapproved.
        if (auto r = deps_.Store->Move(store::PendingDir, name, store::UnapprovedDir, name); !r)
            return Fail(Wrapf(r.error(), "Failed to move Audit Package [{}]", name));
        execute(answer->Commands);
        return {};
    }
    if (answer->Status != 1) {
        logging::Debug("Moving Audit Package to rejected folder", {{"package", name}});
        // A failed move is just logged, since the wrong status returned below is the error that
        // matters to the caller.
        if (auto r = deps_.Store->Move(store::PendingDir, name, store::RejectedDir, name); !r)
            logging::Warn("Failed to move rejected Audit Package", {{"package", name}, {"err", r.error()}});
    }
    return Fail(Errorf("Audit Package sent, but wrong status recieved {}", status));
}

// The store's own calls work on the current card's folders, so paths for another card are put
// together here from the data folder, for example EF56GH78/audit/pending below it.
std::string Service::uidDir(const std::string& uid, store::Folder folder) const {
    return (fs::path(deps_.Store->DataDir()) / uid / folder->Path()).string();
}

// Lists the cards that have something pending, without the current one and the paused ones. The
// current card is known by the last part of the store's root; with no root it cannot be told
// apart, so the list is empty.
std::vector<std::string> Service::otherPending() {
    std::vector<std::string> out;
    auto root = deps_.Store->Root();
    if (!root) return out;
    const std::string current = fs::path(*root).filename().string();
    // Guards paused_. It is released on return, before submitOther takes it again to pause a card.
    std::lock_guard lock(mu_);
    for (const auto& uid : deps_.Store->UIDDirs()) {
        if (uid == current || paused_.contains(uid)) continue;
        auto files = store::ListDir(uidDir(uid, store::PendingDir));
        if (files && !files->empty()) out.push_back(uid);
    }
    return out;
}

bool Service::OthersPending() { return !otherPending().empty(); }

// Spends what the current card left of the batch, one card after another and oldest package first
// within each.
void Service::submitOthers(int64_t budget) {
    for (const auto& uid : otherPending()) {
        auto files = store::ListDir(uidDir(uid, store::PendingDir));
        if (!files) continue;
        ByAge(*files);
        for (const auto& f : *files) {
            if (budget <= 0 || inProgress()) return;
            // Folders and files without the extension are passed over before the budget is
            // touched.
            if (f.IsDir || !HasJSONExt(f.Name)) continue;
            --budget;
            // Ends the loop for this card; the next card still gets its turn with the remaining
            // budget.
            if (!submitOther(uid, f)) break;
        }
    }
}

// Returns true when the card's next package may follow and false to leave this card for now. An
// unreadable file gives true, so it does not hold up the files behind it.
bool Service::submitOther(const std::string& uid, const store::File& entry) {
    model::AuditPackage pkg;
    if (auto r = store::ReadJSON(entry.Path, pkg); !r) {
        logging::Error("Couldn't retrieve pending Audit Package", {{"package", entry.Name}, {"err", r.error()}});
        return true;
    }
    logging::Debug("Submitting Audit Package of another secure element", {{"package", entry.Name}});
    if (!deps_.TaxCore) return false;
    auto answer = deps_.TaxCore->SubmitAuditPackage(pkg);
    // Status 1 and a lost connection stop this card without pausing it, so the next run tries it
    // again.
    if (answer && answer->Status == 1) return false;
    if (!answer && IsConnectionProblem(answer.error())) return false;
    if (answer && answer->Status == 4) {
        const fs::path dir = uidDir(uid, store::UnapprovedDir);
        // With the store's own mode, not the umask's.
        Result<void> moved = fsx::MkdirAll(dir.string(), store::kFolderMode);
        if (moved && ::rename(entry.Path.c_str(), (dir / entry.Name).c_str()) != 0)
            moved = Fail(SysError("rename", entry.Path, errno));
        if (!moved) {
            logging::Error("Failed to move Audit Package", {{"package", entry.Name}, {"err", moved.error()}});
            return false;
        }
        execute(answer->Commands);
        return true;
    }
    // Any other answer or error pauses the card: otherPending leaves it out while its uid is in
    // paused_. The file itself stays in pending.
    const Error why = answer ? Errorf("status {}", answer->String()) : answer.error();
    logging::Warn(
        "TaxCore did not accept an Audit Package of another secure element; its packages stay pending until "
        "that card is inserted or a local audit",
        {{"uid", uid}, {"package", entry.Name}, {"err", why}});
    std::lock_guard lock(mu_);
    paused_.insert(uid);
    return false;
}

}  // namespace kvirn::taxcore::audit
