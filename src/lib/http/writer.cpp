#include "lib/http/writer.hpp"

#include <ctime>

#include "lib/http/streams.hpp"

namespace kvirn::http {

namespace {

constexpr size_t kStreamAfter = 64 << 10;  // a larger answer is sent chunked while written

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

bool BodyAllowed(int code) { return !(code >= 100 && code < 200) && code != 204 && code != 304; }

}  // namespace

void ConnWriter::WriteHeader(int code) {
    if (code_ != 0) return;
    if (code < 100 || code > 999) code = 500;
    code_ = code;
    sent_ = header_;
}

Result<size_t> ConnWriter::Write(std::string_view data) {
    if (code_ == 0) WriteHeader(200);
    if (failed_) return kvirn::Fail(failed_);
    if (detached_) return kvirn::Fail(Error::New("http: the answer is a stream"));
    if (!BodyAllowed(code_) && !data.empty())
        return kvirn::Fail(Error::New("http: request method or response status code does not allow body"));
    if (head_) {
        written_ += data.size();
        return data.size();
    }
    if (streaming_) {
        auto r = SendChunk(data);
        if (!r) return kvirn::Fail(r.error());
        return data.size();
    }
    buf_.append(data);
    if (buf_.size() > kStreamAfter) {
        auto r = BeginChunks();
        if (!r) return kvirn::Fail(r.error());
    }
    return data.size();
}

bool ConnWriter::Flush() {
    if (code_ == 0) WriteHeader(200);
    if (!streaming_ && !head_) (void)BeginChunks();
    return true;
}

Result<std::shared_ptr<Stream>> ConnWriter::StartStream(StreamSource src) {
    if (streaming_ || detached_) return kvirn::Fail(Error::New("http: the answer has begun"));
    if (!BodyAllowed(code_ == 0 ? 200 : code_)) return kvirn::Fail(Error::New("http: this status has no body to stream"));
    if (head_) {
        // Only the head is asked for: the stream ends at once.
        WriteHeader(200);
        if (src.Ended) src.Ended();
        return std::shared_ptr<Stream>(std::make_shared<StreamCore>());
    }
    // A refusal leaves the status to the handler.
    if (!reserve_(true)) return kvirn::Fail(Error::New("http: too many streams"));
    WriteHeader(200);
    if (http10_) close_ = true;
    chunked_ = !http10_;
    sent_.Del("Content-Length");
    std::string out = HeaderBlock(chunked_);
    if (!buf_.empty()) out += chunked_ ? fmt::format("{:x}\r\n{}\r\n", buf_.size(), buf_) : buf_;
    buf_.clear();
    if (!SendRaw(out)) {
        reserve_(false);
        return kvirn::Fail(failed_);
    }
    streaming_ = true;
    detached_ = true;
    return attach_(std::move(src), chunked_);
}

Tail ConnWriter::Finish() {
    if (code_ == 0) WriteHeader(200);
    if (detached_) return {true, false, true, {}};
    if (failed_) return {false, false, false, {}};
    if (streaming_) return {true, !close_ && !http10_, false, chunked_ ? "0\r\n\r\n" : ""};
    bool body = BodyAllowed(code_);
    size_t len = head_ ? written_ : buf_.size();
    if (body && !sent_.Has("Content-Length") && (!head_ || len > 0)) sent_.Set("Content-Length", std::to_string(len));
    if (body && len > 0 && !sent_.Has("Content-Type") && !head_) sent_.Set("Content-Type", DetectContentType(buf_));
    std::string out = HeaderBlock(false);
    if (!head_ && body) out += buf_;
    return {true, !close_, false, std::move(out)};
}

std::string ConnWriter::HeaderBlock(bool chunked) {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", code_, StatusText(code_));
    if (!sent_.Has("Date")) sent_.Set("Date", DateText());
    if (chunked) sent_.Set("Transfer-Encoding", "chunked");
    if (close_) sent_.Set("Connection", "close");
    for (auto& [k, vs] : sent_.Fields())
        for (auto& v : vs) {
            std::string clean;
            for (char c : v) clean += (c == '\r' || c == '\n') ? ' ' : c;
            out += fmt::format("{}: {}\r\n", k, clean);
        }
    out += "\r\n";
    return out;
}

Result<void> ConnWriter::BeginChunks() {
    if (!BodyAllowed(code_)) {
        SendRaw(HeaderBlock(false));
        streaming_ = true;
        chunked_ = false;
        return {};
    }
    if (http10_) close_ = true;
    chunked_ = !http10_ && !sent_.Has("Content-Length");
    if (!SendRaw(HeaderBlock(chunked_))) return kvirn::Fail(failed_);
    streaming_ = true;
    std::string pending = std::move(buf_);
    buf_.clear();
    if (!pending.empty()) return SendChunk(pending);
    return {};
}

Result<void> ConnWriter::SendChunk(std::string_view data) {
    if (data.empty()) return {};
    bool ok = chunked_ ? SendRaw(fmt::format("{:x}\r\n", data.size()) + std::string(data) + "\r\n") : SendRaw(data);
    if (!ok) return kvirn::Fail(failed_);
    return {};
}

bool ConnWriter::SendRaw(std::string_view data) {
    if (failed_) return false;
    auto r = s_.WriteAll(data);
    if (!r) {
        failed_ = r.error();
        r_.state->done.request_stop();
        return false;
    }
    return true;
}

}  // namespace kvirn::http
