// The device's notices to TaxCore and the commands that come with them: the online notice of
// the "NotifyOnline" task and of activation, the offline notice at shutdown, and the request
// for the initialisation commands while the configuration is incomplete.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "lib/error/error.hpp"
#include "model/audit_records.hpp"
#include "taxcore/commands/service.hpp"

namespace kvirn::taxcore::commands {

// What the notices need of the TaxCore client.
class Link {
public:
    virtual ~Link() = default;
    virtual Result<std::vector<model::Command>> InitializationCommands() = 0;
    virtual Result<std::vector<model::Command>> NotifyOnlineStatus(bool online) = 0;
};

// The TaxCore client (or any type with the same calls) as a Link.
template <class T>
class LinkOf final : public Link {
public:
    explicit LinkOf(std::shared_ptr<T> t) : t_(std::move(t)) {}
    Result<std::vector<model::Command>> InitializationCommands() override { return t_->InitializationCommands(); }
    Result<std::vector<model::Command>> NotifyOnlineStatus(bool online) override {
        return t_->NotifyOnlineStatus(online);
    }

private:
    std::shared_ptr<T> t_;
};

class Online {
public:
    struct Deps {
        std::shared_ptr<commands::Link> TaxCore;
        std::shared_ptr<Service> Commands;
        // Whether the cached TaxCore configuration has every item.
        std::function<bool()> ConfigComplete;
        std::function<bool(const Error&)> IsConnectionProblem;
    };

    // Fails when a member is missing.
    static Result<std::unique_ptr<Online>> New(Deps deps);
    explicit Online(Deps deps) : d_(std::move(deps)) {}

    // While the configuration is incomplete: asks for the initialisation commands and runs
    // them unforced. A failure other than a connection problem is logged.
    void RequestInitialization();
    // The online notice after activation; its commands are left to NotifyOnline. A failure
    // that is not a connection problem is the error.
    Result<void> NotifyActive();
    // The "NotifyOnline" task: the online notice, its commands forced, then the
    // initialisation commands while the configuration is incomplete. Never an error.
    Result<void> NotifyOnline();
    // The offline notice at shutdown; a failure other than a connection problem is logged.
    void NotifyOffline();

private:
    Deps d_;
};

}  // namespace kvirn::taxcore::commands
