/*
 * Polls the PC/SC service until each listed reader reports itself empty or the deadline passes.
 * The reader list is taken once, at the start.
 */
#include "card/testing/readers.hpp"

#include "card/pcsc/pcsc.hpp"

namespace kvirn::card::testing {

Result<void> WaitReadersEmpty(std::chrono::seconds deadline) {
    using namespace std::chrono_literals;
    auto ctx = TRY(pcsc::Context::EstablishContext());
    auto names = TRY(ctx->ListReaders());
    std::vector<pcsc::ReaderState> states;
    // A current state of 0 says that nothing is known yet, so the first status call reports the
    // real states at once.
    for (const auto& n : names) states.push_back({n, 0, 0, 0, {}});
    const auto end = std::chrono::steady_clock::now() + deadline;
    std::string full;
    for (;;) {
        auto r = ctx->GetStatusChange(states, 250ms);
        // A timeout just means that nothing changed within 250 ms; other errors end the wait.
        if (!r && !pcsc::IsCode(r.error(), pcsc::SCARD_E_TIMEOUT)) return Fail(r.error());
        full.clear();
        for (auto& s : states) {
            // The state just seen becomes the one to compare with next; the changed flag is part
            // of the answer and is taken out.
            s.CurrentState = s.EventState & ~uint32_t(pcsc::StateChanged);
            if (!(s.EventState & pcsc::StateEmpty)) full += (full.empty() ? "" : ", ") + s.Reader;
        }
        if (full.empty()) return {};
        if (std::chrono::steady_clock::now() > end)
            return Fail(Error::New("readers still hold a card: " + full));
    }
}

}  // namespace kvirn::card::testing
