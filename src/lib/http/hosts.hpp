// The server's connections by host (HostKey of the peer address): how many each has open, and
// those waiting for a request, the longest waiting first. At the connection cap the one that
// makes room is of the host holding the most, so that a flood of connections from some hosts
// closes their own and never those of the others. Not thread-safe (the I/O thread's).
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/http/conn.hpp"

namespace kvirn::http {

class Hosts {
public:
    void Opened(const Conn& c) {
        Change(c.host, [](Host& h) { ++h.open; });
    }
    void Closed(const Conn& c) {
        Change(c.host, [](Host& h) { --h.open; });
    }
    // c waits for a request now, or no longer.
    void Wait(const std::shared_ptr<Conn>& c) {
        if (c->waiting) return;
        Change(c->host, [&](Host& h) { c->waitPos = h.waiting.insert(h.waiting.end(), c); });
        c->waiting = true;
    }
    void Unwait(Conn& c) {
        if (!c.waiting) return;
        Change(c.host, [&](Host& h) { h.waiting.erase(c.waitPos); });
        c.waiting = false;
    }
    // The connection to close for room: the longest waiting of the host that holds the most
    // connections and has one waiting; null when none waits.
    std::shared_ptr<Conn> Crowded() const {
        if (crowded_.empty()) return nullptr;
        return hosts_.at(crowded_.rbegin()->second).waiting.front();
    }
    bool AnyWaiting() const { return !crowded_.empty(); }
    std::vector<std::shared_ptr<Conn>> AllWaiting() const {
        std::vector<std::shared_ptr<Conn>> out;
        for (const auto& [key, h] : hosts_) out.insert(out.end(), h.waiting.begin(), h.waiting.end());
        return out;
    }

private:
    struct Host {
        size_t open = 0;
        std::list<std::shared_ptr<Conn>> waiting;  // the longest waiting first
    };
    // Changes the host's counts, keeping crowded_ in order; a host with nothing open goes.
    template <class F>
    void Change(const std::string& key, F change) {
        Host& h = hosts_[key];
        if (!h.waiting.empty()) crowded_.erase({h.open, key});
        change(h);
        if (!h.waiting.empty()) crowded_.emplace(h.open, key);
        else if (h.open == 0) hosts_.erase(key);
    }

    std::unordered_map<std::string, Host> hosts_;
    std::set<std::pair<size_t, std::string>> crowded_;  // (open, host) of the hosts with one waiting
};

}  // namespace kvirn::http
