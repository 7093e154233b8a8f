/*
 * Keeps a list of warnings driven by bus events and derives one state from it. The handlers that
 * NewMonitor registers name the warnings to add and remove, and all go through change, which edits
 * the list under mu_ and calls the listeners after unlocking. The state is not stored but computed
 * from warnings_ at each read, so the two cannot disagree.
 */
#include "esdc/status/monitor.hpp"

#include <algorithm>

#include "events/bus.hpp"
#include "lib/text/text.hpp"
#include "logging/log.hpp"

namespace kvirn::esdc::status {

using json::Field;

const json::RecordTable& State::JsonTable() {
    using R = State;
    static const json::FieldDesc f[] = {
        Field<R, &R::Code>("code"),
        Field<R, &R::Operational>("operational"),
        Field<R, &R::Warnings>("warnings"),
    };
    static const json::RecordTable t{"status.State", f};
    return t;
}

namespace {

using Names = std::vector<std::string_view>;

bool Has(const std::vector<std::string>& list, std::string_view w) {
    return std::find(list.begin(), list.end(), w) != list.end();
}

}  // namespace

// Until a card event says otherwise, the device counts as having no card.
Monitor::Monitor() : warnings_{std::string(WarnCardMissing)} {}

status::State Monitor::State() const {
    std::lock_guard l(mu_);
    return stateLocked();
}

void Monitor::Listen(Listener listener) {
    status::State now;
    {
        std::lock_guard l(mu_);
        // Registering and copying the state happen under one lock, so no change can fall between
        // them and go unheard.
        listeners_.push_back(listener);
        now = stateLocked();
    }
    listener(now);
}

// The caller must hold mu_, which is not recursive. The branches go by priority, and the first
// match names the code.
status::State Monitor::stateLocked() const {
    const auto has = [&](std::string_view w) { return Has(warnings_, w); };
    status::State s;
    if (has(WarnCardMissing)) {
        s.Code = StateInactive;
    } else if (has(WarnPinRequired) || has(WarnCertificateExpired)) {
        s.Code = StateLocked;
    } else if (has(WarnInternetUnavailable) || has(WarnTokenMissing)) {
        // A missing configuration only chooses the code here, when Internet or token is missing
        // too. Alone it leaves the code "ok", with Operational false.
        s.Code = has(WarnConfigurationMissing) ? StateNotConfigured : StateOffline;
    } else if (has(WarnClockOutOfSync)) {
        s.Code = StateTimeInaccurate;
    } else {
        s.Code = StateOK;
    }
    // Operational does not follow the code: "token-missing" alone gives "offline" and still true.
    s.Operational = !has(WarnCardMissing) && !has(WarnPinRequired) && !has(WarnConfigurationMissing) &&
                    !has(WarnCertificateExpired);
    s.Warnings = warnings_;
    return s;
}

void Monitor::update(Names add, Names remove) {
    change([&](const std::vector<std::string>&) { return std::pair{add, remove}; });
}

void Monitor::change(const Decide& decide) {
    bool changed = false;
    status::State now;
    std::vector<Listener> listeners;
    {
        std::lock_guard l(mu_);
        // Runs under mu_, so the decision must use the list it is given and not call the monitor.
        auto [add, remove] = decide(warnings_);
        for (auto w : remove) {
            auto it = std::find(warnings_.begin(), warnings_.end(), w);
            // Skipping absent names here, and present ones below, keeps the list free of
            // duplicates and lets changed tell whether anything really differs.
            if (it == warnings_.end()) continue;
            warnings_.erase(it);
            changed = true;
        }
        for (auto w : add) {
            if (Has(warnings_, w)) continue;
            warnings_.emplace_back(w);
            changed = true;
        }
        now = stateLocked();
        // The copy lets a listener call Listen, which appends to listeners_, while the loop below
        // is running.
        listeners = listeners_;
    }
    if (!changed) return;
    logging::Info("App state changed", {{"code", now.Code}, {"warnings", text::ListText(now.Warnings)}});
    for (const auto& listener : listeners) listener(now);
}

std::shared_ptr<Monitor> NewMonitor(events::Bus& bus) {
    auto m = std::make_shared<Monitor>();
    std::weak_ptr<Monitor> weak = m;
    // Runs the handler while the monitor lives; the bus cannot drop a handler.
    auto on = [weak]<class E>(void (*handle)(Monitor&, const E&)) {
        return std::function<void(E)>([weak, handle](E e) {
            // The lock also keeps the monitor alive until the handler returns.
            if (auto mon = weak.lock()) handle(*mon, e);
        });
    };

    // The unary plus turns the lambda into a function pointer, from which the template can deduce
    // the event type.
    bus.Subscribe<events::StateChange>(on(+[](Monitor& mon, const events::StateChange& e) {
        switch (e.State) {
            // The Internet and clock warnings are left alone, as they do not depend on the card.
            case events::CardState::Inactive:
                mon.update({WarnCardMissing}, {WarnConfigurationMissing, WarnTokenMissing, WarnPinRequired,
                                               WarnCertificateExpiring, WarnCertificateExpired});
                break;
            case events::CardState::Locked:
                mon.update({WarnPinRequired, WarnConfigurationMissing}, {WarnCardMissing, WarnTokenMissing});
                break;
            // Leaves "configuration-missing" as it is; only Configured{true} or a removal clears
            // it.
            case events::CardState::Active:
                mon.update({WarnTokenMissing}, {WarnCardMissing, WarnPinRequired});
                break;
        }
    }));
    bus.Subscribe<events::Configured>(on(+[](Monitor& mon, const events::Configured& e) {
        if (e.configured) mon.update({}, {WarnConfigurationMissing});
    }));
    bus.Subscribe<events::SecureToken>(on(+[](Monitor& mon, const events::SecureToken& e) {
        if (e.Granted)
            mon.update({}, {WarnTokenMissing});
        else
            mon.update({WarnTokenMissing}, {});
    }));
    bus.Subscribe<events::InternetStatus>(on(+[](Monitor& mon, const events::InternetStatus& e) {
        if (e.Available)
            mon.update({}, {WarnInternetUnavailable});
        else
            mon.update({WarnInternetUnavailable}, {});
    }));
    bus.Subscribe<events::Clock>(on(+[](Monitor& mon, const events::Clock& e) {
        // Decided in the same locked step as the change, so a card arriving meanwhile
        // cannot leave the clock's warning wrong.
        const bool inSync = e.InSync;
        // The decision needs the current list, which update does not offer. Without a card even an
        // out-of-sync event removes the warning.
        mon.change([inSync](const std::vector<std::string>& warnings) {
            if (inSync || Has(warnings, WarnCardMissing)) return std::pair{Names{}, Names{WarnClockOutOfSync}};
            return std::pair{Names{WarnClockOutOfSync}, Names{}};
        });
    }));
    bus.Subscribe<events::CertificateExpiring>(on(+[](Monitor& mon, const events::CertificateExpiring& e) {
        // Neither warning replaces the other: 5 days and then 0 leave both in the list until the
        // card is removed.
        mon.update({e.DaysLeft <= 0 ? WarnCertificateExpired : WarnCertificateExpiring}, {});
    }));
    return m;
}

}  // namespace kvirn::esdc::status
