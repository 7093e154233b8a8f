/*
 * Starts a program with posix_spawn, describing the child's descriptors and signals as file
 * actions and attributes, so that the parent's own stay as they are. The file actions take effect
 * in the order they are added. The caller gets the pid and has to wait for it.
 */
#include "lib/proc/proc.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>

#include <cerrno>

extern char** environ;

namespace kvirn::proc {

Result<pid_t> Spawn(const std::vector<std::string>& args, SpawnOptions options) {
    if (args.empty()) return Fail(SysError("start", "", EINVAL));
    std::vector<char*> argv;
    // These point into args, which outlives the call.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (options.NullOutputWhenClosed) {
        struct stat sb{};
        // fstat fails on a closed descriptor.
        if (::fstat(1, &sb) != 0) {
            posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        }
    }
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // An ignored signal would otherwise stay ignored across exec.
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Without these flags the mask and the default set are not applied.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = options.SearchPath ? posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ)
                                : posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself.
    if (rc != 0) return Fail(SysError("start", args[0], rc));
    return pid;
}

}  // namespace kvirn::proc
