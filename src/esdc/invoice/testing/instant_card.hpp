// A card that signs at once in memory, for tests, benchmarks and the crash driver: it
// answers a sign request with its fields, its own counters and fixed internal data.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "esdc/invoice/service.hpp"
#include "sdcerr/catalogue.hpp"

namespace kvirn::esdc::invoice::testing {

// Answers from state held in memory under one mutex, so a test can change presence, PIN or the
// signing error from another thread while a service uses the card. Each successful signature
// advances two counters and builds a raw reply, which goes through the card parser.
class InstantCard final : public Card {
public:
    // The first signature carries total + 1, as the counter is raised before use.
    explicit InstantCard(model::Subject subject, int32_t total = 0) : total_(total) { cert_.Subject = std::move(subject); }

    bool IsCardPresent() const override {
        std::lock_guard l(mu_);
        return present_;
    }
    Result<void> CheckPINEntered() const override {
        std::lock_guard l(mu_);
        if (!present_) return Fail(sdcerr::CardNotPresent());
        if (!pin_) return Fail(sdcerr::PinRequired());
        return {};
    }
    Result<card::CertificateInfo> CertificateInfo() const override {
        std::lock_guard l(mu_);
        if (!present_) return Fail(sdcerr::CardNotPresent());
        return cert_;
    }
    Result<card::SignResponse> SignInvoice(const card::SignRequest& request) override {
        // A request that can't be encoded returns here, before it is counted.
        const auto bytes = TRY(request.Bytes());
        std::lock_guard l(mu_);
        // Counted before the error check, so Signs() includes refused attempts, while the counters
        // move only on success.
        ++signs_;
        if (signError_) return Fail(signError_);
        card::Bytes reply(bytes.begin(), bytes.begin() + 57);
        // A pair not seen before starts at zero, so its first invoice gets 1.
        int32_t type = ++typeCounters_[{bytes[48], bytes[49]}];
        int32_t total = ++total_;
        // Type counter first, then total, high byte first: 258 becomes 0, 1, 2.
        for (int32_t v : {type, total})
            for (int s = 24; s >= 0; s -= 8) reply.push_back(static_cast<uint8_t>(v >> s));
        // The cast wraps at 256, so 0 to 255 appears twice.
        for (int i = 0; i < 512; ++i) reply.push_back(static_cast<uint8_t>(i));
        return card::ParseSignResponse(reply);
    }
    Result<model::AmountStatus> AmountStatus() override { return model::AmountStatus{0, 1'000'000'000}; }

    void SetPresent(bool present, bool pin) {
        std::lock_guard l(mu_);
        present_ = present;
        pin_ = pin;
    }
    void FailSigning(Error err) {
        std::lock_guard l(mu_);
        // Stays set for later calls until replaced by an empty Error.
        signError_ = std::move(err);
    }
    int Signs() const {
        std::lock_guard l(mu_);
        return signs_;
    }
    // As if the card had signed n invoices elsewhere.
    void Skip(int32_t n) {
        std::lock_guard l(mu_);
        // Type counters stay put: with total 5, Skip(3) makes the next total 9.
        total_ += n;
    }

private:
    mutable std::mutex mu_;
    card::CertificateInfo cert_;
    bool present_ = true;
    bool pin_ = true;
    int32_t total_ = 0;
    std::map<std::pair<uint8_t, uint8_t>, int32_t> typeCounters_;
    Error signError_;
    int signs_ = 0;
};

}  // namespace kvirn::esdc::invoice::testing
