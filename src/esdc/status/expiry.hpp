// What a card certificate's remaining days give: the expiry event and the user's notices.
#pragma once

#include <cstdint>
#include <vector>

#include "events/events.hpp"
#include "model/fiscal_time.hpp"

namespace kvirn::esdc::status {

// Whole days from now's date to the expiry's date, both in the fiscal zone.
int64_t DaysLeft(const model::Instant& expiry, const model::Instant& now);

// The events of a certificate with that many days left, in publishing order.
struct ExpiryNotice {
    bool event = false;  // CertificateExpiring{days}
    std::vector<events::Notification> notifications;
};
ExpiryNotice CertificateNotices(int64_t daysLeft);

}  // namespace kvirn::esdc::status
