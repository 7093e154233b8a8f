/*
 * Keeps one smart card connection with its PIN and certificate, and turns calls into APDU
 * exchanges on it. Initialize finds a card and loads its certificate; card operations then pass
 * through Execute, which repeats after a card reset, ExecuteOnce, which selects the applet and
 * presents the PIN, and TransmitLocked, which sends the bytes. ioMu_ lets one exchange run at a
 * time and mu_ guards the card fields; where both are held, ioMu_ is taken first. A watch thread
 * started by Start handles insertions and removals, and PublishState tells the bus what state
 * results.
 */
#include "card/service.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "card/pcsc_backend.hpp"
#include "events/bus.hpp"
#include "lib/error/deps.hpp"
#include "lib/text/text.hpp"
#include "logging/log.hpp"
#include "sdcerr/catalogue.hpp"

namespace kvirn::card {

using namespace std::chrono_literals;

void BusPublisher::Publish(const events::CardInserted& e) { bus_->Publish(e); }
void BusPublisher::Publish(const events::CardRemoved& e) { bus_->Publish(e); }
void BusPublisher::Publish(const events::StateChange& e) { bus_->Publish(e); }
void BusPublisher::Publish(const events::Notification& e) { bus_->Publish(e); }

namespace {

constexpr int kMaxRounds = 8;  // bound of the 61 and 6C answer loops

events::Notification Note(events::Level level, std::string key) {
    events::Notification n;
    n.Level = level;
    n.Text = std::move(key);
    return n;
}

Error ShortResponse(size_t n) { return Errorf("card: short response ({} bytes)", n); }

// Sends one APDU and joins the pieces of its answer. The result always ends with the two status
// bytes, so callers may read them from the back without a size check.
Result<Bytes> TransmitRawN(Conn& conn, const Bytes& apdu, int resends) {
    Bytes reply = TRY(conn.Transmit(apdu));
    if (reply.size() < 2) return Fail(ShortResponse(reply.size()));
    // 6C means the expected length was wrong and SW2 holds the right one. Only a five-byte APDU, a
    // header plus Le, can be corrected by swapping its last byte: 00 CA 00 00 00 answered by 6C 20
    // is sent again as 00 CA 00 00 20.
    if (reply[reply.size() - 2] == 0x6C && apdu.size() == 5 && resends < kMaxRounds) {
        Bytes again(apdu.begin(), apdu.begin() + 4);
        again.push_back(reply.back());
        return TransmitRawN(conn, again, resends + 1);
    }
    Bytes out;
    // 61 means more data waits and SW2 says how much: 61 10 asks for 16 more bytes. Each body is
    // added without its status bytes. Eight fetches are allowed; if the eighth still answers 61,
    // the 61 status is returned as the error.
    for (int rounds = 0; reply[reply.size() - 2] == 0x61; ++rounds) {
        if (rounds == kMaxRounds) return Fail(CardErr(0x61, reply.back()));
        out.insert(out.end(), reply.begin(), reply.end() - 2);
        // GET RESPONSE keeps the low two bits of the class byte, which carry the logical channel,
        // so that the data is fetched from the channel that produced it.
        Bytes get{static_cast<uint8_t>(apdu[0] & 0x03), 0xC0, 0x00, 0x00, reply.back()};
        reply = TRY(conn.Transmit(get));
        if (reply.size() < 2) return Fail(ShortResponse(reply.size()));
    }
    out.insert(out.end(), reply.begin(), reply.end());
    return out;
}

// Accepts up to ten ASCII digits. An empty PIN passes here, so VerifyPIN rejects it beforehand
// with its own error.
bool ValidPIN(const std::string& pin) {
    if (pin.size() > 10) return false;
    for (char c : pin)
        if (c < '0' || c > '9') return false;
    return true;
}

// The card gets digit values and not characters: "1234" becomes 01 02 03 04. The input must have
// passed ValidPIN, as nothing is checked here.
Bytes PinBytes(const std::string& pin) {
    Bytes b;
    for (char c : pin) b.push_back(static_cast<uint8_t>(c - '0'));
    return b;
}

}  // namespace

Result<Bytes> TransmitRaw(Conn& conn, const Bytes& apdu) { return TransmitRawN(conn, apdu, 0); }

Result<std::unique_ptr<Service>> NewService(ServiceDeps d) {
    TRY(RequireDeps("card", {{"Events", d.Events != nullptr}, {"Now", bool(d.Now)}}));
    if (!d.Backend) d.Backend = PCSC::NewPCSC();
    return std::make_unique<Service>(std::move(d.Backend), std::move(d.Events), std::move(d.Now));
}

Service::Service(std::shared_ptr<Backend> backend, std::shared_ptr<Publisher> bus, Clock now)
    : backend_(std::move(backend)), bus_(std::move(bus)), now_(std::move(now)) {}

Service::~Service() { Stop(); }

void Service::Start() {
    std::lock_guard l(startMu_);
    // A thread whose Watch has returned is still joinable, so a new watch can begin only after
    // Stop has joined the old one.
    if (watch_.joinable()) return;
    watch_ = std::jthread([this](std::stop_token st) {
        // An exception leaving a thread function would end the process, so it is caught and logged
        // here.
        try {
            backend_->Watch(st, [this, st](const WatchEvent& ev) {
                // Caught per event, so that one failing handler does not unwind through Watch and
                // end the watching.
                try {
                    OnWatchUntil(ev, st);
                } catch (const std::exception& e) {
                    logging::Error("Card event handler failed", {{"err", e.what()}});
                } catch (...) {
                    logging::Error("Card event handler failed");
                }
            });
        } catch (...) {
            logging::Error("Card watch failed");
        }
    });
}

void Service::Stop() {
    {
        std::lock_guard l(startMu_);
        if (watch_.joinable()) {
            // The join comes before ioMu_ is taken: a handler still running may need that lock to
            // finish, and holding it here would deadlock.
            watch_.request_stop();
            watch_.join();
            watch_ = std::jthread();
        }
    }
    std::lock_guard io(ioMu_);
    std::unique_lock l(mu_);
    if (conn_) {
        (void)conn_->Disconnect();
        conn_.reset();
    }
}

Service::Snapshot Service::Copy() const {
    // The fields are copied under one lock, so they belong together. The shared connection pointer
    // keeps the handle alive even if Clear resets conn_ meanwhile.
    std::shared_lock l(mu_);
    return Snapshot{conn_, pin_, pinSet_, cert_};
}

bool Service::IsCardPresent() const {
    std::shared_lock l(mu_);
    return conn_ != nullptr;
}

Result<void> Service::CheckCardPresence() const {
    if (!IsCardPresent()) return Fail(sdcerr::CardNotPresent());
    return {};
}

std::string Service::TerminalName() const {
    std::shared_lock l(mu_);
    return terminal_;
}

std::pair<std::string, bool> Service::PIN() const {
    std::shared_lock l(mu_);
    return {pin_, pinSet_};
}

Result<void> Service::CheckPINEntered() const {
    std::shared_lock l(mu_);
    if (!conn_) return Fail(sdcerr::CardNotPresent());
    if (!pinSet_) return Fail(sdcerr::PinRequired());
    return {};
}

events::CardState Service::State() const {
    std::shared_lock l(mu_);
    return StateLocked();
}

// The caller holds mu_, shared or exclusive. The state is derived from the connection and the PIN
// flag and is not stored by itself.
events::CardState Service::StateLocked() const {
    if (!conn_) return events::CardState::Inactive;
    return pinSet_ ? events::CardState::Active : events::CardState::Locked;
}

Result<card::CertificateInfo> Service::CertificateInfo() const {
    std::shared_lock l(mu_);
    if (!conn_) return Fail(sdcerr::CardNotPresent());
    if (!cert_) return Fail(sdcerr::CertificateNotPresent());
    return *cert_;
}

Result<model::Subject> Service::Subject() const {
    auto c = CertificateInfo();
    if (!c) return Fail(c.error());
    return c->Subject;
}

// --- card operations -------------------------------------------------------------------

Result<void> Service::VerifyPIN(const std::string& pin) {
    {
        // A card still being read is verified once its certificate is in, so that it is
        // loaded before the PIN is answered.
        std::unique_lock l(mu_);
        // Ends at once when no card is held or the certificate is in. A timeout is not an error:
        // the PIN is then tried anyway.
        certRead_.wait_for(l, kCertificateWait, [&] { return !conn_ || cert_; });
    }
    if (!IsCardPresent()) return Fail(sdcerr::CardNotPresent());
    if (pin.empty()) return Fail(PinFailed(sdcerr::PinEmpty()));
    if (!ValidPIN(pin)) return Fail(PinFailed(sdcerr::PinIllegalCharacters()));
    auto r = Execute(Cmds().PinVerify, PinBytes(pin));
    if (!r) return Fail(PinFailed(r.error()));
    {
        // The PIN is stored only after the card has accepted it, since ExecuteOnce presents it
        // again before each protected command.
        std::unique_lock l(mu_);
        pin_ = pin;
        pinSet_ = true;
    }
    PublishState();
    // The PIN stays accepted even if this read fails or the limit is reached. The sum must be
    // strictly below the limit: 100 of 100 reports a locked element.
    auto status = TRY(AmountStatus());
    if (status.Sum < status.Limit) return {};
    return Fail(sdcerr::SecureElementLocked());
}

// Forgets the stored PIN after a failed attempt and hands the error back for the caller to return.
// The state is published only if a PIN had been set, and after mu_ is released, because
// PublishState locks it again.
Error Service::PinFailed(Error err) {
    logging::Warn("PIN verification failed", {{"err", err}});
    bool had;
    {
        std::unique_lock l(mu_);
        had = pinSet_;
        pin_.clear();
        pinSet_ = false;
    }
    if (had) PublishState();
    return err;
}

Result<SignResponse> Service::SignInvoice(const SignRequest& request) {
    const auto bytes = TRY(request.Bytes());
    auto cert = TRY(CertificateInfo());
    // The certificate dates are checked before anything is sent. A validation error other than
    // "not yet valid" is reported as expired.
    if (auto v = cert.Validate(now_()); !v) {
        bool early = v.error().Is(ErrCertificateNotYetValid);
        return Fail(early ? sdcerr::CertificateNotYetValid(v.error()) : sdcerr::CertificateExpired(v.error()));
    }
    auto reply = TRY(Execute(Cmds().SignInvoice, bytes));
    return ParseSignResponse(reply);
}

Result<model::AmountStatus> Service::AmountStatus() {
    auto reply = TRY(ExecuteShared(Cmds().GetAmountStatus, amountRead_));
    return AmountStatusFrom(reply);
}

Result<Bytes> Service::StartAudit() { return Execute(Cmds().StartAudit, {}); }

// An error with a status word means the card answered and refused, which gives false. An error
// without one, such as a lost card, is passed on.
Result<bool> Service::EndAudit(std::span<const uint8_t> proof) {
    auto r = Execute(Cmds().EndAudit, proof);
    if (r) return true;
    if (sdcerr::SW(r.error()) != 0) {
        logging::Warn("EndAudit command failed. This is ok if another Audit Cycle started before this call",
                      {{"err", r.error()}});
        return false;
    }
    return Fail(r.error());
}

Result<RSAPublicKey> Service::ExportPublicKey() {
    auto reply = TRY(Execute(Cmds().ExportPublicKey, {}));
    // At least 259 bytes are needed: the first 256 fill one part of the key and the next 3 the
    // other. Anything beyond them is ignored.
    if (reply.size() <= 258)
        return Fail(sdcerr::Wrap("", "Couldn't export the public key", Errorf("short key ({} bytes)", reply.size())));
    return RSAPublicKey{Bytes(reply.begin(), reply.begin() + 256), Bytes(reply.begin() + 256, reply.begin() + 259)};
}

Result<std::string> Service::APIVersion() {
    auto reply = TRY(ExecuteShared(Cmds().GetApiVersion, versionRead_));
    return APIVersionFrom(reply);
}

Result<Bytes> Service::ExecuteSECommand(std::span<const uint8_t> data) { return Execute(Cmds().SeCommand, data); }

Result<void> Service::SelectSEApplet() {
    TRY(Execute(Cmds().SelectSeApplet, {}));
    return {};
}

// --- command execution -----------------------------------------------------------------

Result<Bytes> Service::TransmitLocked(const Command& c, std::span<const uint8_t> data) {
    std::shared_ptr<Conn> conn;
    {
        std::shared_lock l(mu_);
        conn = conn_;
    }
    if (!conn) return Fail(sdcerr::CardNotPresent());
    Bytes apdu = c.APDU(data);
    bool trace = logging::Enabled(logging::Level::Trace);
    if (trace) {
        // The PIN digits never reach the log: header and Lc only.
        std::span<const uint8_t> shown(apdu);
        if (c.Name == Cmds().PinVerify.Name) shown = shown.first(std::min<size_t>(5, shown.size()));
        logging::Trace(fmt::format("APDU Request ({}) : {}", c.Name, HexBytes(shown)));
    }
    Bytes reply = TRY(TransmitRaw(*conn, apdu));
    uint8_t sw1 = reply[reply.size() - 2], sw2 = reply[reply.size() - 1];
    reply.resize(reply.size() - 2);
    if (trace) logging::Trace(fmt::format("APDU Response ({:02X} {:02X}) : {}", sw1, sw2, HexBytes(reply)));
    if (ResponseOK(sw1, sw2)) return reply;
    return Fail(CardErr(sw1, sw2));
}

Result<Bytes> Service::ExecuteOnce(const Command& c, std::span<const uint8_t> data,
                                   const std::function<void()>& onCard) {
    const bool signing = c.Name == Cmds().SignInvoice.Name;
    std::optional<IoLock::Urgent> urgent;
    std::unique_lock<IoLock> ordinary;
    // Signing takes the lock through Urgent, which other exchanges notice through UrgentWaiting;
    // they queue for it in the ordinary way.
    if (signing) urgent.emplace(ioMu_);
    else ordinary = std::unique_lock(ioMu_);
    // Runs with the card lock held but before any exchange, which lets ExecuteShared close its
    // read to newcomers at that point.
    if (onCard) onCard();
    // An ordinary exchange that finds a sign waiting once the applet is selected lets it go
    // first (once), and starts again after it.
    for (bool yielded = false;; yielded = true) {
        // Taken anew in each round, since the card or PIN may have changed while the lock was
        // given up.
        auto snap = Copy();
        if (!snap.conn) return Fail(sdcerr::CardNotPresent());
        bool inTransaction = false;
        // A reset or removed card ends the attempt here. After any other failure the exchange goes
        // on without a transaction, and end then has nothing to close.
        if (auto bt = snap.conn->BeginTransaction(); bt) {
            inTransaction = true;
        } else if (bt.error().Is(ErrCardReset) || bt.error().Is(ErrCardRemoved)) {
            return Fail(bt.error());
        }
        // Ends the transaction on every way out of the round, including the early returns in TRY.
        // Now clears the pointer first, so a transaction closed early is not ended again by the
        // destructor.
        struct End {
            Conn* conn;
            void Now() {
                if (conn) (void)std::exchange(conn, nullptr)->EndTransaction();
            }
            ~End() { Now(); }
        } end{inTransaction ? snap.conn.get() : nullptr};

        auto selected = TRY(TransmitLocked(Cmds().SelectSeApplet, {}));
        if (c.Name == Cmds().SelectSeApplet.Name) return selected;
        // Checked before the PIN and the command are sent, so starting over repeats nothing but
        // the applet selection. The transaction ends before the lock is released, leaving the card
        // free for the sign.
        if (!signing && !yielded && ioMu_.UrgentWaiting() > 0) {
            end.Now();
            ordinary.unlock();
            ordinary.lock();
            continue;
        }
        if (c.PinProtected) {
            if (!snap.pinSet) return Fail(sdcerr::PinRequired());
            // The stored PIN is presented inside the same lock and transaction as the command it
            // unlocks.
            TRY(TransmitLocked(Cmds().PinVerify, PinBytes(snap.pin)));
        }
        return TransmitLocked(c, data);
    }
}

// Gives zero once the read has reached the card, because ExecuteShared then clears waiting.
size_t Service::AmountReadSharers() {
    std::lock_guard l(amountRead_.mu);
    return amountRead_.waiting ? amountRead_.waiting->callers : 0;
}

// Lets callers who ask for the same read while it is still queued share one exchange. The first
// one runs it, and the others wait for its reply, errors included.
Result<Bytes> Service::ExecuteShared(const Command& c, SharedRead& read) {
    std::unique_lock l(read.mu);
    if (auto f = read.waiting) {
        ++f->callers;
        read.finished.wait(l, [&] { return f->done; });
        return f->reply;
    }
    auto f = std::make_shared<Flight>();
    read.waiting = f;
    l.unlock();
    // Called once the card lock is held. A later caller then starts a read of its own, so nobody
    // gets a reply that was read before they asked. Execute may call this again on a repeat, and
    // the comparison keeps it from closing a newer flight.
    auto close = [&] {
        std::lock_guard g(read.mu);
        if (read.waiting == f) read.waiting.reset();
    };
    Result<Bytes> r = Execute(c, {}, close);
    {
        std::lock_guard g(read.mu);
        // Repeated for the case where Execute did not close the flight. The reply is set before
        // done, both under the lock, so a woken waiter finds it complete.
        if (read.waiting == f) read.waiting.reset();
        f->reply = r;
        f->done = true;
    }
    read.finished.notify_all();
    return r;
}

// Repeats a command only after a card reset; each other outcome ends the loop. It must be called
// without ioMu_, which ExecuteOnce and RecoverReset each take themselves.
Result<Bytes> Service::Execute(const Command& c, std::span<const uint8_t> data, const std::function<void()>& onCard) {
    for (int attempt = 1;; ++attempt) {
        logging::Debug("Executing SECommand",
                       {{"command", fmt::format("[name={}, pinProtected={}]", c.Name, c.PinProtected)},
                        {"attempt", attempt}});
        auto r = ExecuteOnce(c, data, onCard);
        if (r) return r;
        const Error& err = r.error();
        // A status word means the card did answer, so its error goes back unchanged.
        if (sdcerr::SW(err) != 0) return r;
        if (err.Is(ErrCardReset)) {
            // Resets on attempts 1 to 3 are recovered from, and one on attempt 4 gives up, so a
            // command is tried at most four times.
            if (attempt > 3) return Fail(sdcerr::CommandAttemptsReached(err));
            logging::Debug("Card reset detected");
            if (auto rec = RecoverReset(); !rec)
                return Fail(sdcerr::Wrap("", "Failed to reconnect card after reset", rec.error()));
            // Recovery can succeed without a card: if the card was swapped, Initialize runs, and
            // it reports no error when it finds none.
            if (!IsCardPresent()) return Fail(sdcerr::CardNotPresent());
            logging::Debug("Repeating last command");
            continue;
        }
        // Errors that already have a catalogue code keep it; the rest are wrapped with the command
        // name.
        if (!sdcerr::Code(err).empty()) return r;
        if (c.Name == Cmds().SignInvoice.Name) logging::Error("SignInvoice command failed", {{"err", err}});
        return Fail(sdcerr::CommandFailed(c.Name, err));
    }
}

// Reconnects and reads the certificate again to learn whether the same card is there. If it is,
// the stored PIN and certificate are kept and the command can be repeated.
Result<void> Service::RecoverReset() {
    auto snap = Copy();
    if (!snap.conn) return Fail(ErrCardRemoved);
    TRY(snap.conn->Reconnect());
    Result<Bytes> der;
    {
        std::lock_guard io(ioMu_);
        TRY(TransmitLocked(Cmds().SelectSeApplet, {}));
        der = TransmitLocked(Cmds().ExportCertificate, {});
    }
    if (!der) return Fail(der.error());
    auto info = TRY(ParseCertificateInfo(*der));
    // Another UID means another card. DropCard forgets the old PIN and certificate before
    // Initialize loads the new card, and the repeated command then works from a fresh snapshot.
    if (snap.cert && snap.cert->Subject.UID() != info.Subject.UID()) {
        logging::Debug("Card changed. Starting the initialization process again.");
        DropCard();
        return Initialize();
    }
    logging::Debug("Card reconnected");
    return {};
}

// --- initialisation ----------------------------------------------------------------------

std::optional<Service::Found> Service::FindCard() {
    // Returns the first reader whose card accepts the applet selection. A failed listing is only
    // logged and counts as no card.
    auto readers = backend_->ReadersWithCard();
    if (!readers) {
        logging::Warn("Card initializaton failed", {{"err", readers.error()}});
        return std::nullopt;
    }
    logging::Debug("Card readers with card present", {{"readers", text::ListText(*readers)}});
    for (const auto& reader : *readers) {
        auto conn = backend_->Connect(reader);
        if (!conn) {
            logging::Debug("Card recognition failed", {{"reader", reader}, {"err", conn.error()}});
            continue;
        }
        std::shared_ptr<Conn> c = std::move(*conn);
        // The connection is not yet shared with any other thread, so it is used without ioMu_. A
        // card that refuses the applet is disconnected before the next reader is tried.
        auto reply = TransmitRaw(*c, Cmds().SelectSeApplet.APDU());
        if (reply && reply->size() >= 2 && ResponseOK((*reply)[reply->size() - 2], reply->back()))
            return Found{std::move(c), reader};
        (void)c->Disconnect();
    }
    return std::nullopt;
}

Result<void> Service::Initialize() {
    // Events are collected under initMu_ and published after its release, so a subscriber calling
    // back into the service does not meet that lock held. They go out in the order collected, also
    // when initialisation failed.
    Deferred later;
    Result<void> r;
    {
        std::lock_guard init(initMu_);
        r = InitializeLocked(later);
    }
    for (auto& publish : later) publish();
    return r;
}

Result<void> Service::InitializeLocked(Deferred& later) {
    logging::Info("Looking for appropriate smart card");
    auto found = FindCard();
    // Finding no card is a success with a warning note, and the fields are left as they were.
    if (!found) {
        later.push_back([this] { bus_->Publish(Note(events::Level::Warning, "info.no-card-found")); });
        logging::Info("No appropriate card was found.");
        return {};
    }
    {
        std::unique_lock l(mu_);
        conn_ = found->conn;
        terminal_ = found->reader;
        // A newly found card starts locked, whatever PIN was stored before.
        pin_.clear();
        pinSet_ = false;
    }
    later.push_back([this] { bus_->Publish(events::CardInserted{}); });
    logging::Info("Smart card detected", {{"reader", found->reader}});
    return LoadCertificate(later);
}

Result<void> Service::LoadCertificate(Deferred& later) {
    Result<Bytes> der;
    {
        std::lock_guard io(ioMu_);
        // TransmitLocked is used rather than Execute, whose reset recovery could call Initialize
        // again while initMu_ is held. The lock scope ends before DropCard below, which takes
        // ioMu_ itself.
        der = TransmitLocked(Cmds().ExportCertificate, {});
    }
    Result<card::CertificateInfo> info = der ? ParseCertificateInfo(*der) : Result<card::CertificateInfo>(Fail(der.error()));
    if (!info) {
        // A card that cannot be read is let go, handle included.
        DropCard();
        later.push_back([this] { bus_->Publish(Note(events::Level::Error, "error.certificate-export-failed")); });
        return Fail(sdcerr::CertificateExportFailed(info.error()));
    }
    {
        std::unique_lock l(mu_);
        cert_ = *info;
    }
    // Wakes a VerifyPIN call that is waiting for the certificate.
    certRead_.notify_all();
    logging::Debug(info->String());
    later.push_back([this] { PublishState(); });
    return {};
}

// Resets the fields only: it neither disconnects nor publishes, which is left to the callers.
void Service::Clear() {
    {
        std::unique_lock l(mu_);
        conn_.reset();
        terminal_.clear();
        pin_.clear();
        pinSet_ = false;
        cert_.reset();
    }
    // With conn_ gone, a waiting VerifyPIN stops at once and reports that no card is present.
    certRead_.notify_all();
    logging::Info("Clear", {{"service", "card"}});
}

// Takes ioMu_ so that the card is not disconnected in the middle of an exchange. The caller must
// not hold it. A card already let go is no problem.
void Service::DropCard() {
    {
        std::lock_guard io(ioMu_);
        std::unique_lock l(mu_);
        if (conn_) (void)conn_->Disconnect();
    }
    Clear();
}

// A card verified as it was read is still told Locked first, since the card is loaded there.
void Service::PublishState() {
    // What to tell is decided under mu_ and published after its release. The note goes out on each
    // call that gets past the check, but StateChange only when the state differs from the last
    // one: Inactive to Active sends Locked and Active, Locked to Active sends Active alone.
    events::CardState st;
    bool change, untold;
    {
        std::unique_lock l(mu_);
        if (conn_ && !cert_) return;  // being read: told once its certificate is in
        st = StateLocked();
        change = !stateSet_ || st != lastState_;
        untold = st == events::CardState::Active && (!stateSet_ || lastState_ == events::CardState::Inactive);
        lastState_ = st;
        stateSet_ = true;
    }
    // Indexed by the numeric value of CardState, so the order must match the enum.
    static constexpr const char* keys[] = {"state.inactive", "state.locked", "state.active"};
    bus_->Publish(Note(events::Level::Info, keys[static_cast<int>(st)]));
    auto tell = [this](events::CardState s) {
        logging::Info("E-SDC State Changed: " + std::string(events::String(s)));
        bus_->Publish(events::StateChange{s});
    };
    if (untold) tell(events::CardState::Locked);
    if (change) tell(st);
    else logging::Info("E-SDC State: " + std::string(events::String(st)));
}

void Service::OnWatchUntil(const WatchEvent& ev, std::stop_token stop) {
    switch (ev.Kind) {
        case WatchInserted: {
            logging::Info("Smart card insertion detected", {{"reader", ev.Reader}});
            // A false result ends the handling before the card is touched.
            if (!Wait(stop, 1s)) return;
            if (IsCardPresent()) {
                logging::Debug("Skipping initialization because there is one card already present");
                return;
            }
            if (auto r = Initialize(); !r) {
                logging::Error("Card initialization error", {{"err", r.error()}});
                // Covers failures that left a connection behind; after a failed certificate read
                // the card is already gone.
                DropCard();
            }
            return;
        }
        case WatchRemoved: {
            if (!IsCardPresent()) return;
            Result<Bytes> probe;
            {
                std::lock_guard io(ioMu_);
                // The event is not matched to the reader in use. The held card is asked instead,
                // and if it still answers the selection it is kept.
                probe = TransmitLocked(Cmds().SelectSeApplet, {});
            }
            if (probe) return;
            logging::Info("Smart card removed");
            // The card is dropped before anything is published, so subscribers who ask for the
            // state already find it inactive.
            DropCard();
            bus_->Publish(events::CardRemoved{});
            PublishState();
            return;
        }
        case WatchUnavailable:
            logging::Debug("Card reader unplugged", {{"err", ev.Err}});
            if (IsCardPresent()) {
                DropCard();
                bus_->Publish(events::CardRemoved{});
            }
            // Runs even when no card was held, so the current state is noted again.
            PublishState();
            return;
        case WatchError: logging::Error("Terminals.waitForChange() error", {{"err", ev.Err}}); return;
    }
}

}  // namespace kvirn::card
