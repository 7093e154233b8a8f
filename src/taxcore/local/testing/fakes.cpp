#include "taxcore/local/testing/fakes.hpp"

#include <regex>

#include "esdc/store/store.hpp"
#include "lib/codec/codec.hpp"
#include "lib/text/text.hpp"

namespace kvirn::taxcore::local::testing {

kvirn::Result<std::vector<uint8_t>> FakeCard::StartAudit() {
    if (StartAuditError) return Fail(Error::New("card: start audit refused"));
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
    for (const auto& c : commands.value_or(std::vector<model::Command>{})) {
        Seen.push_back(c.CommandID);
        out.push_back({c.CommandID, true, model::Instant::FromUnix(1750000000)});
    }
    return out;
}

kvirn::Result<std::optional<model::StartAudit>> StartAuditRange(const std::vector<std::string>& folders) {
    static const std::regex pattern("^[a-z0-9]+-[a-z0-9]+-([0-9]+)\\.json$");
    int64_t lo = 0, hi = 0;
    for (const auto& f : folders) {
        auto entries = TRY(esdc::store::ListDir(f));
        for (const auto& e : entries) {
            std::smatch m;
            std::string name = kvirn::text::ToLower(e.Name);
            if (!std::regex_match(name, m, pattern)) continue;
            int64_t n = std::stoll(m[1].str());
            if (lo == 0 || n < lo) lo = n;
            if (n > hi) hi = n;
        }
    }
    if (lo == 0 && hi == 0) return std::nullopt;
    return model::StartAudit{lo, hi};
}

kvirn::Result<model::ProofOfAuditRequest> ProofOfAuditRequest(local::Card& card) {
    auto amount = card.AmountStatus();
    if (!amount) return Fail(Wrap(amount.error(), "Error while executing Start Audit command"));
    auto reply = card.StartAudit();
    if (!reply) return Fail(Wrap(reply.error(), "Error while executing Start Audit command"));
    return model::ProofOfAuditRequest{codec::Base64(*reply), amount->Sum, amount->Limit};
}

}  // namespace kvirn::taxcore::local::testing
