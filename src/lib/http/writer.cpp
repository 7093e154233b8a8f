/*
 * Turns a handler's calls into one HTTP/1.1 answer. WriteHeader fixes the status and copies the
 * headers into sent_; small bodies gather in buf_, and once they outgrow it Begin sends the head
 * with what is kept and SendChunk the later pieces. StartStream sends the head at once and passes
 * the rest to attach_. Finish comes last: it reads the flags the other calls left, returns what is
 * still to be sent and moves the memory count out with it. The first failed send stays in failed_
 * and stops the later ones.
 */
#include "lib/http/writer.hpp"

#include <algorithm>
#include <ctime>

#include "lib/http/refusals.hpp"
#include "lib/http/streams.hpp"

namespace kvirn::http {

namespace {

constexpr size_t kStreamAfter = 64 << 10;  // a larger answer is sent chunked while written
constexpr size_t kHeadBytes = 1 << 10;     // what a reservation adds for the answer's head

// The names come from fixed English tables, so the process locale cannot change the header.
std::string DateText() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday],
                       tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                       tm.tm_sec);
}

// 1xx, 204 and 304 answers end with their head; body bytes after it would be read as the start of
// the next answer.
bool BodyAllowed(int code) { return !(code >= 100 && code < 200) && code != 204 && code != 304; }

}  // namespace

const kvirn::Error& ErrAnswerMemory() {
    static const kvirn::Error e = kvirn::Error::Sentinel("http: answer refused: the answer memory is taken");
    return e;
}

void ConnWriter::WriteHeader(int code) {
    // The first status wins. Since sent_ is copied here, what a handler changes in header_
    // afterwards does not reach the peer.
    if (code_ != 0) return;
    // A code without three digits becomes 500; a stored 0 would also read as "no status yet".
    if (code < 100 || code > 999) code = 500;
    code_ = code;
    sent_ = header_;
}

Result<size_t> ConnWriter::Write(std::string_view data) {
    if (code_ == 0) WriteHeader(200);
    if (refused_) return kvirn::Fail(ErrAnswerMemory());
    if (failed_) return kvirn::Fail(failed_);
    if (detached_) return kvirn::Fail(Error::New("http: the answer is a stream"));
    if (!BodyAllowed(code_) && !data.empty())
        return kvirn::Fail(Error::New("http: request method or response status code does not allow body"));
    // For HEAD the bytes are counted, not kept, so that Finish can name the length the body would
    // have had.
    if (head_) {
        written_ += data.size();
        return data.size();
    }
    if (!Hold(data.size())) return Refuse();
    // With 61440 bytes kept, a write of 4096 gives exactly 65536 and is still kept; one byte more
    // starts the sending.
    if (!streaming_ && buf_.size() + data.size() <= kStreamAfter) {
        buf_.append(data);
        return data.size();
    }
    // Sent from the caller's bytes, held only while they go out.
    auto r = streaming_ ? SendChunk(data) : Begin(data);
    Unhold(data.size());
    if (!r) return kvirn::Fail(r.error());
    return data.size();
}

bool ConnWriter::Reserve(size_t n) {
    if (refused_) return false;
    // Reserve(4096) counts 5120. Only a first reservation outside the fiscal lane, before sending
    // has begun, can be refused; later ones are added without asking.
    n += kHeadBytes;
    if (streaming_ || admitted_ || memory_.Fiscal()) memory_.Add(n);
    else if (!memory_.Take(n)) {
        (void)Refuse();
        return false;
    }
    reserved_ += n;
    admitted_ = true;
    return true;
}

// With 5120 reserved and 5000 drawn, a write of 200 draws the last 120 and counts only the other
// 80 anew.
bool ConnWriter::Hold(size_t n) {
    const size_t drawn = std::min(n, reserved_ - drawn_);
    drawn_ += drawn;
    n -= drawn;
    if (streaming_ || admitted_ || memory_.Fiscal()) {
        memory_.Add(n);
        return true;
    }
    return memory_.Take(n);
}

// The reverse of Hold: with 5200 bytes counted and 5120 reserved, giving back 200 returns 80 to
// the budget and lowers drawn_ by 120, which later writes can draw again.
void ConnWriter::Unhold(size_t n) {
    const size_t beyond = std::min(n, memory_.Bytes() - reserved_);
    memory_.Give(beyond);
    drawn_ -= std::min(n - beyond, drawn_);
}

// Drops the kept body along with its count and the reservation. refused_ then makes further writes
// fail and Finish return the retry answer.
Result<size_t> ConnWriter::Refuse() {
    refused_ = true;
    buf_.clear();
    buf_.shrink_to_fit();
    memory_.Release();
    reserved_ = drawn_ = 0;
    return kvirn::Fail(ErrAnswerMemory());
}

bool ConnWriter::Flush() {
    if (code_ == 0) WriteHeader(200);
    // An empty Begin sends the head and what is kept. If that fails, the next Write returns the
    // error from failed_.
    if (!streaming_ && !head_ && !refused_) (void)Begin({});
    return true;
}

Result<std::shared_ptr<Stream>> ConnWriter::StartStream(StreamSource src) {
    if (streaming_ || detached_) return kvirn::Fail(Error::New("http: the answer has begun"));
    if (refused_) return kvirn::Fail(ErrAnswerMemory());
    if (!BodyAllowed(code_ == 0 ? 200 : code_)) return kvirn::Fail(Error::New("http: this status has no body to stream"));
    if (head_) {
        // Only the head is asked for: the stream ends at once.
        WriteHeader(200);
        if (src.Ended) src.Ended();
        // No slot is taken and detached_ stays false, so Finish still sends the head.
        return std::shared_ptr<Stream>(std::make_shared<StreamCore>());
    }
    // A refusal leaves the status to the handler.
    if (!reserve_(true)) return kvirn::Fail(Error::New("http: too many streams"));
    WriteHeader(200);
    if (http10_) close_ = true;
    chunked_ = !http10_;
    // A stream's length is not known ahead. Chunks mark its end, or for HTTP/1.0 the closing of
    // the connection.
    sent_.Del("Content-Length");
    std::string head = HeaderBlock(chunked_);
    // Kept bytes go out as the first chunk. An empty buf_ must not be framed, as a chunk of size 0
    // ends the body.
    const bool sent = buf_.empty() ? SendRaw({head})
                      : chunked_   ? SendRaw({head, fmt::format("{:x}\r\n", buf_.size()), buf_, "\r\n"})
                                   : SendRaw({head, buf_});
    buf_.clear();
    memory_.Release();
    reserved_ = drawn_ = 0;
    if (!sent) {
        // The slot taken above goes back here, because attach_ is never reached.
        reserve_(false);
        return kvirn::Fail(failed_);
    }
    streaming_ = true;
    detached_ = true;
    return attach_(std::move(src), chunked_);
}

Tail ConnWriter::Finish() {
    if (code_ == 0) WriteHeader(200);
    // The order matters: a detached answer also has streaming_ set, and must not get the closing
    // chunk from here.
    if (detached_) return {true, false, true, {}};
    if (refused_) return {true, false, false, RetryLaterWire()};
    if (failed_) return {false, false, false, {}};
    if (streaming_) return {true, !close_ && !http10_, false, chunked_ ? "0\r\n\r\n" : ""};
    bool body = BodyAllowed(code_);
    size_t len = head_ ? written_ : buf_.size();
    // A HEAD answer for which nothing was written gets no Content-Length, rather than a 0 that may
    // not match the GET.
    if (body && !sent_.Has("Content-Length") && (!head_ || len > 0)) sent_.Set("Content-Length", std::to_string(len));
    if (body && len > 0 && !sent_.Has("Content-Type") && !head_) sent_.Set("Content-Type", DetectContentType(buf_));
    std::string out = HeaderBlock(false);
    if (!head_ && body) out += buf_;
    buf_ = {};
    // The I/O thread holds the answer until it has gone out.
    if (out.size() > memory_.Bytes()) memory_.Add(out.size() - memory_.Bytes());
    else memory_.Give(memory_.Bytes() - out.size());
    // The count was just brought to out's size: from 5120 held, a 300-byte answer gives back 4820.
    // It leaves with the bytes.
    return {true, !close_, false, std::move(out), std::move(memory_)};
}

std::string ConnWriter::HeaderBlock(bool chunked) {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", code_, StatusText(code_));
    if (!sent_.Has("Date")) sent_.Set("Date", DateText());
    if (chunked) sent_.Set("Transfer-Encoding", "chunked");
    if (close_) sent_.Set("Connection", "close");
    for (auto& [k, vs] : sent_.Fields())
        for (auto& v : vs) {
            std::string clean;
            // A line break within a value would end the header early, so each CR or LF becomes a
            // space.
            for (char c : v) clean += (c == '\r' || c == '\n') ? ' ' : c;
            out += fmt::format("{}: {}\r\n", k, clean);
        }
    out += "\r\n";
    return out;
}

Result<void> ConnWriter::Begin(std::string_view data) {
    streaming_ = true;
    if (!BodyAllowed(code_)) {
        chunked_ = false;
        SendRaw({HeaderBlock(false)});
        return {};
    }
    if (http10_) close_ = true;
    // If the handler set a Content-Length, the body goes out unframed under it.
    chunked_ = !http10_ && !sent_.Has("Content-Length");
    const std::string head = HeaderBlock(chunked_);
    const size_t n = buf_.size() + data.size();
    // The kept bytes and data form one chunk: 70000 bytes in all are announced as "11170". With
    // none, only the head goes.
    const bool sent = !chunked_ || n == 0 ? SendRaw({head, buf_, data})
                                          : SendRaw({head, fmt::format("{:x}\r\n", n), buf_, data, "\r\n"});
    // Only the kept bytes are given back; Write gives back data's own count.
    Unhold(buf_.size());
    buf_ = {};
    if (!sent) return kvirn::Fail(failed_);
    return {};
}

Result<void> ConnWriter::SendChunk(std::string_view data) {
    // An empty write must send nothing, since a chunk of size 0 would end the body.
    if (data.empty()) return {};
    bool ok = chunked_ ? SendRaw({fmt::format("{:x}\r\n", data.size()), data, "\r\n"}) : SendRaw({data});
    if (!ok) return kvirn::Fail(failed_);
    return {};
}

// The pieces are views, some on temporaries that live only until the caller's full expression
// ends, so they must not be stored.
bool ConnWriter::SendRaw(std::initializer_list<std::string_view> pieces) {
    if (failed_) return false;
    auto r = s_.WriteAll(pieces);
    if (!r) {
        failed_ = r.error();
        // Signals the request's stop state, so that work watching it can end early.
        r_.state->done.request_stop();
        return false;
    }
    return true;
}

}  // namespace kvirn::http
