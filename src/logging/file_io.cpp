/*
 * Thin wrappers over the POSIX file calls that turn errno into an error naming the call and the
 * path; they hold no state of their own.
 */
#include "logging/file_io.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvirn::logging::detail {

Result<int> OpenAppend(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Fail(SysError("open", path, errno));
    return fd;
}

Result<size_t> WriteAll(int fd, std::string_view bytes, const std::string& path) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(SysError("write", path, errno));
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

Result<void> CloseFd(int& fd, const std::string& path) {
    if (fd < 0) return {};
    int rc = ::close(fd);
    int err = errno;
    // Forgotten even when close fails: on Linux the descriptor is already released, and closing
    // the number again could hit another file.
    fd = -1;
    if (rc != 0 && err != EINTR) return Fail(SysError("close", path, err));
    return {};
}

int64_t FileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<int64_t>(st.st_size);
}

bool Named(int fd, const std::string& path) {
    struct stat open {}, named {};
    if (::fstat(fd, &open) != 0) return true;
    // Only a missing name or folder counts as gone; other errors say nothing about the file.
    if (::stat(path.c_str(), &named) != 0) return errno != ENOENT && errno != ENOTDIR;
    // An inode number is unique only within its device.
    return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

}  // namespace kvirn::logging::detail
