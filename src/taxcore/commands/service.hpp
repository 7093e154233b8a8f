// The command service: runs TaxCore's commands through the executor registered for each
// type, keeps every outcome as a result file of the current card ("commands" folder) until
// TaxCore accepts it, and parses the commands file of a local audit.
//
// The service has no lock: the registry is filled once before any command runs, each
// executor guards what it touches, and result files are replaced atomically. Two overlapping
// SubmitResults runs may report one result twice.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "esdc/store/store.hpp"
#include "lib/error/error.hpp"
#include "model/audit_records.hpp"
#include "model/fiscal_time.hpp"

namespace kvirn::taxcore::commands {

// The handler of one command type.
class Executor {
public:
    virtual ~Executor() = default;
    // true: done; false without an error: refused.
    virtual Result<bool> Execute(const model::Command& command) = 0;
    // What this executor would produce already exists, so an unforced run may skip it.
    virtual bool Initialized() = 0;
    // The cached TaxCore configuration must be reloaded after this executor ran or was skipped.
    virtual bool RefreshConfiguration() = 0;
    virtual model::CommandType Type() const = 0;
};

// What the service needs of the TaxCore client: one result reported.
class Reporter {
public:
    virtual ~Reporter() = default;
    // true when TaxCore accepted the report.
    virtual Result<bool> NotifyCommandProcessed(const model::CommandExecutionResult& result) = 0;
};

// The TaxCore client (or any type with the same call) as a Reporter. A call giving
// Result<void> counts as accepted when it succeeds.
template <class T>
class ReporterOf final : public Reporter {
public:
    explicit ReporterOf(std::shared_ptr<T> t) : t_(std::move(t)) {}
    Result<bool> NotifyCommandProcessed(const model::CommandExecutionResult& result) override {
        auto r = t_->NotifyCommandProcessed(result);
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(r)>, Result<void>>) {
            if (!r) return Fail(r.error());
            return true;
        } else {
            return r;
        }
    }

private:
    std::shared_ptr<T> t_;
};

class Service {
public:
    struct Deps {
        // Result files go to the "commands" folder of the current card's UID root.
        std::shared_ptr<esdc::store::Store> Store;
        std::shared_ptr<commands::Reporter> Reporter;
        // The fiscal clock's current time.
        std::function<model::Instant()> Now;
        // Reloads the cached TaxCore configuration; may be absent.
        std::function<void()> Refresh;
        // Whether an error of the Reporter is a TaxCore connection problem: such failures are
        // retried on the next run without a log line.
        std::function<bool(const Error&)> IsConnectionProblem;
    };

    // Fails when Store, Reporter, Now or IsConnectionProblem is missing.
    static Result<std::unique_ptr<Service>> New(Deps deps);

    // Appends to the registry, in order; the first executor of a type handles it.
    void Register(std::vector<std::shared_ptr<Executor>> executors);

    // The audit service's form: execute(commands, force, false).
    std::vector<model::CommandExecutionResult> Execute(const model::List<model::Command>& commands, bool force);
    // A local audit's commands: forced; results are only given back, never stored or reported.
    std::vector<model::CommandExecutionResult> ExecuteLocal(const model::List<model::Command>& commands);
    // Runs every command in order (a missing list does nothing), reloads the configuration once
    // when an executor asks for it, and, unless local, stores each result and submits them all.
    std::vector<model::CommandExecutionResult> execute(const model::List<model::Command>& commands, bool force,
                                                       bool local);

    // The "commands" folder of the current card can be listed and holds a ".json" file.
    bool PendingResults() const;
    // Reports every stored result in name order and deletes those TaxCore accepted.
    void SubmitResults();

private:
    explicit Service(Deps deps) : d_(std::move(deps)) {}

    // The result and whether it asks for a configuration reload.
    std::pair<model::CommandExecutionResult, bool> executeOne(const model::Command& command, bool force);
    model::CommandExecutionResult result(const model::Command& command, bool success) const;
    Executor* find(const model::CommandType& type) const;

    Deps d_;
    std::vector<std::shared_ptr<Executor>> executors_;
};

// The result file's name for a command id: the id when it is a safe file name, else the
// lower-case hexadecimal SHA-256 of the id. The store adds ".json".
std::string ResultName(std::string_view commandId);

// A commands file: a byte order mark and surrounding white space are dropped; then either a
// JSON array of commands, or an object whose "commands" holds one ("no commands" without it).
Result<std::vector<model::Command>> ParseCommandsFile(std::string_view bytes);

}  // namespace kvirn::taxcore::commands
