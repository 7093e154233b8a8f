// The answer of one request as its handler writes it on a worker: a short answer is kept and
// handed to the I/O thread whole; a longer one is sent chunked (or up to its Content-Length)
// while it is written, at the minimum rate; a stream answer goes on from the I/O thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/http/http.hpp"
#include "lib/http/socket.hpp"

namespace kvirn::http {

// What is left to send when a handler has returned.
struct Tail {
    bool ok = true;       // false: the connection failed and is closed
    bool keep = false;    // the connection serves another request
    bool stream = false;  // the answer goes on as a stream from the I/O thread
    std::string bytes;
};

class ConnWriter : public ResponseWriter {
public:
    // Takes a stream slot (take) or gives it back.
    using Reserve = std::function<bool(bool take)>;
    // Hands the rest of the answer to the stream source.
    using Attach = std::function<Result<std::shared_ptr<Stream>>(StreamSource, bool chunked)>;
    ConnWriter(Socket& s, Request& r, bool http10, bool close, Reserve reserve, Attach attach)
        : s_(s), r_(r), head_(r.Method == "HEAD"), http10_(http10), close_(close), reserve_(std::move(reserve)),
          attach_(std::move(attach)) {}

    http::Header& Header() override { return header_; }
    void WriteHeader(int code) override;
    Result<size_t> Write(std::string_view data) override;
    bool Flush() override;
    bool CanFlush() const override { return true; }
    Result<std::shared_ptr<Stream>> StartStream(StreamSource src) override;

    // Ends the answer: what remains to be sent, and whether the connection stays.
    Tail Finish();
    int Code() const { return code_; }
    bool Detached() const { return detached_; }
    void SetClose() { close_ = true; }

private:
    std::string HeaderBlock(bool chunked);
    Result<void> BeginChunks();
    Result<void> SendChunk(std::string_view data);
    bool SendRaw(std::string_view data);

    Socket& s_;
    Request& r_;
    http::Header header_, sent_;
    int code_ = 0;
    bool head_, http10_, close_;
    bool streaming_ = false, chunked_ = true, detached_ = false;
    size_t written_ = 0;
    std::string buf_;
    kvirn::Error failed_;
    Reserve reserve_;
    Attach attach_;
};

}  // namespace kvirn::http
