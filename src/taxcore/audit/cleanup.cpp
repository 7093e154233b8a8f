/*
 * Clears away what is left of a finished package and later purges the invoice data that was kept.
 * The two parts meet in the file time: keep() stamps the moved file, and Purge compares that stamp
 * with its limit. Failures on single files are logged and the work goes on.
 */
#include "taxcore/audit/cleanup.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "logging/log.hpp"

namespace kvirn::taxcore::audit {

namespace store = esdc::store;

void Cleanup::Package(store::Folder folder, std::string_view name) const {
    if (KeepDays <= 0) remove(store::AuditDataDir, name, "Failed to remove audited package data");
    else keep(name);
    remove(folder, name, "Failed to remove audited package");
}

void Cleanup::keep(std::string_view name) const {
    if (auto moved = Store->Move(store::AuditDataDir, name, store::ApprovedDir, name); !moved) {
        // A package without audit data has nothing to keep, so this is no warning.
        if (IsNotExist(moved.error())) return;
        logging::Warn("Failed to keep approved invoice data", {{"package", name}, {"err", moved.error()}});
        return;
    }
    auto path = Store->Path(store::ApprovedDir, name);
    if (!path) return;
    const int64_t ms = Now().UnixMilli();
    timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
    // utimensat needs nanoseconds from 0 up: -1500 ms first gives -1 s and -500000000 ns, then -2
    // s and 500000000 ns.
    if (t.tv_nsec < 0) {
        t.tv_sec -= 1;
        t.tv_nsec += 1000000000;
    }
    const timespec times[2] = {t, t};
    (void)::utimensat(AT_FDCWD, path->c_str(), times, 0);  // the purge then counts from an older time
}

void Cleanup::remove(store::Folder folder, std::string_view name, std::string_view message) const {
    if (auto r = Store->Remove(folder, name); !r) logging::Warn(message, {{"name", name}, {"err", r.error()}});
}

Result<void> Purge(const store::Store& st, int64_t keepDays, const model::Instant& now) {
    const int64_t limit = now.AddDays(-keepDays).UnixMilli();
    auto files = TRY(st.Files(store::ApprovedDir));
    for (const auto& f : files) {
        // A file stamped exactly at the limit stays.
        if (f.IsDir || f.ModTime >= limit) continue;
        if (auto r = store::RemoveFile(f.Path); !r)
            logging::Warn("Failed to purge old invoice data", {{"path", f.Path}, {"err", r.error()}});
    }
    return {};
}

}  // namespace kvirn::taxcore::audit
