// Runs a command-line peer (openssl, zbarimg, ...) from a test and waits for it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace rig {

// Runs argv (looked up on PATH) with standard input from /dev/null and standard output to
// the file out; the exit status, or -1 when it could not run or did not exit.
inline int RunTool(std::vector<std::string> argv, const std::string& out) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A self-signed P-256 certificate named cn, valid for 127.0.0.1, as dir/cert.pem with its key
// dir/key.pem, made by openssl; its exit status.
inline int MakeLoopbackCert(const std::string& dir, const std::string& cn) {
    return RunTool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem", "-days", "1", "-subj", "/CN=" + cn,
                    "-addext", "subjectAltName=IP:127.0.0.1"},
                   dir + "/req.out");
}

// A TCP port that was free on every address a moment ago, drawn at random below the kernel's
// ephemeral range: there no client connection of another test can take it before the program
// listens on it, and two tests rarely draw the same.
inline uint16_t FreePort() {
    static std::mt19937 draw{std::random_device{}()};
    std::uniform_int_distribution<int> in(20000, 32000);
    for (;;) {
        const auto port = static_cast<uint16_t>(in(draw));
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(port);
        const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (free) return port;
    }
}

}  // namespace rig
