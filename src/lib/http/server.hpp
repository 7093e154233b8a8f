// The HTTP/1.1 server: a dual-stack listener, one thread per connection up to a cap, a
// header read time-out, streamed request bodies, flushing for event streams, and a graceful
// stop that gives busy requests a grace period and then closes them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "lib/http/http.hpp"

namespace kvirn::http {

struct ServerOptions {
    // Empty: all interfaces (dual-stack "::", else "0.0.0.0"). Tests give "127.0.0.1".
    std::string Host;
    uint16_t Port = 0;  // 0: any free port (see Server::Port)
    std::chrono::milliseconds HeaderTimeout = std::chrono::seconds(30);
    std::chrono::milliseconds IdleTimeout = std::chrono::seconds(90);
    size_t MaxConnections = 512;
};

class Server {
public:
    // Binds and listens; serving starts with Start. The error is the system's, such as
    // "listen tcp :8990: bind: address already in use".
    static Result<std::unique_ptr<Server>> Listen(ServerOptions opts, Handler handler);
    ~Server();  // stops (no grace) and joins every thread
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Starts the accepting thread.
    void Start();
    // Stops accepting, ends event streams and idle connections, waits up to grace for busy
    // requests, then closes what is left. Returns within grace; safe to call twice.
    void Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
    // The port listened on.
    uint16_t Port() const;

    struct Impl;

private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kvirn::http
