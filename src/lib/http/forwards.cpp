/*
 * Issues the tickets by which the server knows this process's own forwards, and bounds how many
 * forwards of normal work run at once. Issue and Take both end in Make, which records the id in
 * live_; Claim looks it up there, and the ticket's End removes it and gives back its place. Two
 * locks divide the state: mu_ guards live_, placeMu_ the places, queues and turns. They are not
 * held together, so Make and End let go of mu_ before calling Free.
 */
#include "lib/http/forwards.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "lib/http/peer.hpp"
#include "lib/http/server.hpp"
#include "lib/http/workers.hpp"

namespace kvirn::http {

namespace {

constexpr size_t kIDBytes = 16;
constexpr size_t kPlacesPerCore = 2;

std::optional<std::string> RandomID() {
    unsigned char b[kIDBytes];
    size_t done = 0;
    while (done < sizeof b) {
        // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on from
        // done.
        ssize_t n = ::getrandom(b + done, sizeof b - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        done += static_cast<size_t>(n);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string id;
    for (unsigned char c : b) {
        id += hex[c >> 4];
        id += hex[c & 15];
    }
    return id;
}

}  // namespace

// The source is left without an owner, so its own End does nothing and the id is erased once.
Forwards::Ticket::Ticket(Ticket&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)), id_(std::exchange(o.id_, {})), place_(std::exchange(o.place_, {})) {}

Forwards::Ticket& Forwards::Ticket::operator=(Ticket&& o) noexcept {
    if (this != &o) {
        End();
        owner_ = std::exchange(o.owner_, nullptr);
        id_ = std::exchange(o.id_, {});
        place_ = std::exchange(o.place_, {});
    }
    return *this;
}

void Forwards::Ticket::End() {
    if (!owner_) return;
    {
        std::lock_guard l(owner_->mu_);
        owner_->live_.erase(id_);
    }
    if (!place_.empty()) owner_->Free(place_);
    owner_ = nullptr;
    id_.clear();
    place_.clear();
}

// The members build on each other in their declared order: 16 places give a share of 4, a queue of
// 128 and 32 waiting for one address. The lower bound of 1 keeps small settings usable, as 3 / 4
// would be 0.
Forwards::Forwards(size_t places, size_t queue)
    : places_(places ? places : kPlacesPerCore * Cores()),
      share_(std::max<size_t>(1, places_ / 4)),
      queue_(queue ? queue : 8 * places_),
      peerQueue_(std::max<size_t>(1, queue_ / 4)) {}

std::optional<Forwards::Ticket> Forwards::Issue(std::string_view remoteAddr, std::function<bool()> gone) {
    return Make(remoteAddr, {}, std::move(gone));
}

std::optional<Forwards::Ticket> Forwards::Make(std::string_view remoteAddr, std::string place,
                                               std::function<bool()> gone) {
    auto id = RandomID();
    if (id) {
        std::lock_guard l(mu_);
        // An id already live is not overwritten; the caller gets no ticket, and the place goes
        // back below.
        if (live_.try_emplace(*id, Issued{AddressPart(remoteAddr), std::move(gone)}).second)
            return Ticket(this, std::move(*id), std::move(place));
    }
    if (!place.empty()) Free(place);
    return std::nullopt;
}

std::optional<Forwards::Ticket> Forwards::Take(std::string_view remoteAddr, std::stop_token stop) {
    const std::string host = HostKey(AddressPart(remoteAddr));
    // An empty place means a ticket without one, so an address without a key counts under "?".
    std::string key = host.empty() ? std::string(1, '?') : host;
    std::unique_lock l(placeMu_);
    auto h = held_.find(key);
    // Free places are never left while an address with room waits: one free is this one's.
    if (!queued_.contains(key) && placed_ < places_ && (h == held_.end() || h->second < share_)) {
        ++placed_;
        ++held_[key];
        l.unlock();
        return Make(remoteAddr, std::move(key));
    }
    // Beyond the bound: in line behind the address's others, its turn among the addresses.
    auto q = queued_.find(key);
    // waiting_ bounds the whole queue, the list's size that of one address.
    if (waiting_ >= queue_ || (q != queued_.end() && q->second.size() >= peerQueue_)) return std::nullopt;
    Waiter w;
    auto& mine = queued_[key];
    // An address stands in turns_ once, for as long as it has a list in queued_.
    if (mine.empty()) turns_.push_back(key);
    auto at = mine.insert(mine.end(), &w);
    ++waiting_;
    l.unlock();
    {
        http::Waiting waiting;  // the worker only waits meanwhile
        l.lock();
        // A grant made before this lock was retaken is not missed, because the flag is tested
        // before sleeping. When stop and a grant coincide, the grant wins.
        granted_.wait(l, stop, [&] { return w.granted; });
        --waiting_;
        if (!w.granted) {
            // Given up: out of the line, and the address out of the turns with its last.
            auto q = queued_.find(key);
            // w lives on this stack, so its pointer must leave the list before the return. A
            // granted waiter was already taken out by Hand.
            q->second.erase(at);
            if (q->second.empty()) {
                queued_.erase(q);
                turns_.remove(key);
            }
        }
        l.unlock();
    }
    if (!w.granted) return std::nullopt;
    // Hand has already counted the place for this address.
    return Make(remoteAddr, std::move(key));
}

// Gives back the address's place; the next in turn has it.
void Forwards::Free(const std::string& key) {
    {
        std::lock_guard l(placeMu_);
        --placed_;
        auto it = held_.find(key);
        if (it != held_.end() && --it->second == 0) held_.erase(it);
        Hand();
    }
    // All waiters share one condition variable, so each must wake to test its own flag; waking
    // just one could miss the one granted.
    granted_.notify_all();
}

// Under placeMu_: the places free go to the first originals of the addresses in turn whose
// share has room; an address with more waiting goes to the end of the turns.
void Forwards::Hand() {
    while (placed_ < places_) {
        // An address at its share is passed over but keeps its position. With a share of 2, a
        // first address holding 2 is skipped for a second holding 1.
        auto it = std::find_if(turns_.begin(), turns_.end(), [&](const std::string& k) {
            auto h = held_.find(k);
            return h == held_.end() || h->second < share_;
        });
        if (it == turns_.end()) return;
        const std::string key = *it;
        turns_.erase(it);
        auto q = queued_.find(key);
        q->second.front()->granted = true;
        q->second.pop_front();
        if (q->second.empty()) queued_.erase(q);
        else turns_.push_back(key);
        // Counted here rather than when the waiter wakes, so no other Take can slip into the place
        // meanwhile.
        ++placed_;
        ++held_[key];
    }
}

std::string Forwards::Claim(Request& r, bool loopback) const {
    const auto* values = r.Header.Values(kForwardHeader);
    if (!values) return {};
    const bool one = values->size() == 1;
    // The id is copied before Del removes the field, and Del comes before the checks so that a
    // refused field goes too.
    const std::string id = one ? values->front() : std::string();
    r.Header.Del(kForwardHeader);
    if (!loopback || !one || id.size() != 2 * kIDBytes) return {};
    std::lock_guard l(mu_);
    auto it = live_.find(id);
    if (it == live_.end()) return {};
    r.Forward = id;
    r.ForwardFor = it->second.client;
    r.state->originalGone = it->second.gone;
    return it->second.client;
}

size_t Forwards::Live() const {
    std::lock_guard l(mu_);
    return live_.size();
}

size_t Forwards::Placed() const {
    std::lock_guard l(placeMu_);
    return placed_;
}

size_t Forwards::Queued() const {
    // A granted original still counts here until its thread wakes.
    std::lock_guard l(placeMu_);
    return waiting_;
}

std::string AddressPart(std::string_view a) {
    if (a.starts_with('[')) {
        size_t close = a.find(']');
        return std::string(close == std::string_view::npos ? a : a.substr(1, close - 1));
    }
    size_t colon = a.rfind(':');
    // Only a single colon separates a port; "::1" has several and stays whole.
    if (colon != std::string_view::npos && a.find(':') == colon) a = a.substr(0, colon);
    return std::string(a);
}

}  // namespace kvirn::http
