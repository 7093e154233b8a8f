// Inode flags for tests of what a file that cannot be renamed or removed does: set on a
// folder or a file for the holder's lifetime, they hold even against root.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

namespace kvirn::fsx::testing {

// Sets flag on path until Off or the end of its lifetime. On() is false where the file
// system does not take it.
class FileFlag {
public:
    FileFlag(const std::string& path, int flag) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), flag_(flag) {
        int flags = 0;
        if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= flag_;
            on_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
        }
    }
    ~FileFlag() {
        Off();
        if (fd_ >= 0) ::close(fd_);
    }
    FileFlag(const FileFlag&) = delete;
    FileFlag& operator=(const FileFlag&) = delete;

    void Off() {
        int flags = 0;
        if (on_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~flag_;
            ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
        }
        on_ = false;
    }
    bool On() const { return on_; }

private:
    int fd_;
    int flag_;
    bool on_ = false;
};

// Nothing in the folder, or the file itself, can be renamed or removed; a folder takes no
// new names either.
struct Immutable : FileFlag {
    explicit Immutable(const std::string& path) : FileFlag(path, FS_IMMUTABLE_FL) {}
};

// The file is written only at its end and cannot be renamed or removed.
struct AppendOnly : FileFlag {
    explicit AppendOnly(const std::string& path) : FileFlag(path, FS_APPEND_FL) {}
};

}  // namespace kvirn::fsx::testing
