// Small fakes of the command service's consumer interfaces: a scripted Reporter standing in
// for the TaxCore client, and a scripted Card.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "taxcore/commands/executors.hpp"
#include "taxcore/commands/service.hpp"

namespace kvirn::taxcore::commands::testing {

// The payload of the fake's connection problems.
struct Offline {};

// Whether the error is one of FakeReporter's connection problems.
bool IsOffline(const Error& e);

// How the fake answers a report.
enum class Answer { Accept, Decline, Offline, Refuse };

class FakeReporter final : public Reporter {
public:
    Result<bool> NotifyCommandProcessed(const model::CommandExecutionResult& result) override;

    // The answer for every id without one of its own (Accept at first).
    void SetDefault(Answer a);
    void Set(const std::string& commandId, Answer a);
    // "id=true" or "id=false" per report, in order.
    std::vector<std::string> Reports() const;

private:
    mutable std::mutex mu_;
    Answer default_ = Answer::Accept;
    std::map<std::string, Answer> answers_;
    std::vector<std::string> reports_;
};

class FakeCard final : public Card {
public:
    Result<model::AmountStatus> AmountStatus() override;
    Result<bool> EndAudit(std::span<const uint8_t> proof) override;
    Result<std::vector<uint8_t>> ExecuteSECommand(std::span<const uint8_t> data) override;
    Result<model::Subject> Subject() override;

    // Back to the first state: accepting, no errors, nothing seen.
    void Reset();

    // Scripted answers; an error set here is given by that call.
    std::mutex mu;
    std::vector<model::AmountStatus> amounts;  // given in turn; the last one repeats
    Error amountError;                          // given from amountErrorAt's call on (0: first)
    int amountErrorAt = 0;
    bool accept = true;
    Error endAuditError, seError, subjectError;
    std::string uid = "AB12CD34";

    // What reached the card.
    std::vector<std::vector<uint8_t>> proofs, seCommands;
    int amountCalls = 0;
    // Called inside EndAudit, e.g. to look at the fiscal lock.
    std::function<void()> onEndAudit;
};

}  // namespace kvirn::taxcore::commands::testing
