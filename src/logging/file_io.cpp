#include "logging/file_io.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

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
    fd = -1;
    if (rc != 0 && err != EINTR) return Fail(SysError("close", path, err));
    return {};
}

int64_t FileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<int64_t>(st.st_size);
}

namespace {

Result<void> WriteAt(int fd, const char* p, size_t n, int64_t at, const std::string& path) {
    while (n > 0) {
        ssize_t w = ::pwrite(fd, p, n, at);
        if (w < 0) {
            if (errno == EINTR) continue;
            return Fail(SysError("write", path, errno));
        }
        p += w;
        n -= static_cast<size_t>(w);
        at += w;
    }
    return {};
}

Result<size_t> ReadAt(int fd, char* p, size_t n, int64_t at, const std::string& path) {
    for (;;) {
        ssize_t r = ::pread(fd, p, n, at);
        if (r >= 0) return static_cast<size_t>(r);
        if (errno != EINTR) return Fail(SysError("read", path, errno));
    }
}

// The first position at or after from where a line begins; size when none does.
Result<int64_t> LineStart(int fd, int64_t from, int64_t size, std::vector<char>& buf, const std::string& path) {
    if (from == 0) return 0;
    for (int64_t at = from - 1; at < size;) {
        size_t n = TRY(ReadAt(fd, buf.data(), std::min<int64_t>(buf.size(), size - at), at, path));
        if (n == 0) break;
        if (const void* nl = std::memchr(buf.data(), '\n', n)) return at + (static_cast<const char*>(nl) - buf.data()) + 1;
        at += static_cast<int64_t>(n);
    }
    return size;
}

}  // namespace

Result<int64_t> KeepTail(const std::string& path, int64_t size, int64_t keep,
                         const std::function<std::string(int64_t dropped)>& head) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Fail(SysError("open", path, errno));
    auto moved = [&]() -> Result<int64_t> {
        std::vector<char> buf(1 << 20);
        int64_t src = TRY(LineStart(fd, std::max<int64_t>(0, size - keep), size, buf, path));
        std::string first = head(src);
        if (static_cast<int64_t>(first.size()) > src) first.clear();  // no room before what is kept
        int64_t dst = static_cast<int64_t>(first.size());
        while (src < size) {
            size_t n = TRY(ReadAt(fd, buf.data(), std::min<int64_t>(buf.size(), size - src), src, path));
            if (n == 0) break;
            TRY(WriteAt(fd, buf.data(), n, dst, path));
            src += static_cast<int64_t>(n);
            dst += static_cast<int64_t>(n);
        }
        if (::ftruncate(fd, dst) != 0) return Fail(SysError("truncate", path, errno));
        TRY(WriteAt(fd, first.data(), first.size(), 0, path));
        return dst;
    }();
    ::close(fd);
    return moved;
}

}  // namespace kvirn::logging::detail
