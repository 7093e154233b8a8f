/*
 * Turns the events of one inotify descriptor into a queue of file changes for each folder, and
 * tells when a queue cannot be relied on. Events are read in drain, under mu_, by the background
 * thread or by a caller inside Arm or Changes; dispatch hands them to the folders registered under
 * the event's watch number. A folder starts out lost and becomes usable through Arm; an overflow,
 * a move or a removal makes it lost again until the next Arm. Inotify follows the inode and not
 * the path, so Arm and Changes also compare identities along the path.
 */
#include "lib/watch/watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "lib/fsx/fsx.hpp"

namespace kvirn::watch {

namespace {

// IN_ONLYDIR makes the watch fail on a path that is not a folder. IN_IGNORED, IN_UNMOUNT and
// IN_Q_OVERFLOW, which dispatch handles too, are sent by the kernel unasked.
constexpr uint32_t kEvents = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                             IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr size_t kBuffer = 64 * 1024;

// A file an interrupted atomic replacement may leave: never an entry.
bool temporary(std::string_view name) { return name.starts_with('.') && name.ends_with(".tmp"); }

}  // namespace

std::shared_ptr<Watcher> Watcher::New(Options options) { return std::shared_ptr<Watcher>(new Watcher(options)); }

Watcher::Watcher(Options options)
    : options_(options),
      fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
      buf_(std::make_unique<char[]>(kBuffer)) {
    if (fd_ < 0 || !options_.background) return;
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Without the eventfd nothing could wake the thread from its endless poll, so none is started
    // and callers drain for themselves.
    if (wake_ < 0) return;
    try {
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    } catch (...) {
        // drained by the callers alone
    }
}

Watcher::~Watcher() {
    if (thread_.joinable()) {
        thread_.request_stop();
        // The stop token alone does not end a poll without timeout; this write makes wake_
        // readable. The join precedes the closes because the thread still polls both descriptors.
        const uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
        thread_.join();
    }
    if (wake_ >= 0) ::close(wake_);
    if (fd_ >= 0) ::close(fd_);
}

void Watcher::run(std::stop_token stop) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    while (!stop.stop_requested()) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (fds[0].revents) {
            std::lock_guard lock(mu_);
            drain();
        }
    }
}

void Watcher::drain() {
    if (fd_ < 0) return;
    for (;;) {
        const ssize_t n = ::read(fd_, buf_.get(), kBuffer);
        if (n <= 0) return;  // EAGAIN: nothing more
        for (ssize_t off = 0; off < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf_.get() + off);
            // len counts the null padding after the name, so the step includes it, while the view
            // built from ev->name ends at the first null.
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            dispatch(ev->wd, ev->mask, ev->len ? std::string_view(ev->name) : std::string_view());
        }
    }
}

void Watcher::lose(Folder& f) {
    f.lost_ = true;
    std::vector<Change>().swap(f.queue_);
}

void Watcher::dispatch(int wd, uint32_t mask, std::string_view name) {
    // The overflow event carries no real watch number, so it is handled before the lookup, and
    // every folder is lost since any may have missed events.
    if (mask & IN_Q_OVERFLOW) {
        for (auto& [_, folders] : watched_)
            for (Folder* f : folders) lose(*f);
        return;
    }
    auto it = watched_.find(wd);
    if (it == watched_.end()) return;
    if (mask & IN_IGNORED) {
        for (Folder* f : it->second) {
            // The kernel has already dropped this watch, so there is nothing left to remove; -1
            // makes a later detach do nothing.
            f->wd_ = -1;
            lose(*f);
        }
        watched_.erase(it);
        return;
    }
    if (mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        for (Folder* f : it->second) lose(*f);
        return;
    }
    if ((mask & IN_ISDIR) || name.empty() || temporary(name)) return;
    Change::Kind kind;
    if (mask & IN_MOVED_TO)
        kind = Change::Kind::MovedIn;
    else if (mask & (IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE))
        kind = Change::Kind::Written;
    else if (mask & (IN_DELETE | IN_MOVED_FROM))
        kind = Change::Kind::Gone;
    else
        return;
    for (Folder* f : it->second) {
        if (f->lost_) continue;
        // With a limit of 4, a fifth change throws away the four kept ones too: a partial list
        // would mislead.
        if (f->queue_.size() >= options_.queueLimit) {
            lose(*f);
            continue;
        }
        f->queue_.push_back({kind, std::string(name)});
    }
}

// mu_ held.
void Watcher::detach(Folder& f) {
    if (f.wd_ < 0) return;
    auto it = watched_.find(f.wd_);
    if (it != watched_.end()) {
        std::erase(it->second, &f);
        if (it->second.empty()) {
            // Paths to one inode share a watch number, so the watch goes only with its last
            // folder. The IN_IGNORED that follows finds no entry and is dropped.
            watched_.erase(it);
            (void)::inotify_rm_watch(fd_, f.wd_);
        }
    }
    f.wd_ = -1;
}

std::shared_ptr<Folder> Watcher::Watch(const std::string& top, const std::string& path) {
    return std::shared_ptr<Folder>(new Folder(shared_from_this(), top, path));
}

Folder::Folder(std::shared_ptr<Watcher> w, std::string top, std::string path)
    : w_(std::move(w)), path_(fsx::Clean(path)) {
    const std::string end = fsx::Clean(top);
    chain_.push_back(path_);
    // The '/' test keeps /data2 from passing as a folder under /data. For /data/RX/report under
    // /data the chain becomes report, RX, data; a path equal to the top, or outside it, is checked
    // alone.
    const bool under = path_.size() > end.size() && path_.starts_with(end) && (end == "/" || path_[end.size()] == '/');
    if (!under) return;
    for (std::string p = fsx::Dir(path_);; p = fsx::Dir(p)) {
        chain_.push_back(p);
        if (p.size() <= end.size()) break;  // the top
    }
}

Folder::~Folder() {
    std::lock_guard lock(w_->mu_);
    w_->detach(*this);
}

std::optional<Folder::Identity> Folder::identity() const {
    Identity out;
    out.reserve(chain_.size());
    for (const auto& p : chain_) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) return std::nullopt;
        out.emplace_back(st.st_dev, st.st_ino);
    }
    return out;
}

std::vector<uint64_t> Folder::TakenFlat() const {
    std::vector<uint64_t> out;
    for (const auto& [dev, ino] : taken_) out.insert(out.end(), {static_cast<uint64_t>(dev), static_cast<uint64_t>(ino)});
    return out;
}

bool Folder::Arm() {
    // Taken before and after the watch is set: a folder replaced between them is not trusted.
    const auto before = identity();
    const int wd = w_->fd_ >= 0 ? ::inotify_add_watch(w_->fd_, path_.c_str(), kEvents) : -1;
    const auto after = identity();
    std::lock_guard lock(w_->mu_);
    w_->drain();  // what came before is in the reading that follows
    if (wd != wd_) {
        w_->detach(*this);
        if (wd >= 0) w_->watched_[wd].push_back(this);
        wd_ = wd;
    }
    queue_.clear();
    // Two failed readings compare equal, hence the separate test of before.
    lost_ = wd < 0 || !before || before != after;
    if (after) taken_ = *after;
    return !lost_;
}

std::optional<std::vector<Change>> Folder::Changes() {
    std::vector<Change> out;
    {
        std::lock_guard lock(w_->mu_);
        w_->drain();
        if (lost_ || wd_ < 0) return std::nullopt;
        out.swap(queue_);
    }
    // Checked after the drain, so the changes are handed out only if the path still led to the
    // watched folder once they were read. A failed stat gives no identity, which also counts as
    // different.
    if (identity() != taken_) {
        std::lock_guard lock(w_->mu_);
        Watcher::lose(*this);
        return std::nullopt;
    }
    return out;
}

}  // namespace kvirn::watch
