// The notification hub: the one listener of Notification events. It localises each event
// into a Message, keeps the last 50, offers it to every live subscriber and hands it to the
// desktop sink on a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "events/bus.hpp"
#include "tasks/thread_group.hpp"

namespace kvirn::ui::notify {

// One notification as shown.
struct Message {
    events::Level Type = events::Level::Info;
    std::string Title;  // localised
    std::string Text;   // localised
    std::chrono::system_clock::time_point Time;  // the system clock when the hub received it
};

// Shows messages on the desktop; implemented by the application shell.
class Desktop {
public:
    virtual ~Desktop() = default;
    virtual void Show(const Message& m) = 0;
};

// A subscriber's bounded queue: offered without waiting, read by the subscriber's thread.
class Queue {
public:
    explicit Queue(size_t capacity) : capacity_(capacity) {}
    // False, and the message lost, when the queue is full.
    bool TryPush(Message m);
    std::optional<Message> TryPop();
    // The next message, waiting at most timeout; empty on time-out or stop.
    std::optional<Message> Pop(std::stop_token stop, std::chrono::milliseconds timeout);
    size_t Size() const;
    // Called after each message taken in, outside the queue's lock: for a reader that waits
    // elsewhere than in Pop.
    void OnPush(std::function<void()> fn);

private:
    const size_t capacity_;
    std::function<void()> onPush_;
    mutable std::mutex mu_;
    std::condition_variable_any cv_;
    std::deque<Message> items_;
};

inline constexpr size_t kRecent = 50;
inline constexpr size_t kQueueSize = 16;

class Hub {
public:
    // desktop may be null (no tray): messages are then kept and passed on, but not shown.
    explicit Hub(std::shared_ptr<Desktop> desktop = nullptr);
    // Waits for the desktop threads still showing a message.
    ~Hub();
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    struct Subscription {
        std::shared_ptr<Queue> queue;
        std::function<void()> cancel;  // stops delivery; the queue is not closed
    };
    // A new queue of 16 that gets the messages published from now on.
    Subscription Subscribe();
    // The kept messages, oldest first.
    std::vector<Message> Recent() const;
    // The Notification handler.
    void Publish(const events::Notification& n);
    // Subscribes Publish to Notification on the bus; the hub must outlive the bus's publishers.
    void Listen(events::Bus& bus);
    // Returns when every desktop thread started so far has ended.
    void Wait();

private:
    struct State {
        mutable std::mutex mu;
        std::vector<std::shared_ptr<Queue>> subs;
        std::deque<Message> recent;
        std::shared_ptr<Desktop> desktop;
    };
    std::shared_ptr<State> s_;
    tasks::ThreadGroup shows_;
};

std::unique_ptr<Hub> NewHub(std::shared_ptr<Desktop> desktop = nullptr);

// The JSON object {type, title, text} of a message, compact, with <, > and & escaped: the
// data of one server-sent event.
std::string SSEData(const Message& m);
// The message time in RFC 3339 form at the host's UTC offset, with up to nine fraction digits.
std::string TimeText(std::chrono::system_clock::time_point t);

}  // namespace kvirn::ui::notify
