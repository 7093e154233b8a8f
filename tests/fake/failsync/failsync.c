// Preloaded (LD_PRELOAD) into a program under test: while the file named by KVIRN_FAILSYNC
// exists, the calls it names fail with EIO, "fsync", "fdatasync" or both (one per line; an
// empty file names both). Each failure is counted in the file named by KVIRN_FAILSYNC_COUNT,
// one byte per failure, so that a test sees that the program met them.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static int failing(const char* call) {
    const char* flag = getenv("KVIRN_FAILSYNC");
    if (!flag) return 0;
    const int saved = errno;
    const int fd = (int)syscall(SYS_openat, AT_FDCWD, flag, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        errno = saved;
        return 0;
    }
    char buf[64] = {0};
    const long n = (long)syscall(SYS_read, fd, buf, sizeof buf - 1);
    syscall(SYS_close, fd);
    int hit = n <= 0;
    for (char* line = buf; !hit && line && *line;) {
        char* end = strchr(line, '\n');
        if (end) *end = 0;
        hit = strcmp(line, call) == 0;
        line = end ? end + 1 : NULL;
    }
    if (hit) {
        const char* count = getenv("KVIRN_FAILSYNC_COUNT");
        const int c = count ? (int)syscall(SYS_openat, AT_FDCWD, count, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644) : -1;
        if (c >= 0) {
            syscall(SYS_write, c, call, 1);
            syscall(SYS_close, c);
        }
    }
    errno = saved;
    return hit;
}

__attribute__((visibility("default"))) int fsync(int fd) {
    if (failing("fsync")) {
        errno = EIO;
        return -1;
    }
    return (int)syscall(SYS_fsync, fd);
}

__attribute__((visibility("default"))) int fdatasync(int fd) {
    if (failing("fdatasync")) {
        errno = EIO;
        return -1;
    }
    return (int)syscall(SYS_fdatasync, fd);
}
