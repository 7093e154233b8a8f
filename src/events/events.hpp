// The event records that services publish on the bus.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/error/error.hpp"
#include "model/config_records.hpp"

namespace kvirn::events {

// The secure element's state.
enum class CardState : int { Inactive = 0, Locked = 1, Active = 2 };
// "Inactive", "Locked" or "Active".
std::string_view String(CardState s);

// The level of a notification: "INFO", "WARNING" or "ERROR".
enum class Level { Info, Warning, Error };
std::string_view String(Level l);

// The secure element's state changed.
struct StateChange {
    CardState State = CardState::Inactive;
};

// Whether TaxCore's configuration is complete.
struct Configured {
    bool configured = false;
};

// A TaxCore access token is held (true) or was dropped (false).
struct SecureToken {
    bool Granted = false;
};

// The result of an Internet reachability check.
struct InternetStatus {
    bool Available = false;
};

// Whether the fiscal clock is in step with the time server.
struct Clock {
    bool InSync = false;
};

// Days until the card certificate expires (0 or less: expired).
struct CertificateExpiring {
    int64_t DaysLeft = 0;
};

// The card's sum and limit after an invoice or an End Audit.
struct AmountStatusChange {
    model::AmountStatus Status;
};

// One argument of a notification text: a whole number, a text, an error, a float or a truth value.
class Value {
public:
    using Variant = std::variant<int64_t, std::string, Error, double, bool>;

    template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
    Value(I v) : v_(static_cast<int64_t>(v)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(const char* s) : v_(std::string(s ? s : "")) {}
    Value(Error e) : v_(std::move(e)) {}
    Value(double d) : v_(d) {}
    Value(bool b) : v_(b) {}

    const Variant& Get() const { return v_; }

private:
    Variant v_;
};

// A message for the user. Title is a message key (empty for the default title); Text is a
// message key or a four-digit status code; Args fill the text's placeholders.
struct Notification {
    events::Level Level = events::Level::Info;
    std::string Title;
    std::string Text;
    std::vector<Value> Args;
};

// A card was found in a reader.
struct CardInserted {};
// The card was taken out.
struct CardRemoved {};

}  // namespace kvirn::events
