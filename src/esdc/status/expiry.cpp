/*
 * Turns a certificate's expiry into a day count, and that count into notices: above 30 nothing,
 * from 11 to 30 a warning, from 1 to 10 the warning and the event, from 0 down an error and the
 * event.
 */
#include "esdc/status/expiry.hpp"

#include <string>

namespace kvirn::esdc::status {

int64_t DaysLeft(const model::Instant& expiry, const model::Instant& now) {
    // Both instants become dates before the subtraction, so 23:30 to 00:10 the next day counts as
    // one day.
    return model::DateOf(expiry).DaysSince(model::DateOf(now));
}

ExpiryNotice CertificateNotices(int64_t daysLeft) {
    ExpiryNotice n;
    auto note = [&](events::Level level, std::string text, std::vector<events::Value> args) {
        n.notifications.push_back(events::Notification{level, "", std::move(text), std::move(args)});
    };
    if (daysLeft > 30) return n;
    if (daysLeft > 10) {
        note(events::Level::Warning, "info.certificate-expiring", {daysLeft});
        return n;
    }
    n.event = true;
    if (daysLeft <= 0)
        note(events::Level::Error, "error.certificate-expired", {});
    else
        note(events::Level::Warning, "info.certificate-expiring", {daysLeft});
    return n;
}

}  // namespace kvirn::esdc::status
