/*
 * Builds one httpclient request from the caller's arguments, turning the stop token into an abort
 * callback, and gives back either status, body and headers or one line of error text.
 */
#include "agent/pos/client.hpp"

#include <functional>

#include "lib/httpclient/httpclient.hpp"

namespace kvirn::agent {

Client::Client(std::chrono::milliseconds timeout)
    : http_(std::make_unique<httpclient::Client>(httpclient::Options{.Timeout = timeout, .MaxRedirects = 10})) {}

// Defined here because the header only declares httpclient::Client, and unique_ptr needs the whole
// type to delete it.
Client::~Client() = default;

Result<ClientAnswer> Client::Do(const std::string& method, const std::string& url, const std::string& body,
                                const std::vector<std::pair<std::string, std::string>>& headers,
                                std::stop_token stop, std::function<bool()> hangup) {
    std::function<bool()> abort;
    if (stop.stop_possible()) abort = [stop] { return stop.stop_requested(); };
    auto a = http_->Do({.Method = method,
                        .URL = url,
                        .Headers = headers,
                        .Body = body,
                        .Abort = std::move(abort),
                        .Hangup = std::move(hangup)});
    if (!a) {
        const auto* net = a.error().As<httpclient::NetFailure>();
        return Fail(Errorf("{} \"{}\": {}", method == "GET" ? "Get" : "Post", url, net ? net->Brief : a.error().Text()));
    }
    ClientAnswer out{static_cast<int>(a->Status), std::move(a->Body), {}};
    for (auto& [name, value] : a->Headers) out.Header.Add(name, std::move(value));
    return out;
}

}  // namespace kvirn::agent
