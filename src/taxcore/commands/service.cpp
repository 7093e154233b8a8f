/*
 * Runs TaxCore commands one at a time, turns each into a success or failure result, and gets those
 * results to TaxCore by way of files. The path runs through execute: executeOne picks the executor
 * and returns the outcome with a reload flag, then a non-local run persists the results and
 * SubmitResults sends whatever the commands folder holds. Sending from the folder and not from
 * memory lets a result left by an earlier run go out with a later one. Executors have to be
 * registered before commands run, since a type without one gives a failed result.
 */
#include "taxcore/commands/service.hpp"

#include <openssl/evp.h>

#include "lib/codec/codec.hpp"
#include "lib/json/json.hpp"
#include "lib/text/text.hpp"
#include "logging/log.hpp"

namespace kvirn::taxcore::commands {

namespace store = esdc::store;
using model::Command;
using model::CommandExecutionResult;

// The checks run in this order, so with several members missing only the first is named. Refresh
// is not checked here because execute tests it before the call; the four others are used without a
// test.
Result<std::unique_ptr<Service>> Service::New(Deps deps) {
    if (!deps.Store) return Fail(Error::New("commands: Store is required"));
    if (!deps.Reporter) return Fail(Error::New("commands: Reporter is required"));
    if (!deps.Now) return Fail(Error::New("commands: Now is required"));
    if (!deps.IsConnectionProblem) return Fail(Error::New("commands: IsConnectionProblem is required"));
    return std::unique_ptr<Service>(new Service(std::move(deps)));
}

void Service::Register(std::vector<std::shared_ptr<Executor>> executors) {
    // Null entries are dropped here, which lets find dereference each entry without a check.
    for (auto& e : executors)
        if (e) executors_.push_back(std::move(e));
}

std::vector<CommandExecutionResult> Service::Execute(const model::List<Command>& commands, bool force) {
    return execute(commands, force, false);
}

std::vector<CommandExecutionResult> Service::ExecuteLocal(const model::List<Command>& commands) {
    return execute(commands, true, true);
}

std::vector<CommandExecutionResult> Service::execute(const model::List<Command>& commands, bool force, bool local) {
    // A missing list returns before SubmitResults, so stored results are not sent; an empty list
    // goes on and sends them.
    if (!commands) return {};
    logging::Debug("Executing commands", {{"size", commands->size()}});
    std::vector<CommandExecutionResult> results;
    results.reserve(commands->size());
    bool refresh = false;
    for (const auto& c : *commands) {
        auto [r, again] = executeOne(c, force);
        results.push_back(std::move(r));
        refresh = refresh || again;
    }
    // Runs after the whole list, so two commands that both ask for a reload cause one, and before
    // any result is stored or sent.
    if (refresh && d_.Refresh) d_.Refresh();
    if (local) return results;

    for (const auto& r : results) {
        // A failed write costs only the stored copy: the result is still returned to the caller
        // and the loop goes on with the next one.
        if (auto stored = d_.Store->Persist(store::CommandsDir, ResultName(r.CommandID), r); !stored)
            logging::Error("Couldn't persist Command Execution Result", {{"commandId", r.CommandID}, {"err", stored.error()}});
    }
    SubmitResults();
    return results;
}

Executor* Service::find(const model::CommandType& type) const {
    for (const auto& e : executors_)
        if (e->Type() == type) return e.get();
    return nullptr;
}

std::pair<CommandExecutionResult, bool> Service::executeOne(const Command& c, bool force) {
    const std::string type(c.Type.Name());
    Executor* e = find(c.Type);
    if (!e) {
        logging::Error("Couldn't find any executors for supplied command", {{"type", type}, {"commandId", c.CommandID}});
        return {result(c, false), false};
    }
    const std::string executor(e->Type().Name());
    // A skipped command is reported as a success and can still ask for a reload; force goes past
    // this check even when the data exists.
    if (!force && e->Initialized()) {
        logging::Debug("Skipping initialized command", {{"type", type}, {"commandId", c.CommandID}, {"executor", executor}});
        return {result(c, true), e->RefreshConfiguration()};
    }
    logging::Info("Starting command execution", {{"type", type}, {"commandId", c.CommandID}, {"executor", executor}});
    auto done = e->Execute(c);
    if (!done) {
        logging::Error("Error while executing command",
                       {{"type", type}, {"commandId", c.CommandID}, {"executor", executor}, {"err", done.error()}});
        return {result(c, false), false};
    }
    if (!*done) {
        logging::Error("Command execution failed", {{"type", type}, {"commandId", c.CommandID}, {"executor", executor}});
        return {result(c, false), false};
    }
    logging::Info("Command sucessfully executed", {{"type", type}, {"commandId", c.CommandID}, {"executor", executor}});
    return {result(c, true), e->RefreshConfiguration()};
}

CommandExecutionResult Service::result(const Command& c, bool success) const {
    return {c.CommandID, success, d_.Now().WithStyle(model::StyleLocal)};
}

bool Service::PendingResults() const {
    auto files = d_.Store->JSONFiles(store::CommandsDir);
    return files && !files->empty();
}

void Service::SubmitResults() {
    auto files = d_.Store->JSONFiles(store::CommandsDir);
    if (!files) {
        logging::Error("Failed to read command execution results", {{"err", files.error()}});
        return;
    }
    for (const auto& f : *files) {
        CommandExecutionResult r;
        // Each continue in this loop leaves the file where it is, so the next run tries it again
        // and one bad file does not hold up the others.
        if (auto read = store::ReadJSON(f.Path, r); !read) {
            logging::Error("Failed to read command execution result", {{"file", f.Path}, {"err", read.error()}});
            continue;
        }
        auto accepted = d_.Reporter->NotifyCommandProcessed(r);
        if (!accepted) {
            if (!d_.IsConnectionProblem(accepted.error()))
                logging::Error("Failed to submit Command Execution Result", {{"err", accepted.error()}});
            continue;
        }
        if (!*accepted) continue;
        // The file is deleted by its own path: its name may be the hash of the id.
        if (auto removed = store::RemoveFile(f.Path); !removed)
            logging::Error("Failed to remove Command Execution Result", {{"err", removed.error()}});
    }
}

std::string ResultName(std::string_view id) {
    if (store::SafeName(id)) return std::string(id);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(id.data(), id.size(), md, &n, EVP_sha256(), nullptr);
    // SHA-256 yields 32 bytes, so the name is 64 characters long whatever the length of the id.
    return codec::HexLower({md, n});
}

Result<std::vector<Command>> ParseCommandsFile(std::string_view bytes) {
    // The mark goes first so that blanks behind it are trimmed too and '[' is the first byte
    // tested below.
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    bytes = text::TrimSpace(bytes);
    if (bytes.starts_with('[')) {
        model::List<Command> list;
        TRY(json::Unmarshal(bytes, list));
        return list.value_or(std::vector<Command>{});
    }
    model::Commands doc;
    TRY(json::Unmarshal(bytes, doc));
    // An absent and a null "commands" both end here, while an empty array passes and gives an
    // empty vector.
    if (!doc.Items) return Fail(Error::New("no commands"));
    return std::move(*doc.Items);
}

}  // namespace kvirn::taxcore::commands
