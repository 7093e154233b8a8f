/*
 * Keeps one list of type-erased handlers per event type and runs them on the publishing thread.
 * Add and Deliver share the map under a reader-writer lock, so publishers can look up handlers
 * side by side while a subscription waits its turn. The Notify functions go through Publish like
 * other events.
 */
#include "events/bus.hpp"

#include <mutex>

#include "logging/log.hpp"
#include "logging/panic.hpp"

namespace kvirn::events {

std::string_view String(CardState s) {
    switch (s) {
        case CardState::Inactive: return "Inactive";
        case CardState::Locked: return "Locked";
        case CardState::Active: return "Active";
    }
    return "";
}

std::string_view String(Level l) {
    switch (l) {
        case Level::Info: return "INFO";
        case Level::Warning: return "WARNING";
        case Level::Error: return "ERROR";
    }
    return "";
}

std::shared_ptr<Bus> NewBus() { return std::make_shared<Bus>(); }

void Bus::Add(const std::type_info& t, std::shared_ptr<const Erased> h) {
    std::unique_lock lock(mu);
    subs[std::type_index(t)].push_back(std::move(h));
}

void Bus::Deliver(const std::type_info& t, const void* ev) {
    // Copies the list of shared pointers so that the lock is free while handlers run. A handler
    // may then subscribe on this bus; with the shared lock still held, Add would wait for it
    // forever.
    List handlers;
    {
        std::shared_lock lock(mu);
        auto it = subs.find(std::type_index(t));
        if (it == subs.end()) return;
        handlers = it->second;
    }
    for (const auto& h : handlers) {
        try {
            (*h)(ev);
        } catch (...) {
            // Catching here keeps a throwing handler from ending the loop or reaching the
            // publisher.
            logging::Error("Event listener failed",
                           {{"event", logging::TypeName(t)}, {"panic", logging::CurrentPanic()}});
        }
    }
}

void Bus::NotifyInfo(std::string_view key, std::vector<Value> args) {
    Publish(Notification{Level::Info, "", std::string(key), std::move(args)});
}

void Bus::NotifyWarning(std::string_view key, std::vector<Value> args) {
    Publish(Notification{Level::Warning, "", std::string(key), std::move(args)});
}

void Bus::NotifyError(std::string_view key, std::vector<Value> args) {
    Publish(Notification{Level::Error, "", std::string(key), std::move(args)});
}

}  // namespace kvirn::events
