/*
 * Runs one exchange through httpclient, passing the body to the caller's sink and turning a
 * transport failure into an error that names the method and URL; an HTTP status such as 404 is
 * still a success here.
 */
#include "update/client.hpp"

#include "lib/httpclient/httpclient.hpp"
#include "lib/text/text.hpp"

namespace kvirn::update {
namespace {

std::string MethodName(std::string_view m) {
    std::string out(m);
    for (size_t i = 1; i < out.size(); ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
    return out;
}

}  // namespace

Client::Client(ClientOptions o)
    : o_(std::move(o)),
      http_(std::make_shared<httpclient::Client>(httpclient::Options{.MaxRedirects = 10, .CAFile = o_.CAFile, .Reuse = false})) {}

std::function<bool(std::string_view)> Collect(std::string& out, size_t limit) {
    return [&out, limit](std::string_view piece) {
        // With limit 4, the pieces abc and de leave abcd: the first sees room 4 and goes on, the
        // second has room 1, keeps d and returns false. out must not start longer than limit, or
        // room would wrap around, and it must outlive the sink.
        size_t room = limit - out.size();
        out.append(piece.substr(0, room));
        return piece.size() < room;
    };
}

Result<HTTPResponse> Client::Do(const HTTPRequest& r, const std::function<bool(std::string_view)>& sink) const {
    httpclient::Request req{.Method = r.Method, .URL = r.URL, .Headers = r.Headers, .Body = r.Body, .Timeout = r.Timeout,
                            .Abort = r.Abort};
    if (r.Method == "POST") req.Headers.emplace_back("Accept", "");
    auto a = http_->Do(req, sink);
    if (!a) return Fail(Errorf("{} {}: {}", MethodName(r.Method), text::Quote(r.URL), a.error().Text()));
    return HTTPResponse{static_cast<int>(a->Status), a->StatusLine};
}

}  // namespace kvirn::update
