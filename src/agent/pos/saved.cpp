// Saved POS requests: one file per request id, kept for a day, within size caps.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "agent/pos/service.hpp"
#include "esdc/invoice/service.hpp"
#include "logging/log.hpp"
#include "model/json_codecs.hpp"

namespace kvirn::agent {

namespace log = kvirn::logging;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kKeep = 24h;

int64_t unixMillis(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// The folder depends on the store's state at each call. Once the store is initialized it is the
// store's AgentDir; until then it is agent/request under the data folder, made here. A request
// saved in one state is therefore not found in the other.
Result<std::string> Service::requestDir() const {
    if (d_.Store->Initialized()) return d_.Store->DirPath(esdc::store::AgentDir);
    std::string dir = d_.Store->DataDir();
    for (const char* part : {"agent", "request"}) {
        dir += "/";
        dir += part;
        // mkdir makes one level at a time, so "agent" must come before "request". EEXIST also
        // comes back for a plain file of that name, which then shows as a failed read or write.
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Fail(SysError("mkdir", dir, errno));
    }
    return dir;
}

Result<std::string> Service::requestPath(const std::string& id) const {
    // Only the hash of the id goes into the path, so slashes or dots in an id cannot lead out of
    // the folder.
    const std::string name = esdc::invoice::HashRequestID(id) + ".json";
    if (d_.Store->Initialized()) return d_.Store->Path(esdc::store::AgentDir, name);
    return TRY(requestDir()) + "/" + name;
}

// A folder that cannot be made or listed counts as empty: fits then weighs the new file alone, and
// cleanup finds nothing to remove.
std::vector<esdc::store::File> Service::requestFiles() const {
    auto dir = requestDir();
    if (!dir) return {};
    auto files = esdc::store::ListDir(*dir);
    if (!files) return {};
    return std::move(*files);
}

// Whether a request of size bytes may be written to path within the caps; a file it
// replaces does not count. Sizes come from the folder listing: one look at each file.
bool Service::fits(const std::string& path, uint64_t size) const {
    if (size > d_.Limits.RequestBytes) return false;
    uint64_t total = size, count = 1;
    for (const auto& f : requestFiles()) {
        if (f.IsDir || f.Path == path) continue;
        // A negative size cast to unsigned would become huge and use up the total, so it counts as
        // zero.
        total += static_cast<uint64_t>(std::max<int64_t>(f.Size, 0));
        ++count;
    }
    return total <= d_.Limits.TotalBytes && count <= d_.Limits.Count;
}

// Failures are logged and not returned, because createInvoice calls this when the invoice has
// already been answered with 200.
void Service::saveRequest(const InvoiceRequest& request, const std::string& id) const {
    auto path = requestPath(id);
    if (!path) {
        log::Warn("Couldn't save InvoiceRequest", {{"requestId", id}, {"err", path.error()}});
        return;
    }
    std::string data;
    try {
        data = model::MarshalIndent(request);
    } catch (const std::exception& e) {
        log::Warn("Couldn't save InvoiceRequest", {{"requestId", id}, {"err", e.what()}});
        return;
    }
    if (!fits(*path, data.size())) {
        log::Warn("InvoiceRequest not saved: saved requests are at their limit",
                  {{"requestId", id}, {"size", static_cast<int64_t>(data.size())}});
        return;
    }
    if (auto w = esdc::store::WriteFile(*path, data); !w)
        log::Warn("Couldn't save InvoiceRequest", {{"requestId", id}, {"err", w.error()}});
}

// With no request, getInvoice answers without printing or making the journal anew, and receipt
// answers 204.
std::optional<InvoiceRequest> Service::loadRequest(const std::string& id) const {
    auto path = requestPath(id);
    if (!path) return std::nullopt;
    InvoiceRequest r;
    if (auto rd = esdc::store::ReadJSON(*path, r); !rd) {
        log::Warn("Couldn't load InvoiceRequest", {{"requestId", id}, {"err", rd.error()}});
        return std::nullopt;
    }
    return r;
}

Result<void> Service::cleanup() const {
    auto now = d_.Now ? d_.Now() : std::chrono::system_clock::now();
    const int64_t cutoff = unixMillis(now - kKeep);
    int64_t count = 0;
    for (const auto& f : requestFiles()) {
        // A file of exactly 24 hours stays, as its time equals the cutoff; one millisecond older
        // and it goes.
        if (f.ModTime >= cutoff) continue;
        std::error_code ec;
        fs::remove(f.Path, ec);  // a failure still counts
        ++count;
    }
    log::Info("Found files older than 24 hours", {{"count", count}});
    return {};
}

std::vector<tasks::Task> Service::Tasks() {
    tasks::Task t;
    t.Name = "PosCleanup";
    t.Delay = 50s;
    t.Period = 3000s;
    // Asks only whether there are files, not whether one is old, so a run may remove none. Both
    // callbacks hold this, so the service must outlive the task.
    t.Ready = [this]() -> Result<bool> { return !requestFiles().empty(); };
    t.Run = [this] { return cleanup(); };
    return {std::move(t)};
}

}  // namespace kvirn::agent
