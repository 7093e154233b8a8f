// The answer of one request as its handler writes it on a worker: a short answer is kept and
// handed to the I/O thread whole; a longer one is sent chunked (or up to its Content-Length)
// while it is written, from the handler's own bytes, at the minimum rate; a stream answer goes
// on from the I/O thread. What the answer holds (what is kept, the piece being sent) counts
// against the memory budget under the peer's key. A handler reserves what it builds before it
// builds it (Reserve): refused there, it acts on nothing; reserved, its answer is admitted and
// its writes draw on the reservation, what goes beyond it counted but never refused. An answer
// not admitted that does not fit before anything is sent is refused with 503 and Retry-After;
// one of the fiscal lane is counted, fitting or not, as is every piece once the answer has
// begun.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "lib/http/budget.hpp"
#include "lib/http/http.hpp"
#include "lib/http/socket.hpp"

namespace kvirn::http {

// What is left to send when a handler has returned.
struct Tail {
    bool ok = true;       // false: the connection failed and is closed
    bool keep = false;    // the connection serves another request
    bool stream = false;  // the answer goes on as a stream from the I/O thread
    std::string bytes;
    Held memory;  // what bytes hold of the budget
};

// "http: answer refused: ...": what Write returns once the answer is refused.
const kvirn::Error& ErrAnswerMemory();

class ConnWriter : public ResponseWriter {
public:
    // Takes a stream slot (take) or gives it back.
    using StreamSlot = std::function<bool(bool take)>;
    // Hands the rest of the answer to the stream source.
    using Attach = std::function<Result<std::shared_ptr<Stream>>(StreamSource, bool chunked)>;
    ConnWriter(Socket& s, Request& r, bool http10, bool close, Held memory, StreamSlot reserve, Attach attach)
        : s_(s), r_(r), head_(r.Method == "HEAD"), http10_(http10), close_(close), memory_(std::move(memory)),
          reserve_(std::move(reserve)), attach_(std::move(attach)) {}

    http::Header& Header() override { return header_; }
    void WriteHeader(int code) override;
    Result<size_t> Write(std::string_view data) override;
    bool Flush() override;
    bool CanFlush() const override { return true; }
    Result<std::shared_ptr<Stream>> StartStream(StreamSource src) override;
    bool Reserve(size_t n) override;

    // Ends the answer: what remains to be sent, and whether the connection stays.
    Tail Finish();
    int Code() const { return code_; }
    bool Detached() const { return detached_; }
    // Whether the answer was refused for want of memory.
    bool Refused() const { return refused_; }
    void SetClose() { close_ = true; }

private:
    std::string HeaderBlock(bool chunked);
    // Counts n more bytes of the answer, from the reservation first; false when it is refused.
    bool Hold(size_t n);
    // Gives back n bytes that Hold counted: beyond the reservation first.
    void Unhold(size_t n);
    Result<size_t> Refuse();
    // Sends the head and what is kept, then data, as the answer's first bytes.
    Result<void> Begin(std::string_view data);
    Result<void> SendChunk(std::string_view data);
    bool SendRaw(std::initializer_list<std::string_view> pieces);

    Socket& s_;
    Request& r_;
    http::Header header_, sent_;
    int code_ = 0;
    bool head_, http10_, close_;
    bool streaming_ = false, chunked_ = true, detached_ = false, refused_ = false, admitted_ = false;
    size_t written_ = 0;
    size_t reserved_ = 0, drawn_ = 0;  // reserved for the handler, and what its writes draw on it
    std::string buf_;
    kvirn::Error failed_;
    Held memory_;
    StreamSlot reserve_;
    Attach attach_;
};

}  // namespace kvirn::http
