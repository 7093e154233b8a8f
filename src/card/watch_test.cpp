// The reader watch against a scripted resource manager: each step is the answer to the
// watch's next call, so the cases that real readers produce only by chance run exactly.
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "card/pcsc_backend.hpp"

using namespace kvirn;
using namespace kvirn::card;

namespace {

// PC/SC keeps a reader's count of card events in the upper 16 bits of its state, so Count(3) is
// 0x30000.
constexpr uint32_t Count(uint32_t n) { return n << 16; }
// The changed flag is included, as the resource manager sets it when it reports something new.
constexpr uint32_t kPresent = pcsc::StatePresent | pcsc::StateChanged;
constexpr uint32_t kEmpty = pcsc::StateEmpty | pcsc::StateChanged;
constexpr uint32_t kMute = pcsc::StateMute;

// One scripted answer. kind names the call it is meant for; readers matters to List alone and
// states to Change alone.
struct Step {
    enum Kind { Establish, List, Change } kind;
    uint32_t rc = 0;  // the failure, 0: success
    std::vector<std::string> readers;
    std::vector<std::pair<std::string, uint32_t>> states;  // new event states; others unchanged
};
Step Est(uint32_t rc = 0) { return {Step::Establish, rc, {}, {}}; }
Step List(std::vector<std::string> readers) { return {Step::List, 0, std::move(readers), {}}; }
Step ListFails(uint32_t rc) { return {Step::List, rc, {}, {}}; }
Step Change(std::vector<std::pair<std::string, uint32_t>> states) { return {Step::Change, 0, {}, std::move(states)}; }
Step ChangeFails(uint32_t rc) { return {Step::Change, rc, {}, {}}; }

const char* KindName(Step::Kind k) { return k == Step::Establish ? "establish" : k == Step::List ? "list" : "change"; }

// Plays the script; when it has run out, the watch is asked to stop and its last wait
// times out.
class Script {
public:
    explicit Script(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}

    // Runs the watch on the calling thread until it returns, and gives its events as text, such as
    // "inserted A". The factory below answers from Establish steps, and the contexts it makes
    // answer from the List and Change steps.
    std::vector<std::string> Run() {
        std::vector<std::string> events;
        WatchReaders(
            stop_.get_token(),
            [this]() -> Result<std::shared_ptr<WatchContext>> {
                auto s = Next(Step::Establish);
                if (s.rc) return Fail(pcsc::CodeError(s.rc));
                // Contexts hold no script state of their own, so after a reconnect the new one
                // goes on with the next step.
                return std::shared_ptr<WatchContext>(std::make_shared<Ctx>(this));
            },
            [&](const WatchEvent& e) {
                // Indexed by the event kind, so the order here must match WatchEventKind.
                static const char* const names[] = {"inserted", "removed", "unavailable", "error"};
                events.push_back(std::string(names[e.Kind]) + (e.Reader.empty() ? "" : " " + e.Reader));
            });
        // Steps left over mean that the watch ended too early. The check does not abort, so the
        // events are still compared.
        EXPECT_TRUE(steps_.empty()) << steps_.size() << " steps left";
        return events;
    }
    // The current state the watch passed for a reader at each change wait that listed it.
    std::vector<uint32_t> CurrentStates(const std::string& reader) { return current_[reader]; }
    // Counted across all contexts of the script.
    int releases = 0;

private:
    struct Ctx : WatchContext {
        explicit Ctx(Script* s) : s(s) {}
        // The context claims to be valid throughout, so the watch learns of a stopped service from
        // failing calls.
        bool IsValid() override { return true; }
        Result<void> Release() override {
            ++s->releases;
            return {};
        }
        Result<std::vector<std::string>> ListReaders() override {
            if (s->steps_.empty()) {  // the same readers once more, then the final wait
                s->stop_.request_stop();
                return s->lastList_;
            }
            auto step = s->Next(Step::List);
            if (step.rc) return Fail(pcsc::CodeError(step.rc));
            // Kept for the closing round: repeating the last list there means that no reader seems
            // to vanish, which would add a "removed" event.
            s->lastList_ = step.readers;
            return step.readers;
        }
        Result<void> GetStatusChange(std::vector<pcsc::ReaderState>& states, std::chrono::nanoseconds) override {
            // This closing wait returns before the states are recorded, so CurrentStates covers
            // the scripted waits alone.
            if (s->steps_.empty()) {
                s->stop_.request_stop();
                return Fail(pcsc::CodeError(pcsc::SCARD_E_TIMEOUT));
            }
            auto step = s->Next(Step::Change);
            // Recorded before the failure check, so a wait scripted to time out counts too.
            for (auto& st : states) s->current_[st.Reader].push_back(st.CurrentState);
            if (step.rc) return Fail(pcsc::CodeError(step.rc));
            for (auto& st : states) {
                // A reader that the step does not name gets back the state the watch passed in,
                // which means no change.
                st.EventState = st.CurrentState;
                for (const auto& [name, state] : step.states)
                    if (name == st.Reader) st.EventState = state;
            }
            return {};
        }
        Script* s;
    };

    // Hands out the next step, which must be of the kind the watch is asking for. A wrong or
    // surplus call fails the test and leaves the script as it is.
    Step Next(Step::Kind kind) {
        if (steps_.empty() || steps_.front().kind != kind) {
            ADD_FAILURE() << "unexpected " << KindName(kind) << " call";
            // Without the stop request, a watch that retries after errors could keep calling for
            // ever. The error returned next gives it a failure to handle in the meantime.
            stop_.request_stop();
            return {kind, pcsc::SCARD_E_NO_SERVICE, {}, {}};
        }
        Step s = steps_.front();
        steps_.pop_front();
        return s;
    }

    std::deque<Step> steps_;
    std::vector<std::string> lastList_;
    std::stop_source stop_;
    // For each reader, the states in the order of the waits.
    std::map<std::string, std::vector<uint32_t>> current_;
};

}  // namespace

TEST(Watch, Scripted) {
    using pcsc::SCARD_E_NO_READERS_AVAILABLE, pcsc::SCARD_E_NO_SERVICE, pcsc::SCARD_E_TIMEOUT;
    // In the first case the card is present at both looks, but the count goes from 1 to 3: one
    // event for the card leaving and one for the next arriving. So a removal and an insertion are
    // expected, and the third look, with the count still 3, adds nothing.
    struct Case {
        std::string name;
        std::vector<Step> steps;
        // The events in exact order. In the outage case, two failed connects and two empty lists
        // form one outage with one "unavailable"; the successful list of A ends it, so the next
        // empty list is reported again.
        std::vector<std::string> want;
    } cases[] = {
        {"a card exchanged between two looks",
         {Est(), List({"A"}), Change({{"A", kPresent | Count(1)}}),
          List({"A"}), Change({{"A", kPresent | Count(3)}}),
          List({"A"}), Change({{"A", kPresent | Count(3)}})},
         {"inserted A", "removed A", "inserted A"}},
        {"a muted card counts as no card",
         {Est(), List({"A", "B"}), Change({{"A", kPresent | kMute | Count(1)}, {"B", kPresent | Count(1)}})},
         {"inserted B"}},
        {"a reader vanishing from the list while it holds a card",
         {Est(), List({"A", "B"}), Change({{"A", kPresent | Count(1)}, {"B", kEmpty}}),
          List({"B"}), ChangeFails(SCARD_E_TIMEOUT),
          // Plugged back, it reports nothing until a card is seen in it.
          List({"A", "B"}), Change({{"A", kEmpty}}),
          List({"A", "B"}), Change({{"A", kPresent | Count(1)}})},
         {"inserted A", "removed A", "inserted A"}},
        {"the only reader vanishing while it holds a card",
         {Est(), List({"A"}), Change({{"A", kPresent | Count(1)}}),
          ListFails(SCARD_E_NO_READERS_AVAILABLE), Change({})},
         {"inserted A", "removed A", "unavailable"}},
        {"unavailable once per outage",
         {Est(SCARD_E_NO_SERVICE), Est(SCARD_E_NO_SERVICE), Est(),
          ListFails(SCARD_E_NO_READERS_AVAILABLE), Change({}),  // the notice of readers arriving
          ListFails(SCARD_E_NO_READERS_AVAILABLE), Change({}),
          List({"A"}), ChangeFails(SCARD_E_TIMEOUT),            // back: the outage is over
          ListFails(SCARD_E_NO_READERS_AVAILABLE), Change({}),
          ListFails(SCARD_E_NO_READERS_AVAILABLE), Change({})},
         {"unavailable", "unavailable"}},
        {"a stopped service: cards gone, a new context, reported once",
         {Est(), List({"A"}), Change({{"A", kPresent | Count(1)}}),
          ListFails(SCARD_E_NO_SERVICE), Est(SCARD_E_NO_SERVICE), Est(),
          List({"A"}), Change({{"A", kPresent | Count(1)}})},
         {"inserted A", "removed A", "unavailable", "inserted A"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh script with its own copy of the steps, so nothing carries over.
        Script script(c.steps);
        EXPECT_EQ(script.Run(), c.want);
    }
}

// Checks what the watch feeds back into the next wait: the last event state with its count kept
// but the changed flag removed.
TEST(Watch, PassesTheLastStateWithoutChanged) {
    Script script({Est(), List({"A"}), Change({{"A", kPresent | Count(1)}}), List({"A"}),
                   Change({{"A", kEmpty | Count(2)}}), List({"A"}), ChangeFails(pcsc::SCARD_E_TIMEOUT)});
    EXPECT_EQ(script.Run(), (std::vector<std::string>{"inserted A", "removed A"}));
    // The first wait passes 0, as nothing is known yet. The second passes present with count 1 and
    // the third empty with count 2, each taken from the answer before.
    EXPECT_EQ(script.CurrentStates("A"),
              (std::vector<uint32_t>{0, pcsc::StatePresent | Count(1), pcsc::StateEmpty | Count(2)}));
    // A timeout is no reason for a new context, so the single one is released once.
    EXPECT_EQ(script.releases, 1);  // at the end
}
