// The package helper: the request file "install" and the answer file "result.json".
#include <unistd.h>

#include "lib/fsx/fsx.hpp"
#include "logging/log.hpp"
#include "update/internal.hpp"
#include "update/service.hpp"

namespace kvirn::update {
namespace log = logging;
using namespace std::chrono_literals;

const json::RecordTable& HelperRequest::JsonTable() {
    static constexpr json::FieldDesc fields[] = {
        json::Field<HelperRequest, &HelperRequest::Release>("release"),
        json::Field<HelperRequest, &HelperRequest::File>("file"),
    };
    static const json::RecordTable t{"update.HelperRequest", fields};
    return t;
}

const json::RecordTable& HelperAnswer::JsonTable() {
    static constexpr json::FieldDesc fields[] = {
        json::Field<HelperAnswer, &HelperAnswer::Build>("build"),
        json::Field<HelperAnswer, &HelperAnswer::Error>("error", json::Omit::Empty),
        json::Field<HelperAnswer, &HelperAnswer::Time>("time"),
    };
    static const json::RecordTable t{"update.HelperAnswer", fields};
    return t;
}

// Hands the staged build to the helper. The old result.json is removed before install is written,
// so an earlier answer isn't taken for the new one.
Result<void> Service::request(const Staged& staged) {
    const auto* files = staged.Release.For(d_.Platform.Name);
    size_t n = files ? files->size() : 0;
    if (n != 1)
        return Fail(Errorf("update: build {} has {} files for {}, want one package", staged.Release.Build, n,
                           d_.Platform.Name));
    ::unlink(fsx::Join({updateDir(), "result.json"}).c_str());
    TRY(fsx::WriteFileAtomic(fsx::Join({updateDir(), "install"}), json::Marshal(HelperRequest{staged.Token, (*files)[0].Name}),
                             {.mode = 0644}));
    return {};
}

// Looks for the helper's answer without waiting for it: a call either returns with the install
// still pending or ends it through fail. The state is copied under mu_, and the answer is read
// after unlocking.
void Service::followHelper() {
    if (d_.Platform.Method != Method::Helper) return;
    std::string result = fsx::Join({updateDir(), "result.json"});
    Time began;
    int64_t to = 0;
    {
        std::lock_guard l(mu_);
        began = installing_;
        if (st_.Installing) to = st_.Installing->To;
        // With no install running, an answer left behind is stale and goes.
        if (installing_ == Time{} || !st_.Installing) {
            ::unlink(result.c_str());
            return;
        }
    }
    HelperAnswer answer;
    auto text = fsx::ReadFileLimited(result, 64 * 1024);
    Result<void> decoded = text ? json::Unmarshal(*text, answer) : Result<void>(Fail(text.error()));
    // An answer for another build, say 57 while 58 is awaited, counts as none. After 30 minutes
    // the request file is withdrawn as well, so that the helper doesn't find it later.
    if (!decoded || answer.Build != to) {
        if (now() - began >= 30min) {
            ::unlink(fsx::Join({updateDir(), "install"}).c_str());
            fail(to, Error::New("the update helper didn't answer (is corvanthel-kvirn-update.path enabled?)"));
        } else if (!decoded && !(text ? false : IsNotExist(text.error()))) {
            // A file that isn't there yet is normal while waiting, so only an unreadable or
            // malformed one is logged.
            log::Warn("Couldn't read the update helper's answer", {{"err", decoded.error()}});
        }
        return;
    }
    ::unlink(result.c_str());
    // An answer without an error is a failure too: this process is still running, so the restart
    // didn't happen.
    fail(to, Error::New(answer.Error.empty() ? "the service wasn't restarted" : answer.Error));
}

}  // namespace kvirn::update
