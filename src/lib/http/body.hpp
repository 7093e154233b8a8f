// A request body as the server reads it: the bytes read ahead on the I/O thread, in pieces
// that follow what has arrived, then the rest from the parser as the handler asks for it.
#pragma once

#include <cstddef>
#include <deque>
#include <span>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>

#include "lib/http/head.hpp"
#include "lib/http/socket.hpp"

namespace kvirn::http {

// Body bytes read ahead, in pieces added as the earlier ones fill, so that what it holds follows
// what has arrived rather than what was announced.
class Ahead {
public:
    Ahead() = default;
    Ahead(Ahead&& o) noexcept { *this = std::move(o); }
    Ahead& operator=(Ahead&& o) noexcept;

    // The free end of the last piece; empty when it is full.
    std::span<char> Room();
    // Adds a piece of n bytes.
    void Grow(size_t n);
    void Commit(size_t n) {
        fill_ += n;
        size_ += n;
    }
    size_t Size() const { return size_; }
    size_t Held() const { return held_; }
    void Clear() { *this = Ahead(); }
    // Copies up to n bytes from the front; 0 at the end.
    size_t Read(char* buf, size_t n);

private:
    std::deque<std::string> pieces_;
    size_t fill_ = 0;  // bytes in the last piece
    size_t read_ = 0;  // bytes read from the first piece
    size_t size_ = 0, held_ = 0;
};

// "http: read body: unexpected EOF" and the like.
std::string BodyReadError(const ErrorCode& ec);

class ConnBody : public Body {
public:
    ConnBody(Socket& s, boost::beast::flat_buffer& b, RequestParser& p, Ahead ahead, std::string aheadErr)
        : s_(s), b_(b), p_(p), ahead_(std::move(ahead)), aheadErr_(std::move(aheadErr)) {}
    Result<size_t> Read(char* buf, size_t n) override;

private:
    Socket& s_;
    boost::beast::flat_buffer& b_;
    RequestParser& p_;
    Ahead ahead_;
    std::string aheadErr_;
};

}  // namespace kvirn::http
