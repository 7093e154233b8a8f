/*
 * Checks the day count and the notices drawn from it with tables of rows, and prints the row's
 * offset or day number when one fails. The notice rows lie on both sides of each limit: 31 and 30,
 * 11 and 10, 1 and 0.
 */
#include "esdc/status/expiry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace kvirn;
using namespace kvirn::esdc::status;

TEST(Certificate, DaysLeftAreCalendarDaysInTheFiscalZone) {
    // Half an hour before midnight, 40 minutes more already give one day, though far less than 24
    // hours have passed.
    const auto now = model::Instant::FromUnix(1797373800);  // 2026-12-15 23:30 in Belgrade
    struct Row {
        int64_t expiryOffset;  // seconds after now
        int64_t days;
    } rows[] = {
        {20 * 60, 0},                // 23:50 the same day
        {40 * 60, 1},                // 00:10 the next day
        {-24 * 3600, -1},            // yesterday
        {30 * 86400, 30},
    };
    for (const auto& r : rows)
        EXPECT_EQ(DaysLeft(now.Add(std::chrono::seconds(r.expiryOffset)), now), r.days) << r.expiryOffset;
}

TEST(Certificate, NoticesByDaysLeft) {
    using L = events::Level;
    struct Row {
        int64_t days;
        bool event;
        std::vector<std::pair<L, std::string>> notes;
    } rows[] = {
        {31, false, {}},
        {30, false, {{L::Warning, "info.certificate-expiring"}}},
        {11, false, {{L::Warning, "info.certificate-expiring"}}},
        {10, true, {{L::Warning, "info.certificate-expiring"}}},
        {1, true, {{L::Warning, "info.certificate-expiring"}}},
        {0, true, {{L::Error, "error.certificate-expired"}}},
        {-5, true, {{L::Error, "error.certificate-expired"}}},
    };
    for (const auto& r : rows) {
        auto n = CertificateNotices(r.days);
        EXPECT_EQ(n.event, r.event) << r.days;
        // Stops the test on a wrong count, so the loop below cannot index past the end.
        ASSERT_EQ(n.notifications.size(), r.notes.size()) << r.days;
        for (size_t i = 0; i < r.notes.size(); ++i) {
            EXPECT_EQ(n.notifications[i].Level, r.notes[i].first) << r.days;
            EXPECT_EQ(n.notifications[i].Text, r.notes[i].second) << r.days;
            EXPECT_EQ(n.notifications[i].Title, "") << r.days;
            if (r.notes[i].first == L::Warning) {
                ASSERT_EQ(n.notifications[i].Args.size(), 1u);
                // std::get throws if the argument holds another type, so this also checks that the
                // days are passed as int64_t.
                EXPECT_EQ(std::get<int64_t>(n.notifications[i].Args[0].Get()), r.days);
            }
        }
    }
}
