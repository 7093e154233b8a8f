#include "taxcore/commands/testing/fakes.hpp"

namespace kvirn::taxcore::commands::testing {

bool IsOffline(const Error& e) { return e.As<Offline>() != nullptr; }

Result<bool> FakeReporter::NotifyCommandProcessed(const model::CommandExecutionResult& r) {
    std::lock_guard lock(mu_);
    // Recorded before the answer is chosen, so declined, offline and refused reports are listed
    // too.
    reports_.push_back(r.CommandID + (r.Success ? "=true" : "=false"));
    auto it = answers_.find(r.CommandID);
    switch (it == answers_.end() ? default_ : it->second) {
        case Answer::Accept: return true;
        case Answer::Decline: return false;
        case Answer::Offline: return Fail(Error::WithPayload("taxcore: internet not available", Offline{}));
        case Answer::Refuse: break;
    }
    return Fail(Error::New("taxcore: 500 Internal Server Error: boom"));
}

void FakeReporter::SetDefault(Answer a) {
    std::lock_guard lock(mu_);
    default_ = a;
}

void FakeReporter::Set(const std::string& id, Answer a) {
    std::lock_guard lock(mu_);
    answers_[id] = a;
}

std::vector<std::string> FakeReporter::Reports() const {
    std::lock_guard lock(mu_);
    return reports_;
}

void FakeCard::Reset() {
    std::lock_guard lock(mu);
    amounts.clear();
    // A default Error tests false, which the card methods take as no error.
    amountError = endAuditError = seError = subjectError = Error();
    amountErrorAt = 0;
    accept = true;
    proofs.clear();
    seCommands.clear();
    amountCalls = 0;
    onEndAudit = nullptr;
}

Result<model::AmountStatus> FakeCard::AmountStatus() {
    std::lock_guard lock(mu);
    // Counts failed calls too. With amountErrorAt 2, calls 0 and 1 succeed and every later one
    // fails.
    const int n = amountCalls++;
    if (amountError && n >= amountErrorAt) return Fail(amountError);
    if (amounts.empty()) return model::AmountStatus{};
    // With two amounts, calls 0, 1 and 2 use indexes 0, 1 and 1.
    return amounts[std::min<size_t>(n, amounts.size() - 1)];
}

Result<bool> FakeCard::EndAudit(std::span<const uint8_t> proof) {
    std::function<void()> hook;
    {
        std::lock_guard lock(mu);
        proofs.emplace_back(proof.begin(), proof.end());
        // Copied under the lock but run outside it, because a hook that locks mu or calls this
        // fake would otherwise deadlock.
        hook = onEndAudit;
    }
    if (hook) hook();
    std::lock_guard lock(mu);
    // Read after the hook, so the hook can still change this call's outcome.
    if (endAuditError) return Fail(endAuditError);
    return accept;
}

Result<std::vector<uint8_t>> FakeCard::ExecuteSECommand(std::span<const uint8_t> data) {
    std::lock_guard lock(mu);
    seCommands.emplace_back(data.begin(), data.end());
    if (seError) return Fail(seError);
    return std::vector<uint8_t>{0x90, 0x00};
}

Result<model::Subject> FakeCard::Subject() {
    std::lock_guard lock(mu);
    if (subjectError) return Fail(subjectError);
    model::Subject s;
    s.SerialNumber = uid;
    return s;
}

}  // namespace kvirn::taxcore::commands::testing
