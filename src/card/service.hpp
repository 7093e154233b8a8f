// The secure element service: follows the readers, initialises the card, keeps its state and
// the verified PIN, and runs the card's operations.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "card/backend.hpp"
#include "card/cert_info.hpp"
#include "card/commands.hpp"
#include "card/io_lock.hpp"
#include "card/sign.hpp"
#include "card/types.hpp"
#include "events/events.hpp"
#include "lib/error/error.hpp"
#include "model/config_records.hpp"
#include "model/fiscal_time.hpp"

namespace kvirn::events {
class Bus;
}

namespace kvirn::card {

// Where the service publishes its events (the event bus as the service sees it).
class Publisher {
public:
    virtual ~Publisher() = default;
    virtual void Publish(const events::CardInserted& e) = 0;
    virtual void Publish(const events::CardRemoved& e) = 0;
    virtual void Publish(const events::StateChange& e) = 0;
    virtual void Publish(const events::Notification& e) = 0;
};

// Publishes on an event bus.
class BusPublisher final : public Publisher {
public:
    explicit BusPublisher(std::shared_ptr<events::Bus> bus) : bus_(std::move(bus)) {}
    void Publish(const events::CardInserted& e) override;
    void Publish(const events::CardRemoved& e) override;
    void Publish(const events::StateChange& e) override;
    void Publish(const events::Notification& e) override;

private:
    std::shared_ptr<events::Bus> bus_;
};

// The fiscal clock's current time.
using Clock = std::function<model::Instant()>;

class Service {
public:
    Service(std::shared_ptr<Backend> backend, std::shared_ptr<Publisher> bus, Clock now);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    void Start();
    void Stop();

    bool IsCardPresent() const;
    Result<void> CheckCardPresence() const;
    std::string TerminalName() const;
    std::pair<std::string, bool> PIN() const;
    Result<void> CheckPINEntered() const;
    events::CardState State() const;
    Result<card::CertificateInfo> CertificateInfo() const;
    Result<model::Subject> Subject() const;

    Result<void> VerifyPIN(const std::string& pin);
    // Encodes the request (an amount beyond the card's fields is refused first) and has the
    // card sign it.
    Result<SignResponse> SignInvoice(const SignRequest& request);
    // Callers asking while a read of the amount waits for the card share that read.
    Result<model::AmountStatus> AmountStatus();
    Result<Bytes> StartAudit();
    Result<bool> EndAudit(std::span<const uint8_t> proof);
    Result<RSAPublicKey> ExportPublicKey();
    // Shared like AmountStatus.
    Result<std::string> APIVersion();
    Result<Bytes> ExecuteSECommand(std::span<const uint8_t> data);
    Result<void> SelectSEApplet();

    Result<void> Initialize();
    void Clear();

    // Callers waiting for the amount read not yet at the card (for tests).
    size_t AmountReadSharers();
    // Signs waiting for the card (for tests).
    int SignsWaiting() { return ioMu_.UrgentWaiting(); }

    // The reader watch's handler (public for tests that drive it directly).
    void OnWatch(const WatchEvent& ev) { OnWatchUntil(ev, {}); }

private:
    struct Snapshot {
        std::shared_ptr<Conn> conn;
        std::string pin;
        bool pinSet = false;
        std::optional<card::CertificateInfo> cert;
    };
    Snapshot Copy() const;
    void OnWatchUntil(const WatchEvent& ev, std::stop_token stop);

    // onCard runs at the start of each run, once the card is this run's.
    Result<Bytes> Execute(const Command& c, std::span<const uint8_t> data, const std::function<void()>& onCard = {});
    Result<Bytes> ExecuteOnce(const Command& c, std::span<const uint8_t> data, const std::function<void()>& onCard);

    // A command without data whose reply is the card's current state: every caller that asks
    // while a run of it waits for the card gets that run's answer. A caller asking once the
    // run has reached the card starts the next one, so no answer is older than its question.
    struct Flight {
        size_t callers = 1;
        bool done = false;
        Result<Bytes> reply;
    };
    struct SharedRead {
        std::mutex mu;
        std::condition_variable finished;
        std::shared_ptr<Flight> waiting;  // the run not yet at the card
    };
    Result<Bytes> ExecuteShared(const Command& c, SharedRead& read);
    Result<Bytes> TransmitLocked(const Command& c, std::span<const uint8_t> data);
    Result<void> RecoverReset();

    struct Found {
        std::shared_ptr<Conn> conn;
        std::string reader;
    };
    std::optional<Found> FindCard();
    // Publications of an initialisation, made once initMu is released.
    using Deferred = std::vector<std::function<void()>>;
    Result<void> InitializeLocked(Deferred& later);
    Result<void> LoadCertificate(Deferred& later);
    void DropCard();
    void PublishState();
    events::CardState StateLocked() const;  // mu_ held
    Error PinFailed(Error err);

    std::shared_ptr<Backend> backend_;
    std::shared_ptr<Publisher> bus_;
    Clock now_;

    std::mutex initMu_;
    IoLock ioMu_;  // signing goes first
    SharedRead amountRead_, versionRead_;
    mutable std::shared_mutex mu_;
    std::shared_ptr<Conn> conn_;
    std::string terminal_;
    std::string pin_;
    bool pinSet_ = false;
    std::optional<card::CertificateInfo> cert_;
    std::condition_variable_any certRead_;  // cert_ read, or the card let go
    static constexpr auto kCertificateWait = std::chrono::seconds(10);
    events::CardState lastState_ = events::CardState::Inactive;
    bool stateSet_ = false;

    std::mutex startMu_;
    std::jthread watch_;
};

// What the service is built from.
struct ServiceDeps {
    std::shared_ptr<card::Backend> Backend;  // none: PC/SC
    std::shared_ptr<Publisher> Events;
    Clock Now;  // the fiscal clock
};

// The service over the given backend; fails when Events or Now is missing.
Result<std::unique_ptr<Service>> NewService(ServiceDeps deps);

// One exchange with GET RESPONSE and wrong-length handling; the collected data followed by
// the final status word. The 61 and 6C loops end after 8 rounds with the card's status word.
Result<Bytes> TransmitRaw(Conn& conn, const Bytes& apdu);

}  // namespace kvirn::card
