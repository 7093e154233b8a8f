/*
 * Turns a notification event into a localised message, keeps it in a short history, offers it to
 * the subscribers' bounded queues and starts a thread to show it on the desktop. Publish fills the
 * history and the queues in one stretch under the hub's lock, so both hold messages in the same
 * order. Locks nest one way, the hub's mutex before a queue's. An OnPush hook runs while Publish
 * still holds the hub's lock, so it must not call Recent, Subscribe or a cancel function.
 */
#include "notify/hub.hpp"

#include <algorithm>

#include "lib/json/writer.hpp"
#include "logging/log.hpp"
#include "logging/panic.hpp"
#include "model/rfc3339.hpp"
#include "notify/notify.hpp"

namespace kvirn::ui::notify {

bool Queue::TryPush(Message m) {
    std::function<void()> wake;
    {
        std::lock_guard lock(mu_);
        if (items_.size() >= capacity_) return false;
        items_.push_back(std::move(m));
        // The hook is copied under the lock but called after it is released, so it may itself call
        // TryPop or Size on this queue.
        wake = onPush_;
    }
    cv_.notify_one();
    if (wake) wake();
    return true;
}

void Queue::OnPush(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    onPush_ = std::move(fn);
}

std::optional<Message> Queue::TryPop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    Message m = std::move(items_.front());
    items_.pop_front();
    return m;
}

std::optional<Message> Queue::Pop(std::stop_token stop, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // The predicate is checked even when a stop is already requested, so a message that is waiting
    // is still returned.
    if (!cv_.wait_for(lock, stop, timeout, [this] { return !items_.empty(); })) return std::nullopt;
    Message m = std::move(items_.front());
    items_.pop_front();
    return m;
}

size_t Queue::Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
}

Hub::Hub(std::shared_ptr<Desktop> desktop) : s_(std::make_shared<State>()) { s_->desktop = std::move(desktop); }

Hub::~Hub() { shows_.Wait(); }

std::unique_ptr<Hub> NewHub(std::shared_ptr<Desktop> desktop) { return std::make_unique<Hub>(std::move(desktop)); }

Hub::Subscription Hub::Subscribe() {
    auto q = std::make_shared<Queue>(kQueueSize);
    {
        std::lock_guard lock(s_->mu);
        s_->subs.push_back(q);
    }
    // The cancel function holds weak references, so it keeps neither the hub's state nor the queue
    // alive and may be called after the hub is gone.
    std::weak_ptr<State> weak = s_;
    std::weak_ptr<Queue> wq = q;
    auto cancel = [weak, wq] {
        auto s = weak.lock();
        auto q = wq.lock();
        if (!s || !q) return;
        std::lock_guard lock(s->mu);
        std::erase(s->subs, q);
    };
    return {std::move(q), std::move(cancel)};
}

std::vector<Message> Hub::Recent() const {
    std::lock_guard lock(s_->mu);
    return {s_->recent.begin(), s_->recent.end()};
}

void Hub::Publish(const events::Notification& n) {
    Message m;
    m.Type = n.Level;
    m.Title = notify::Text(n.Title.empty() ? "e-sdc" : n.Title);
    m.Text = notify::Text(n.Text, n.Args);
    m.Time = std::chrono::system_clock::now();
    logging::Debug("Notification", {{"type", events::String(m.Type)}, {"text", m.Text}});

    std::shared_ptr<Desktop> desktop;
    {
        std::lock_guard lock(s_->mu);
        s_->recent.push_back(m);
        while (s_->recent.size() > kRecent) s_->recent.pop_front();
        // The result is dropped on purpose: a full queue loses this message and the loop goes on
        // to the next subscriber.
        for (auto& q : s_->subs) (void)q->TryPush(m);
        desktop = s_->desktop;
    }
    if (!desktop) return;
    bool started = shows_.Go([desktop, m = std::move(m)] {
        try {
            desktop->Show(m);
        } catch (...) {
            logging::Error("Desktop notification failed", {{"panic", logging::CurrentPanic()}});
        }
    });
    if (!started) logging::Error("Desktop notification failed", {{"err", "couldn't start a thread"}});
}

void Hub::Listen(events::Bus& bus) {
    bus.Subscribe<events::Notification>([this](events::Notification n) { Publish(n); });
}

void Hub::Wait() { shows_.Wait(); }

std::string SSEData(const Message& m) {
    std::string out = "{\"type\":";
    json::AppendQuoted(out, events::String(m.Type), true);
    out += ",\"title\":";
    json::AppendQuoted(out, m.Title, true);
    out += ",\"text\":";
    json::AppendQuoted(out, m.Text, true);
    out += '}';
    return out;
}

// The offset is taken for t itself, not for the present moment.
std::string TimeText(std::chrono::system_clock::time_point t) {
    return model::FormatRFC3339(t, model::HostOffset(t));
}

}  // namespace kvirn::ui::notify
