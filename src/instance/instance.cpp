#include "instance/instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "lib/fsx/fsx.hpp"

namespace kvirn::instance {

const Error ErrAlreadyRunning = Error::Sentinel("Multiple instances are not allowed");

Lock& Lock::operator=(Lock&& o) noexcept {
    if (this != &o) {
        Release();
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

void Lock::Release() {
    if (fd_ < 0) return;
    close(fd_);
    fd_ = -1;
}

Result<Lock> Acquire(const std::string& dir) {
    std::string path = fsx::Join({dir, lockFileName});
    int fd;
    do {
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Fail(SysError("open", path, errno));
    // flock belongs to the open file description: a second descriptor, in this process or
    // another, fails; a child never inherits it thanks to O_CLOEXEC.
    int rc;
    do {
        rc = flock(fd, LOCK_EX | LOCK_NB);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        close(fd);
        return Fail(ErrAlreadyRunning);
    }
    return Lock(fd);
}

}  // namespace kvirn::instance
