// Fakes of the local audit's collaborators, and stand-ins for the audit package's range and
// proof-of-audit request.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "taxcore/local/service.hpp"

namespace kvirn::taxcore::local::testing {

class FakeCard final : public local::Card {
public:
    bool Present = true;
    std::string Serial;
    bool SubjectError = false;
    bool StartAuditError = false;
    model::AmountStatus Amount;
    int StartAudits = 0;

    kvirn::Result<model::AmountStatus> AmountStatus() override { return Amount; }
    bool IsCardPresent() override { return Present; }
    kvirn::Result<std::vector<uint8_t>> StartAudit() override;
    kvirn::Result<model::Subject> Subject() override;
};

// Records the ids it runs and whether Lock was held meanwhile; every command succeeds.
class FakeCommands final : public local::Commands {
public:
    std::vector<std::string> Seen;
    std::mutex* Lock = nullptr;
    bool LockHeld = false;

    std::vector<model::CommandExecutionResult> ExecuteLocal(const model::List<model::Command>& commands) override;
};

// Amount status, then Start Audit, as a request.
kvirn::Result<model::ProofOfAuditRequest> ProofOfAuditRequest(local::Card& card);

}  // namespace kvirn::taxcore::local::testing
