/*
 * Connects the card interfaces to PC/SC: connections pass their errors through MapErr, so callers
 * can test for two sentinels instead of many codes, and reader changes become callbacks. Listing
 * and connecting share one context, which is kept under a mutex and replaced once it is no longer
 * valid. Watching builds its own context through a factory and runs on the calling thread until
 * stop is requested. It remembers the last state of each reader and reports the difference to the
 * next one.
 */
#include "card/pcsc_backend.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>

#include "lib/text/text.hpp"
#include "logging/log.hpp"

namespace kvirn::card {

using namespace std::chrono_literals;
using pcsc::IsCode;

const Error ErrCardReset = Error::Sentinel("SCARD_W_RESET_CARD");
const Error ErrCardRemoved = Error::Sentinel("smart card removed");

// The sentinel becomes the cause and the original error enters only as text, so callers should
// test the result with Is. An empty error stays empty, and a code not listed here, such as a
// timeout, comes back unchanged.
Error MapErr(const Error& err) {
    if (!err) return {};
    auto joined = [&](const Error& sentinel) {
        return Error::WithCause(sentinel.Text() + ": " + err.Text(), sentinel);
    };
    if (IsCode(err, pcsc::SCARD_W_RESET_CARD)) return joined(ErrCardReset);
    // A lost service or handle counts as a removed card as well, since the connection is unusable
    // either way.
    for (uint32_t rc : {pcsc::SCARD_W_REMOVED_CARD, pcsc::SCARD_E_NO_SMARTCARD, pcsc::SCARD_E_READER_UNAVAILABLE,
                        pcsc::SCARD_E_INVALID_HANDLE, pcsc::SCARD_E_SERVICE_STOPPED, pcsc::SCARD_E_NO_SERVICE,
                        pcsc::SCARD_E_UNKNOWN_READER})
        if (IsCode(err, rc)) return joined(ErrCardRemoved);
    return err;
}

namespace {

// Owns the card handle. Ending a transaction, reconnecting and disconnecting all use LeaveCard, so
// none of them resets the card for other programs sharing it.
class PcscConn : public Conn {
public:
    explicit PcscConn(std::unique_ptr<pcsc::Card> card) : card_(std::move(card)) {}

    Result<void> BeginTransaction() override { return Mapped(card_->BeginTransaction()); }
    Result<void> EndTransaction() override { return Mapped(card_->EndTransaction(pcsc::LeaveCard)); }
    // After another program resets the card, PC/SC keeps failing calls on this handle until it is
    // reconnected, so this is the way on from ErrCardReset.
    Result<void> Reconnect() override {
        return Mapped(card_->Reconnect(pcsc::ShareShared, pcsc::ProtocolT1, pcsc::LeaveCard));
    }
    Result<void> Disconnect() override { return Mapped(card_->Disconnect(pcsc::LeaveCard)); }
    Result<std::vector<uint8_t>> Transmit(const std::vector<uint8_t>& apdu) override {
        auto r = card_->Transmit(apdu);
        if (!r) return Fail(MapErr(r.error()));
        return r;
    }

private:
    static Result<void> Mapped(Result<void> r) {
        if (!r) return Fail(MapErr(r.error()));
        return {};
    }
    std::unique_ptr<pcsc::Card> card_;
};

// A mute card sits in the reader but does not answer, so it is treated as absent.
bool Present(uint32_t s) { return (s & pcsc::StatePresent) && !(s & pcsc::StateMute); }

}  // namespace

// Nothing notifies the condition variable and the predicate is false, so the wait ends by timeout
// or by stop. wait_for returns false in both cases, and the stop state tells them apart.
bool Wait(std::stop_token stop, std::chrono::milliseconds d) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

// Callers get their own shared_ptr, so the context object outlives the lock. If establishing
// fails, ctx_ is still empty and the next call tries again.
Result<std::shared_ptr<pcsc::Context>> PCSC::Shared() {
    std::lock_guard lock(mu_);
    if (ctx_ && ctx_->IsValid()) return ctx_;
    if (ctx_) {
        (void)ctx_->Release();
        ctx_.reset();
    }
    ctx_ = TRY(pcsc::Context::EstablishContext(0));
    return ctx_;
}

Result<std::vector<std::string>> PCSC::ReadersWithCard() {
    auto ctx = TRY(Shared());
    auto readers = TRY(ctx->ListReaders());
    logging::Debug("Detected card readers", {{"readers", text::ListText(readers)}});
    std::vector<pcsc::ReaderState> states;
    // State 0 means "unaware", which makes PC/SC answer with the actual state; the zero timeout
    // below keeps this a query, not a wait.
    for (const auto& r : readers) states.push_back({r, 0, 0, 0, {}});
    auto waited = ctx->GetStatusChange(states, 0s);
    std::vector<std::string> out;
    if (!waited) {
        // A timeout gives an empty list. Other errors are returned as they are, without MapErr.
        if (!IsCode(waited.error(), pcsc::SCARD_E_TIMEOUT)) return Fail(waited.error());
        return out;
    }
    for (const auto& s : states)
        if (Present(s.EventState)) out.push_back(s.Reader);
    return out;
}

Result<std::unique_ptr<Conn>> PCSC::Connect(const std::string& reader) {
    auto ctx = TRY(Shared());
    auto card = ctx->Connect(reader, pcsc::ShareShared, pcsc::ProtocolT1);
    // Only the connect error is mapped; a failure to get the context passes through TRY unchanged.
    if (!card) return Fail(MapErr(card.error()));
    return std::unique_ptr<Conn>(new PcscConn(std::move(*card)));
}

void PCSC::Watch(std::stop_token stop, const std::function<void(const WatchEvent&)>& callback) {
    WatchReaders(
        stop,
        []() -> Result<std::shared_ptr<WatchContext>> {
            auto c = TRY(pcsc::Context::EstablishContext(0));
            return std::shared_ptr<WatchContext>(std::make_shared<WatchContextOf<pcsc::Context>>(std::move(c)));
        },
        callback);
}

// Each round makes sure there is a context, lists the readers, waits up to a second for a change
// and compares states. The callback runs on this thread, so a slow one delays later events.
void WatchReaders(std::stop_token stop, const EstablishFn& establish,
                  const std::function<void(const WatchEvent&)>& callback) {
    std::shared_ptr<WatchContext> ctx;
    std::map<std::string, uint32_t> known;  // last event state without CHANGED
    uint32_t pnpState = 0;
    // Limits an outage to one WatchUnavailable, although the loop retries every second. It is
    // cleared once readers can be listed again.
    bool unavailableReported = false;
    // CHANGED is set by PC/SC on output. It is stripped so that the stored state can be handed
    // back as the current one in the next wait.
    const auto noChanged = [](uint32_t s) { return s & ~uint32_t(pcsc::StateChanged); };
    const auto release = [&] {
        if (ctx) (void)ctx->Release();
        ctx.reset();
    };

    while (!stop.stop_requested()) {
        if (!ctx || !ctx->IsValid()) {
            release();
            auto c = establish();
            if (!c) {
                if (!unavailableReported) callback({WatchUnavailable, "", c.error()});
                unavailableReported = true;
                if (!Wait(stop, 1s)) break;
                continue;
            }
            ctx = *c;
        }

        auto readers = ctx->ListReaders();
        if (!readers) {
            const Error& err = readers.error();
            const bool unavailable = IsCode(err, pcsc::SCARD_E_NO_READERS_AVAILABLE) ||
                                     IsCode(err, pcsc::SCARD_E_SERVICE_STOPPED) ||
                                     IsCode(err, pcsc::SCARD_E_NO_SERVICE);
            // Without a reader list no card can be followed, so those last seen as present are
            // reported removed before the outage itself.
            for (const auto& [name, state] : known)
                if (state & pcsc::StatePresent) callback({WatchRemoved, name, {}});
            known.clear();
            if (unavailable) {
                if (!unavailableReported) callback({WatchUnavailable, "", err});
                unavailableReported = true;
            } else {
                callback({WatchError, "", err});
            }
            // Having no readers is not in this list: that context still works and is used below to
            // wait for one to be plugged in.
            if (IsCode(err, pcsc::SCARD_E_SERVICE_STOPPED) || IsCode(err, pcsc::SCARD_E_NO_SERVICE) ||
                IsCode(err, pcsc::SCARD_E_INVALID_HANDLE))
                release();
            if (ctx) {
                std::vector<pcsc::ReaderState> pnp{{PCSC::kPnP, 0, pnpState, 0, {}}};
                // A change lists the readers again at once; a timeout or error falls through to
                // the plain one-second wait.
                if (ctx->GetStatusChange(pnp, 1s)) {
                    pnpState = noChanged(pnp[0].EventState);
                    continue;
                }
            }
            if (!Wait(stop, 1s)) break;
            continue;
        }

        for (auto it = known.begin(); it != known.end();) {
            if (std::find(readers->begin(), readers->end(), it->first) == readers->end()) {
                if (it->second & pcsc::StatePresent) callback({WatchRemoved, it->first, {}});
                it = known.erase(it);
            } else {
                ++it;
            }
        }
        std::vector<pcsc::ReaderState> states;
        for (const auto& r : *readers) {
            // A new reader starts at state 0, so the wait returns at once and a card already
            // inside is reported as inserted.
            auto k = known.find(r);
            states.push_back({r, 0, k == known.end() ? 0 : k->second, 0, {}});
        }
        // The extra entry wakes the wait when readers come or go, so a new one need not wait for
        // the timeout.
        states.push_back({PCSC::kPnP, 0, pnpState, 0, {}});

        auto waited = ctx->GetStatusChange(states, 1s);
        unavailableReported = false;
        if (!waited) {
            const Error& err = waited.error();
            // A timeout only means that nothing changed. It also bounds how long a stop request
            // goes unnoticed.
            if (IsCode(err, pcsc::SCARD_E_TIMEOUT)) continue;
            if (IsCode(err, pcsc::SCARD_E_SYSTEM_CANCELLED) || IsCode(err, pcsc::SCARD_E_SERVICE_STOPPED) ||
                IsCode(err, pcsc::SCARD_E_NO_SERVICE) || IsCode(err, pcsc::SCARD_E_INVALID_HANDLE) ||
                IsCode(err, pcsc::SCARD_E_CANCELLED) || IsCode(err, pcsc::SCARD_F_COMM_ERROR)) {
                // pcscd went away or restarted: start over with a new context.
                logging::Debug("Card service interrupted", {{"err", err}});
                release();
                // A lost resource manager takes the cards' connections with it: report them
                // gone, so that a card still in its reader is found again as a new one.
                if (!IsCode(err, pcsc::SCARD_E_SYSTEM_CANCELLED) && !IsCode(err, pcsc::SCARD_E_CANCELLED)) {
                    for (const auto& [name, state] : known)
                        if (state & pcsc::StatePresent) callback({WatchRemoved, name, {}});
                    known.clear();
                }
            } else {
                callback({WatchError, "", err});
            }
            if (!Wait(stop, 1s)) break;
            continue;
        }
        for (const auto& s : states) {
            if (s.Reader == PCSC::kPnP) {
                pnpState = noChanged(s.EventState);
                continue;
            }
            auto k = known.find(s.Reader);
            const bool was = k != known.end() && (k->second & pcsc::StatePresent);
            const uint32_t last = k != known.end() ? k->second : 0;
            const bool is = Present(s.EventState);
            // was and last are copied out first, because k may point to the very entry overwritten
            // here.
            known[s.Reader] = noChanged(s.EventState);
            if (was && !is) {
                callback({WatchRemoved, s.Reader, {}});
            } else if (!was && is) {
                callback({WatchInserted, s.Reader, {}});
            } else if (was && is && pcsc::EventCount(last) != pcsc::EventCount(s.EventState)) {
                callback({WatchRemoved, s.Reader, {}});
                callback({WatchInserted, s.Reader, {}});
            }
        }
    }
    // Every way out of the loop ends here, so the context is released on stop as well.
    release();
}

}  // namespace kvirn::card
