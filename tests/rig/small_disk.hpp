// A small file system of its own for a test: a tmpfs in the rig's mount namespace, its free
// space set to the byte by a filler file at its root.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

namespace rig {

class SmallDisk {
public:
    // A tmpfs of size ("48m") on path; on a failed test the folder keep (a sub-folder such as
    // the program's log) is copied beside path before the file system goes.
    SmallDisk(const std::filesystem::path& path, const std::string& size, std::string keep = "log")
        : path_(path), keep_(std::move(keep)) {
        std::filesystem::create_directories(path);
        const std::string opts = "size=" + size + ",mode=0755";
        if (::mount("tmpfs", path.c_str(), "tmpfs", 0, opts.c_str()) == 0) mounted_ = true;
        else err_ = std::strerror(errno);
    }
    ~SmallDisk() {
        if (fd_ >= 0) ::close(fd_);
        if (!mounted_) return;
        if (::testing::Test::HasFailure() && !keep_.empty()) {
            std::error_code ec;
            std::filesystem::copy(path_ / keep_, path_.parent_path() / ("kept-" + keep_),
                                  std::filesystem::copy_options::recursive, ec);
        }
        ::umount2(path_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool Mounted() const { return mounted_; }
    const std::string& Err() const { return err_; }
    int64_t FreeBytes() const {
        struct statvfs st {};
        return ::statvfs(path_.c_str(), &st) == 0 ? static_cast<int64_t>(st.f_bavail) * st.f_frsize : -1;
    }
    // Grows or shrinks the filler so that bytes (a multiple of the page) are free; again
    // while a program writing there beside it moves the mark.
    bool Leave(int64_t bytes) {
        if (fd_ < 0) fd_ = ::open((path_ / ".filler").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) return false;
        for (int round = 0; round < 20; ++round) {
            const off_t size = ::lseek(fd_, 0, SEEK_END);
            const int64_t more = FreeBytes() - bytes;
            if (more == 0) return true;
            if (more > 0 && ::fallocate(fd_, 0, size, more) != 0) return false;
            if (more < 0 && (size == 0 || ::ftruncate(fd_, std::max<off_t>(0, size + more)) != 0)) return false;
        }
        return FreeBytes() == bytes;
    }

private:
    std::filesystem::path path_;
    std::string keep_;
    bool mounted_ = false;
    std::string err_;
    int fd_ = -1;
};

}  // namespace rig
