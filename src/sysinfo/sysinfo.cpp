/*
 * Asks statvfs for the space open to unprivileged users, and reduces it to whole MiB for callers
 * that need no error detail.
 */
#include "sysinfo/sysinfo.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <string>

namespace kvirn::sysinfo {

Result<uint64_t> FreeSpace(std::string_view path) {
    // An embedded NUL would cut the C string short: "/tmp\0/x" would measure "/tmp".
    if (path.find('\0') != std::string_view::npos) return Fail(SysError("statvfs", path, EINVAL));
    // A string_view need not end in NUL, which statvfs requires.
    std::string p(path);
    struct statvfs st{};
    if (statvfs(p.c_str(), &st) != 0) return Fail(SysError("statvfs", path, errno));
    // f_bavail counts blocks of f_frsize bytes; widening both first keeps the product in 64 bits.
    return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

int64_t FreeMB(std::string_view path) {
    auto r = FreeSpace(path);
    if (!r) return -1;
    // Shifting by 20 divides by 1,048,576: 5,242,880 gives 5, and 5,238,784 gives 4.
    return static_cast<int64_t>(*r >> 20);
}

}  // namespace kvirn::sysinfo
