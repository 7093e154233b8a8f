// The periodic submission of pending audit packages: a run that cannot try (offline, or no
// valid TaxCore token) is counted, and every so many such runs the user is warned.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lib/error/error.hpp"

namespace kvirn::taxcore::audit {

class PendingTask {
public:
    struct Deps {
        std::function<bool()> Online;        // the last Internet check
        std::function<bool()> TokenExpired;  // no token held counts as expired
        std::function<void(const std::string& code)> Warn;  // a warning notification
        std::function<Result<void>()> Submit;  // the submission itself; may be empty
    };

    static inline constexpr uint64_t kOfflineWarnEvery = 23;  // "0220"
    static inline constexpr uint64_t kTokenWarnEvery = 33;    // "3000"

    // Fails when Online, TokenExpired or Warn is missing.
    static Result<std::unique_ptr<PendingTask>> New(Deps deps);
    explicit PendingTask(Deps deps) : d_(std::move(deps)) {}

    // One run of the task; never an error (a failed submission is logged).
    Result<void> Run();

private:
    Deps d_;
    uint64_t offlineRuns_ = 0;  // never reset; touched by the task's worker only
    uint64_t tokenRuns_ = 0;
};

}  // namespace kvirn::taxcore::audit
