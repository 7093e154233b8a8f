// The server's connections on the I/O thread, by what they wait for: their first request,
// their next one, or the rest of a request begun. At the connection cap the one that makes
// room is one that never sent a request, the longest waiting first, else the one that has
// sent nothing for longest; a connection in the middle of a request is never taken, whichever
// host holds it. Not thread-safe (the I/O thread's).
#pragma once

#include <array>
#include <cstddef>
#include <list>
#include <memory>
#include <vector>

#include "lib/http/conn.hpp"

namespace kvirn::http {

class Idle {
public:
    // c waits for its first request, for its next one, or reads one it has begun.
    void Fresh(const std::shared_ptr<Conn>& c) { Put(c, Conn::kFresh); }
    void Between(const std::shared_ptr<Conn>& c) { Put(c, Conn::kBetween); }
    void Reading(const std::shared_ptr<Conn>& c) { Put(c, Conn::kReading); }
    // c is none of these (its request is complete, or it closes).
    void Leave(Conn& c) {
        if (c.stage == Conn::kNone) return;
        lists_[c.stage].erase(c.stagePos);
        c.stage = Conn::kNone;
    }
    // The connection to close for room; null when every one is busy or mid-request.
    std::shared_ptr<Conn> Victim() const {
        for (auto s : {Conn::kFresh, Conn::kBetween})
            if (!lists_[s].empty()) return lists_[s].front();
        return nullptr;
    }
    // Every connection here, mid-request too.
    std::vector<std::shared_ptr<Conn>> All() const {
        std::vector<std::shared_ptr<Conn>> out;
        for (const auto& l : lists_) out.insert(out.end(), l.begin(), l.end());
        return out;
    }

private:
    // The stage's list takes c at its end, the longest there first.
    void Put(const std::shared_ptr<Conn>& c, Conn::Stage s) {
        if (c->stage == s) return;
        Leave(*c);
        c->stagePos = lists_[s].insert(lists_[s].end(), c);
        c->stage = s;
    }

    std::array<std::list<std::shared_ptr<Conn>>, Conn::kStages> lists_;  // by stage; kNone's stays empty
};

}  // namespace kvirn::http
