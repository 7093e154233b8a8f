// The card's turns: invoices wait here for the card, one at a time, their addresses taking
// turns. Each address's invoices go in the order they came; between addresses the card goes
// to the one that has had the least of it, an invoice counting a quantum (about what an
// ordinary invoice costs) plus its size. So an invoice waits at most about one turn of every
// other waiting address, and an address of large invoices has fewer turns than one of small
// ones.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "esdc/invoice/caller.hpp"
#include "lib/error/error.hpp"

namespace kvirn::esdc::invoice {

// What every invoice costs its address's turn on top of its size.
inline constexpr uint64_t kTurnQuantum = 64 << 10;

// The order of the turns, without waiting: who comes next when the card is free. Each key's
// line starts its next invoice where its last one ended, and the card goes to the line that
// starts earliest; among equals to the one waiting longest (a line waits from its arrival, or
// from the end of its own turn). The virtual time moves a quantum past the start of each
// invoice handed out, so it runs with the card's work however many lines come and go, and no
// line waiting lags it by more than a quantum: an invoice waits for about one turn of each line
// waiting when it came. A line that arrives starts no earlier than the virtual time, and owes
// what its last invoices cost beyond a quantum each, as a line new to the card owes nothing; it
// is forgotten once that no longer counts. When nobody waits and the card is free, the past is
// forgotten.
class TurnOrder {
public:
    explicit TurnOrder(uint64_t quantum = kTurnQuantum) : quantum_(quantum) {}

    // A waiter of key (empty: a key of its own) whose invoice costs cost bytes; its number.
    uint64_t Arrive(const std::string& key, uint64_t cost);
    // The card is free: the waiter whose turn it is, out of the queue; none when nobody waits.
    std::optional<uint64_t> Next();
    // The waiter goes without its turn; its line keeps its place.
    void Leave(uint64_t id);
    size_t Waiting() const { return where_.size(); }
    // Lines known (waiting, or still owing for the card's work); for tests of what is kept.
    size_t Lines() const { return lines_.size(); }

private:
    struct Waiter {
        uint64_t id, cost;
    };
    struct Line {
        std::deque<Waiter> waiting;
        uint64_t start = 0;   // of its first waiter, in virtual time
        uint64_t finish = 0;  // of the last invoice it had
        uint64_t since = 0;   // when its waiting began
    };
    // Forgets a line with nobody waiting that owes nothing beyond a quantum.
    void Prune(std::map<std::string, Line>::iterator it);

    const uint64_t quantum_;
    uint64_t now_ = 0;    // the virtual time
    uint64_t clock_ = 0;  // orders arrivals and turns
    uint64_t ids_ = 0;
    std::string held_;  // the line of the invoice last handed out
    std::map<std::string, Line> lines_;
    std::unordered_map<uint64_t, std::string> where_;  // waiter -> its line
};

// The card's turns for callers on many threads: Take waits for the caller's turn, which it
// holds until the Turn ends.
class Turns {
public:
    explicit Turns(uint64_t quantum = kTurnQuantum) : order_(quantum) {}
    Turns(const Turns&) = delete;
    Turns& operator=(const Turns&) = delete;

    class Turn {
    public:
        Turn() = default;
        Turn(Turn&& o) noexcept : turns_(o.turns_) { o.turns_ = nullptr; }
        Turn& operator=(Turn&& o) noexcept;
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn() { End(); }
        // Gives the card to the next; safe twice.
        void End();

    private:
        friend class Turns;
        explicit Turn(Turns* t) : turns_(t) {}
        Turns* turns_ = nullptr;
    };

    // Waits for the caller's turn (by its Key, counting its Cost); ErrClientGone once its Done
    // stops first, or when it has already left.
    Result<Turn> Take(const Caller& caller);
    size_t Waiting() const;

private:
    struct Slot {
        std::condition_variable_any wake;
        bool given = false;
    };
    // Under mu_: gives the free card to the next waiter, if any.
    void Hand();
    void Give();

    mutable std::mutex mu_;
    TurnOrder order_;
    bool held_ = false;
    std::unordered_map<uint64_t, Slot*> slots_;
};

}  // namespace kvirn::esdc::invoice
