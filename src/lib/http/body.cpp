/*
 * Hands a request body to its reader in order. The bytes read ahead come first, then the error
 * that reading ahead met; without one the parser fills the caller's buffer from the socket. The
 * pieces form a queue, filled at the back through Room and Commit and drained from the front by
 * Read.
 */
#include "lib/http/body.hpp"

#include <cstring>
#include <utility>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "lib/http/socket.hpp"

namespace kvirn::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

Ahead& Ahead::operator=(Ahead&& o) noexcept {
    pieces_ = std::exchange(o.pieces_, {});
    fill_ = std::exchange(o.fill_, 0);
    read_ = std::exchange(o.read_, 0);
    size_ = std::exchange(o.size_, 0);
    held_ = std::exchange(o.held_, 0);
    return *this;
}

std::span<char> Ahead::Room() {
    if (pieces_.empty()) return {};
    auto& last = pieces_.back();
    return {last.data() + fill_, last.size() - fill_};
}

// Call this only once Room is empty: Read takes each piece but the last as full, and fill_ starts
// over for the new one.
void Ahead::Grow(size_t n) {
    pieces_.emplace_back(n, '\0');
    fill_ = 0;
    held_ += n;
}

size_t Ahead::Read(char* buf, size_t n) {
    size_t done = 0;
    while (done < n && !pieces_.empty()) {
        size_t valid = pieces_.size() == 1 ? fill_ : pieces_.front().size();
        size_t k = std::min(n - done, valid - read_);
        std::memcpy(buf + done, pieces_.front().data() + read_, k);
        read_ += k;
        done += k;
        if (read_ < valid) break;
        // The last piece is kept, since Room may still hand out its free end.
        if (pieces_.size() == 1) {
            if (k == 0) break;
            continue;
        }
        pieces_.pop_front();
        read_ = 0;
    }
    return done;
}

std::string BodyReadError(const ErrorCode& ec) {
    bool eof = ec == asio::error::eof || ec == bhttp::error::partial_message;
    return fmt::format("http: read body: {}", eof ? "unexpected EOF" : ec.message());
}

Result<size_t> ConnBody::Read(char* buf, size_t n) {
    if (n == 0) return size_t{0};
    if (size_t k = ahead_.Read(buf, n); k > 0) return k;
    if (!aheadErr_.empty()) return kvirn::Fail(Error::New(aheadErr_));
    while (!p_.is_done()) {
        p_.get().body().data = buf;
        p_.get().body().size = n;
        ErrorCode ec;
        bhttp::read_some(s_, b_, p_, ec);
        // The parser lowers size by what it wrote: with n 4096 and 1096 left, 3000 bytes arrived.
        size_t got = n - p_.get().body().size;
        if (ec && ec != bhttp::error::need_buffer) {
            if (got > 0) return got;
            return kvirn::Fail(Error::New(BodyReadError(ec)));
        }
        if (got > 0) return got;
    }
    return size_t{0};
}

}  // namespace kvirn::http
