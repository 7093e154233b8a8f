// Starting child processes: stdin from /dev/null, no inherited descriptor above 2 and a
// clean signal mask, whatever the parent has set up for its own threads.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "lib/error/error.hpp"

namespace kvirn::proc {

struct SpawnOptions {
    // Looks args[0] up in PATH when it has no slash.
    bool SearchPath = false;
    // Where the parent's stdout is closed, the child's stdout and stderr go to /dev/null.
    bool NullOutputWhenClosed = false;
};

// Starts args[0] with args; its pid. A failure reads "start <args[0]>: <reason>" and
// carries the Errno of posix_spawn.
Result<pid_t> Spawn(const std::vector<std::string>& args, SpawnOptions options = {});

}  // namespace kvirn::proc
