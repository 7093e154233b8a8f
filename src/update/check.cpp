// The update check: one POST to the update server, and the bookkeeping of its outcome.
#include <optional>

#include "lib/fsx/fsx.hpp"
#include "lib/text/text.hpp"
#include "logging/log.hpp"
#include "update/internal.hpp"
#include "update/service.hpp"
#include "update/url.hpp"

namespace kvirn::update {
namespace log = logging;

namespace {

// Only MRC and JID are marked to be omitted when empty, so without a device the server gets the
// other five fields.
struct checkRequest {
    std::string MRC, JID;
    int64_t Build = 0;
    std::string Version, Env, Platform, OS;

    static const json::RecordTable& JsonTable() {
        static constexpr json::FieldDesc fields[] = {
            json::Field<checkRequest, &checkRequest::MRC>("mrc", json::Omit::Empty),
            json::Field<checkRequest, &checkRequest::JID>("jid", json::Omit::Empty),
            json::Field<checkRequest, &checkRequest::Build>("build"),
            json::Field<checkRequest, &checkRequest::Version>("version"),
            json::Field<checkRequest, &checkRequest::Env>("env"),
            json::Field<checkRequest, &checkRequest::Platform>("platform"),
            json::Field<checkRequest, &checkRequest::OS>("os"),
        };
        static const json::RecordTable t{"update.checkRequest", fields};
        return t;
    }
};

// Release is optional because the server may send null; ask treats null and an empty string alike,
// as nothing offered.
struct checkResponse {
    std::optional<std::string> Release;
    std::string Files;

    static const json::RecordTable& JsonTable() {
        static constexpr json::FieldDesc fields[] = {
            json::Field<checkResponse, &checkResponse::Release>("release"),
            json::Field<checkResponse, &checkResponse::Files>("files"),
        };
        static const json::RecordTable t{"update.checkResponse", fields};
        return t;
    }
};

constexpr size_t kMaxAnswer = 256 * 1024;

}  // namespace

// Returns an offer, an empty optional when there is nothing newer, or an error. It changes no
// member state, so Check runs it without holding mu_ while the request may take up to 30 seconds.
Result<std::optional<Offer>> Service::ask() {
    if (d_.Server.empty()) return Fail(Error::New("update: no update server"));
    checkRequest req{{}, {}, d_.Build, d_.Version, d_.Env, d_.Platform.Name, std::string(kOS)};
    if (d_.Device) {
        auto dev = d_.Device();
        req.MRC = dev.MRC;
        req.JID = dev.JID;
    }
    HTTPRequest hr{"POST", d_.Server, {{"Content-Type", "application/json"}, {"User-Agent", userAgent()}},
                   json::MarshalHTML(req), std::chrono::seconds(30)};
    std::string body;
    // An answer over 256 KiB is cut there without an error from Do; a JSON object cut short then
    // fails in Unmarshal.
    auto resp = d_.Client->Do(hr, Collect(body, kMaxAnswer));
    if (!resp) return Fail(Wrap(resp.error(), "update server"));
    if (resp->Code != 200)
        return Fail(Errorf("update server: {}: {}", resp->Status, text::TrimSpace(body)));
    checkResponse answer;
    if (auto r = json::Unmarshal(body, answer); !r) return Fail(Wrap(r.error(), "update server"));
    if (!answer.Release || answer.Release->empty()) return std::optional<Offer>{};
    auto rel = TRY(Parse(d_.Key, *answer.Release));
    // Compared before the build numbers, so a release for another environment is an error even
    // when its build is not newer.
    if (rel.Env != d_.Env) return Fail(Errorf("update server: offers a {} release to a {} build", rel.Env, d_.Env));
    // Build 57 offered to build 57 ends here, before the files URL is looked at, so such an answer
    // may leave files empty.
    if (rel.Build <= d_.Build) return std::optional<Offer>{};
    if (!httpURL(answer.Files)) return Fail(Errorf("update server: invalid files URL {}", text::Quote(answer.Files)));
    return std::optional<Offer>(Offer{std::move(rel), *answer.Release, answer.Files});
}

// Check calls this under mu_ and publishes the returned list after unlocking. Where canInstall
// holds, only notify mode produces a notice; otherwise the manual one is raised in any mode.
std::vector<events::Notification> Service::announce(int64_t build) {
    std::vector<events::Notification> out;
    std::string b = std::to_string(build);
    if (canInstall()) {
        if (d_.Settings().Mode == "notify")
            raise(out, "update.available", "update.available", events::Level::Info, build, {b});
    } else {
        raise(out, "update.available-manual", "update.available-manual", events::Level::Info, build,
              {b, d_.DownloadPage});
    }
    return out;
}

Result<void> Service::Check() {
    {
        // Stamped before the request, so a failed check counts as an attempt too.
        std::lock_guard l(mu_);
        attempt_ = now();
    }
    auto r = ask();
    std::vector<events::Notification> notes;
    std::optional<int64_t> forgotten;
    {
        std::lock_guard l(mu_);
        checkErr_ = r ? Error() : r.error();
        if (r) {
            checked_ = now();
            st_.Checked = hostTime(checked_);
            save();
            // Reached only on success: a failed check leaves the earlier offer_ and staged_ as
            // they were, while an empty answer clears offer_.
            offer_ = *r;
            if (offer_) notes = announce(offer_->Release.Build);
            // With 58 staged, an offer of 59 or none at all drops it and an offer of 58 keeps it;
            // once an install has begun it stays regardless.
            if (staged_ && installing_ == Time{} && (!offer_ || offer_->Release.Build != staged_->Release.Build)) {
                forgotten = staged_->Release.Build;
                staged_.reset();
            }
        }
    }
    if (forgotten) {
        log::Info("The update server no longer offers the downloaded build", {{"build", *forgotten}});
        removeAll(buildDir(*forgotten));
    }
    publish(notes);
    if (!r) return Fail(r.error());
    return {};
}

}  // namespace kvirn::update
