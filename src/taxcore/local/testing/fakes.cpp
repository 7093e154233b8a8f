/*
 * Scripted answers for the audit's card and command runner. Flags set by a test choose between
 * success and failure, and calls that get through leave their trace in public fields for the test
 * to read afterwards.
 */
#include "taxcore/local/testing/fakes.hpp"


#include "esdc/store/store.hpp"
#include "lib/codec/codec.hpp"
#include "lib/text/text.hpp"

namespace kvirn::taxcore::local::testing {

kvirn::Result<std::vector<uint8_t>> FakeCard::StartAudit() {
    if (StartAuditError) return Fail(Error::New("card: start audit refused"));
    // Counted after the failure check, so a refused start leaves the count unchanged.
    ++StartAudits;
    return std::vector<uint8_t>{1, 2, 3, 4};
}

kvirn::Result<model::Subject> FakeCard::Subject() {
    if (SubjectError) return Fail(Error::New("card: no certificate"));
    model::Subject s;
    s.SerialNumber = Serial;
    return s;
}

std::vector<model::CommandExecutionResult> FakeCommands::ExecuteLocal(const model::List<model::Command>& commands) {
    if (Lock) {
        if (Lock->try_lock())
            Lock->unlock();
        else
            LockHeld = true;
    }
    std::vector<model::CommandExecutionResult> out;
    // A list without a value is treated as empty and gives no results.
    for (const auto& c : commands.value_or(std::vector<model::Command>{})) {
        Seen.push_back(c.CommandID);
        // The fixed time keeps results the same from run to run.
        out.push_back({c.CommandID, true, model::Instant::FromUnix(1750000000)});
    }
    return out;
}

kvirn::Result<model::ProofOfAuditRequest> ProofOfAuditRequest(local::Card& card) {
    // Read before StartAudit, so a failure here leaves the card's audit cycle untouched.
    auto amount = card.AmountStatus();
    if (!amount) return Fail(Wrap(amount.error(), "Error while executing Start Audit command"));
    auto reply = card.StartAudit();
    if (!reply) return Fail(Wrap(reply.error(), "Error while executing Start Audit command"));
    return model::ProofOfAuditRequest{codec::Base64(*reply), amount->Sum, amount->Limit};
}

}  // namespace kvirn::taxcore::local::testing
