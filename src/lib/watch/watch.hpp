// Folders followed by their entries' changes over one inotify descriptor, drained in one place
// for every folder a program follows. A watch follows the folder it was set on, wherever that
// goes; so a folder is trusted only while the folder at its path, and each folder above it up
// to a top folder, is still the one (device and inode) taken when the watch was set.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kvirn::watch {

// What one event tells of a file of the folder (folders and the store's temporary files,
// ".NAME.*.tmp", are left out).
struct Change {
    enum class Kind : uint8_t {
        MovedIn,  // renamed into the folder (as an atomic replacement ends)
        Written,  // made, written or cut in place
        Gone,     // removed or renamed away
    };
    Kind kind;
    std::string name;

    bool operator==(const Change&) const = default;
};

class Watcher;

// One folder, watched on its path. One caller at a time.
class Folder {
public:
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    const std::string& Path() const { return path_; }
    // Sets the watch anew on the folder at the path and takes the identities; changes are told
    // from here on, so what the folder holds is read after this. False when it could not be
    // watched (then Changes never tells).
    bool Arm();
    // The changes since Arm or the last call, in order; none when they cannot tell what the
    // folder holds: not watched, its watch ended (the folder moved or removed), its changes
    // overflowed, or the folder at the path or one above it is no longer the one watched.
    // Then Arm and read the folder again.
    std::optional<std::vector<Change>> Changes();
    // The device and inode of the folder and of each folder above it up to the top, as taken
    // by the last Arm.
    using Identity = std::vector<std::pair<dev_t, ino_t>>;
    // That identity as numbers, device then inode of each folder: for a file to keep it.
    std::vector<uint64_t> TakenFlat() const;

private:
    friend class Watcher;
    Folder(std::shared_ptr<Watcher> w, std::string top, std::string path);
    std::optional<Identity> identity() const;

    const std::shared_ptr<Watcher> w_;
    const std::string path_;
    std::vector<std::string> chain_;  // the path, then each folder above it up to the top
    Identity taken_;
    // With the watcher's lock held:
    int wd_ = -1;
    bool lost_ = true;
    std::vector<Change> queue_;
};

class Watcher : public std::enable_shared_from_this<Watcher> {
public:
    struct Options {
        size_t queueLimit = 16384;  // changes a folder keeps until taken; beyond, they are lost
        bool background = true;     // a thread drains the descriptor as events come
    };
    static std::shared_ptr<Watcher> New(Options options);
    static std::shared_ptr<Watcher> New() { return New(Options{}); }
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // Whether an inotify descriptor could be had.
    bool Available() const { return fd_ >= 0; }
    // The folder at path, which lies under top (or is it); not watched until armed.
    std::shared_ptr<Folder> Watch(const std::string& top, const std::string& path);

private:
    friend class Folder;
    explicit Watcher(Options options);
    // mu_ held: reads every waiting event and hands each to the folders of its watch.
    void drain();
    void dispatch(int wd, uint32_t mask, std::string_view name);
    static void lose(Folder& f);
    void detach(Folder& f);
    void run(std::stop_token stop);

    const Options options_;
    int fd_ = -1;
    int wake_ = -1;  // eventfd that ends the drain thread
    std::mutex mu_;
    std::unordered_map<int, std::vector<Folder*>> watched_;  // by watch: folders on that inode
    std::unique_ptr<char[]> buf_;
    std::jthread thread_;  // last: ends before the rest goes
};

}  // namespace kvirn::watch
