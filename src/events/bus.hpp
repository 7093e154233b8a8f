// The in-process event bus: typed publish and subscribe, delivered synchronously on the
// publisher's thread in subscription order. Handlers cannot be removed.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "events/events.hpp"

namespace kvirn::events {

class Bus {
public:
    Bus() = default;
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // Adds a handler at the end of T's list; it receives each published T by value.
    template <class T>
    void Subscribe(std::function<void(T)> handler) {
        auto h = std::make_shared<const Erased>(
            [fn = std::move(handler)](const void* ev) { fn(*static_cast<const T*>(ev)); });
        Add(typeid(T), std::move(h));
    }

    // Calls every handler of T's exact type, in subscription order, before it returns. A
    // failing handler is logged "Event listener failed" and the next one still runs.
    template <class T>
    void Publish(const T& ev) {
        Deliver(typeid(T), &ev);
    }

    // A Notification of that level with no title, the key as text and the arguments.
    void NotifyInfo(std::string_view key, std::vector<Value> args = {});
    void NotifyWarning(std::string_view key, std::vector<Value> args = {});
    void NotifyError(std::string_view key, std::vector<Value> args = {});

private:
    using Erased = std::function<void(const void*)>;
    using List = std::vector<std::shared_ptr<const Erased>>;

    void Add(const std::type_info& t, std::shared_ptr<const Erased> h);
    void Deliver(const std::type_info& t, const void* ev);

    std::shared_mutex mu;
    std::unordered_map<std::type_index, List> subs;
};

std::shared_ptr<Bus> NewBus();

}  // namespace kvirn::events
