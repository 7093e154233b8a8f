// Fault injection for tests of what a failed file operation does: from the call on, the
// chosen system calls of this process fail with an error number. It cannot be undone, so
// tests call it in a child process (a death test).
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <initializer_list>
#include <vector>

namespace kvirn::fsx::testing {

// Every later call of one of the system calls fails with err; false when the kernel
// refused the filter.
inline bool FailCalls(std::initializer_list<long> calls, int err) {
#if defined(__x86_64__)
    constexpr unsigned arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr unsigned arch = AUDIT_ARCH_AARCH64;
#endif
    const auto n = static_cast<unsigned char>(calls.size());
    std::vector<sock_filter> f = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    unsigned char left = n;
    for (long call : calls) f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), left--, 0));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)));
    sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Every later flush to stable storage fails with EIO.
inline bool FailFlushes() { return FailCalls({SYS_fsync, SYS_fdatasync}, EIO); }

// Every later rename fails with EIO.
inline bool FailRenames() {
#if defined(SYS_rename)
    return FailCalls({SYS_rename, SYS_renameat, SYS_renameat2}, EIO);
#else
    return FailCalls({SYS_renameat, SYS_renameat2}, EIO);
#endif
}

}  // namespace kvirn::fsx::testing
