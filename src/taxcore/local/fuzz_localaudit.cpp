// A commands file found on a drive: read, parsed, filtered by card and answered by a results
// file, through a whole run against fakes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "esdc/store/store.hpp"
#include "events/bus.hpp"
#include "lib/fsx/fsx.hpp"
#include "taxcore/local/service.hpp"
#include "taxcore/local/testing/fakes.hpp"

namespace {

using namespace kvirn::taxcore::local;

// One environment serves all inputs, as building it anew each time would be slow. It owns the lock
// and the card that svc works with.
struct Env {
    std::string dir, drive;
    std::mutex lock;
    std::shared_ptr<testing::FakeCard> card = std::make_shared<testing::FakeCard>();
    std::unique_ptr<Service> svc;

    Env() {
        char t[] = "/tmp/kvirn-fuzz-local-XXXXXX";
        dir = ::mkdtemp(t);
        // A static copy, because a function for atexit cannot capture anything and Env itself is
        // never destroyed.
        static std::string removeAtExit = dir;
        std::atexit([] { std::filesystem::remove_all(removeAtExit); });
        drive = dir + "/drive";
        (void)kvirn::fsx::MkdirAll(drive);
        // Matches the name of the commands file below; otherwise the service would not look at the
        // input.
        card->Serial = "AB12CD34";
        svc = std::move(*Service::New({.Card = card,
                                       .Commands = std::make_shared<testing::FakeCommands>(),
                                       .Store = kvirn::esdc::store::New(dir + "/data"),
                                       .Bus = kvirn::events::NewBus(),
                                       .FiscalLock = lock,
                                       .Text = [](std::string_view k, const auto&) { return std::string(k); },
                                       .ProofOfAuditRequest = testing::ProofOfAuditRequest,
                                       .ErrorReports = nullptr,
                                       .DeviceID = nullptr,
                                       .Drives = {}}));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built on the first input and kept, so files in the store and on the drive carry over to
    // later inputs.
    static Env* env = new Env();
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // A failed write says nothing about the input, so it is passed over.
    if (!kvirn::fsx::WriteFileAtomic(env->drive + "/AB12CD34.commands", bytes)) return 0;
    auto r = env->svc->Run(env->drive);
    // The rule under test: a run without errors has read the commands file and answered it with a
    // results file.
    if (r.Errors.empty() && !kvirn::fsx::Exists(env->drive + "/AB12CD34.results")) std::abort();
    (void)r.JSON();
    return 0;
}
