// The application state monitor: the warnings that the bus's events imply, summed up as one
// state code with an operational flag, told to every listener when they change.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/json.hpp"

namespace kvirn::events {
class Bus;
}

namespace kvirn::esdc::status {

// The state codes.
inline constexpr std::string_view StateInactive = "inactive";
inline constexpr std::string_view StateLocked = "locked";
inline constexpr std::string_view StateNotConfigured = "not-configured";
inline constexpr std::string_view StateOffline = "offline";
inline constexpr std::string_view StateTimeInaccurate = "time-inaccurate";
inline constexpr std::string_view StateOK = "ok";

// The warnings.
inline constexpr std::string_view WarnCardMissing = "card-missing";
inline constexpr std::string_view WarnPinRequired = "pin-required";
inline constexpr std::string_view WarnConfigurationMissing = "configuration-missing";
inline constexpr std::string_view WarnTokenMissing = "token-missing";
inline constexpr std::string_view WarnInternetUnavailable = "internet-unavailable";
inline constexpr std::string_view WarnClockOutOfSync = "clock-out-of-sync";
inline constexpr std::string_view WarnCertificateExpiring = "certificate-expiring";
inline constexpr std::string_view WarnCertificateExpired = "certificate-expired";

// The device's health, handed out by copy.
struct State {
    std::string Code;
    // No warning that stops signing is present.
    bool Operational = false;
    // In the order they were added; empty, never absent, when there are none.
    std::vector<std::string> Warnings;

    bool operator==(const State&) const = default;
    static const json::RecordTable& JsonTable();
};

class Monitor {
public:
    using Listener = std::function<void(const status::State&)>;

    // Warnings ["card-missing"], no listeners, not subscribed; NewMonitor subscribes it.
    Monitor();
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    status::State State() const;
    // Adds the listener, then calls it once at once with the current state, on the caller's
    // thread. Afterwards it is called on every change, outside the monitor's lock.
    void Listen(Listener listener);

private:
    friend std::shared_ptr<Monitor> NewMonitor(events::Bus& bus);
    using Names = std::vector<std::string_view>;
    // Decides what to add and remove from the current warnings, under the lock.
    using Decide = std::function<std::pair<Names, Names>(const std::vector<std::string>& warnings)>;

    void update(Names add, Names remove);
    void change(const Decide& decide);
    status::State stateLocked() const;

    mutable std::mutex mu_;
    std::vector<std::string> warnings_;
    std::vector<Listener> listeners_;
};

// The one monitor of the application, subscribed to StateChange, Configured, SecureToken,
// InternetStatus, Clock and CertificateExpiring, in this order. The bus holds it weakly.
std::shared_ptr<Monitor> NewMonitor(events::Bus& bus);

}  // namespace kvirn::esdc::status
