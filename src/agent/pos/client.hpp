// The POS service's one HTTP client for calls to the E-SDC API: HTTP/1.1, one time-out for
// the whole exchange, redirects followed (http and https only), https checked against the
// system's roots, connections kept for later calls. Safe for concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "lib/error/error.hpp"
#include "lib/http/http.hpp"

namespace kvirn::httpclient {
class Client;
}

namespace kvirn::agent {

struct ClientAnswer {
    int Status = 0;
    std::string Body;
    http::Header Header;
};

class Client {
public:
    explicit Client(std::chrono::milliseconds timeout);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // headers: name and value, each sent once. A failure to build or send is the error; a stop
    // asked of stop ends the exchange with one. Once hangup holds, the connection is shut for
    // sending and the answer still read (httpclient::Request::Hangup).
    Result<ClientAnswer> Do(const std::string& method, const std::string& url, const std::string& body,
                            const std::vector<std::pair<std::string, std::string>>& headers,
                            std::stop_token stop = {}, std::function<bool()> hangup = {});

private:
    std::unique_ptr<httpclient::Client> http_;
};

}  // namespace kvirn::agent
