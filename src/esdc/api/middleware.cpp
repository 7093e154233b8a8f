#include "esdc/api/middleware.hpp"

#include <chrono>

#include "lib/http/forwards.hpp"
#include "lib/text/text.hpp"
#include "logging/log.hpp"
#include "model/rfc3339.hpp"

namespace kvirn::esdc::api {

namespace {

namespace log = kvirn::logging;

constexpr std::string_view kPINPath = "/api/v3/pin";

int64_t MillisSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

bool IsPINPath(std::string_view p) {
    if (p.ends_with('/')) p.remove_suffix(1);
    return text::AsciiEqualFold(p, kPINPath);
}

// Passes everything on to the wrapped writer and keeps the status and the first MiB of the
// body for the record.
class Recorder final : public http::ResponseWriter {
public:
    explicit Recorder(http::ResponseWriter& w) : w_(w) {}

    http::Header& Header() override { return w_.Header(); }
    void WriteHeader(int code) override {
        if (code_ == 0) {
            code_ = code;
            stream_ = w_.Header().Get("Content-Type").starts_with("text/event-stream");
        }
        w_.WriteHeader(code);
    }
    Result<size_t> Write(std::string_view data) override {
        if (code_ == 0) WriteHeader(200);
        if (!stream_) {
            size_ += data.size();
            if (body_.size() < kExchangeBodyLimit)
                body_.append(data.substr(0, kExchangeBodyLimit - body_.size()));
        }
        return w_.Write(data);
    }
    bool Flush() override {
        if (code_ == 0) WriteHeader(200);
        return w_.Flush();
    }
    bool CanFlush() const override { return w_.CanFlush(); }
    http::ResponseWriter* Unwrap() override { return &w_; }
    Result<std::shared_ptr<http::Stream>> StartStream(http::StreamSource src) override {
        auto s = w_.StartStream(std::move(src));
        if (s && code_ == 0) {
            code_ = 200;
            stream_ = w_.Header().Get("Content-Type").starts_with("text/event-stream");
        }
        return s;
    }

    int Status() const { return code_ == 0 ? 200 : code_; }
    bool Stream() const { return stream_; }
    const std::string& Body() const { return body_; }
    size_t Size() const { return size_; }

private:
    http::ResponseWriter& w_;
    int code_ = 0;
    std::string body_;
    size_t size_ = 0;
    bool stream_ = false;
};

void WriteHeaders(std::string& buf, std::string_view prefix, const http::Header& h) {
    for (const auto& [name, values] : h.Fields())
        for (const auto& v : values) buf += fmt::format("{}{}: {}\n", prefix, name, v);
}

void WriteBody(std::string& buf, std::string_view prefix, std::string_view body, std::string_view remark) {
    if (body.empty()) return;
    buf += prefix;
    buf += '\n';
    std::string text;
    body = body.substr(0, kExchangeBodyLimit);
    text.reserve(body.size());
    for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
        text += body[i];
    }
    while (!text.empty() && text.back() == '\n') text.pop_back();
    size_t start = 0;
    while (true) {
        size_t nl = text.find('\n', start);
        std::string_view line = std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        buf += prefix;
        buf += line;
        buf += '\n';
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    if (!remark.empty()) buf += fmt::format("{}[... {}]\n", prefix, remark);
}

// Reads up to n bytes, keeping what was read when the body fails.
std::string ReadAhead(http::Body& body, size_t n) {
    std::string out;
    char tmp[16384];
    while (out.size() < n) {
        auto got = body.Read(tmp, std::min(sizeof tmp, n - out.size()));
        if (!got || *got == 0) break;
        out.append(tmp, *got);
    }
    return out;
}

}  // namespace

http::Handler WithClientLog(http::Handler next) {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        // A forward this process sent itself counts for the client it was sent for.
        log::ClientScope client(r.ForwardFor.empty() ? http::AddressPart(r.RemoteAddr) : r.ForwardFor);
        next(w, r);
    };
}

http::Handler WithCORS(http::Handler next) {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        if (!r.Header.Get("Origin").empty()) {
            w.Header().Set("Access-Control-Allow-Origin", "*");
            w.Header().Set("Vary", "Origin");
            if (r.Method == "OPTIONS" && !r.Header.Get("Access-Control-Request-Method").empty()) {
                w.Header().Set("Access-Control-Allow-Methods", "GET,POST,PUT,OPTIONS");
                if (auto h = r.Header.Get("Access-Control-Request-Headers"); !h.empty())
                    w.Header().Set("Access-Control-Allow-Headers", h);
                w.Header().Set("Access-Control-Max-Age", "3600");
                w.WriteHeader(200);
                return;
            }
        }
        auto start = std::chrono::steady_clock::now();
        std::string uri = r.Url.RequestURI();
        log::Debug("Request", {{"method", r.Method}, {"uri", uri}, {"client", r.RemoteAddr}});
        next(w, r);
        // A stream is complete when its client leaves.
        r.AfterAnswer([method = r.Method, uri, start] {
            log::Debug("Request completed", {{"method", method}, {"uri", uri}, {"ms", MillisSince(start)}});
        });
    };
}

std::string CanonicalPath(std::string_view path) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (pieces.size() < 4) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) break;
        pieces.emplace_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    pieces.emplace_back(path.substr(start));
    if (pieces.size() < 4 || !text::EqualFold(pieces[1], "api")) return std::string(path);
    for (size_t i = 1; i <= 3; ++i) pieces[i] = text::ToLower(pieces[i]);
    return text::JoinStrings(pieces, "/");
}

http::Handler WithCanonicalPath(http::Handler next) {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        std::string path = CanonicalPath(r.Url.Path);
        if (path == r.Url.Path) return next(w, r);
        http::Request copy = r;
        copy.Url.Path = path;
        if (!copy.Url.RawPath.empty()) copy.Url.RawPath = CanonicalPath(copy.Url.RawPath);
        next(w, copy);
    };
}

bool IsPIN(const http::Request& r) {
    if (IsPINPath(r.Url.Path) || IsPINPath(http::CleanPath(r.Url.Path))) return true;
    std::string pattern = r.Pattern();
    if (size_t sp = pattern.find(' '); sp != std::string::npos) pattern.erase(0, sp + 1);
    return !pattern.empty() && IsPINPath(pattern);
}

http::Handler WithExchangeLog(http::Handler next, std::shared_ptr<logging::Writer> writer) {
    return [next = std::move(next), writer = std::move(writer)](http::ResponseWriter& w, http::Request& r) {
        const std::string& path = r.Url.Path;
        if (!path.starts_with("/api/") && !path.starts_with("/extension/")) return next(w, r);
        auto wall = std::chrono::system_clock::now();
        auto start = std::chrono::steady_clock::now();
        std::string ahead = ReadAhead(r.GetBody(), kExchangeBodyLimit + 1);
        bool longer = ahead.size() > kExchangeBodyLimit;
        r.body = http::PrefixBody(ahead, r.body);
        Recorder rec(w);
        next(rec, r);

        // The record without its first line, which needs the time the answer took.
        std::string rest;
        WriteHeaders(rest, "> ", r.Header);
        if (IsPIN(r)) rest += "> [PIN not logged]\n";
        else WriteBody(rest, "> ", ahead, longer ? "more bytes" : "");
        WriteHeaders(rest, "< ", w.Header());
        if (rec.Stream()) {
            rest += "< [event stream not logged]\n";
        } else {
            std::string remark;
            if (rec.Size() > kExchangeBodyLimit) remark = fmt::format("{} more bytes", rec.Size() - kExchangeBodyLimit);
            WriteBody(rest, "< ", rec.Body(), remark);
        }
        rest += '\n';
        r.AfterAnswer([writer, wall, start, rest = std::move(rest), method = r.Method, uri = r.Url.RequestURI(),
                       status = rec.Status(), client = r.RemoteAddr] {
            std::string buf = fmt::format("{} {} {} {} {}ms {}\n",
                                          model::FormatExchangeLogTime(wall, model::HostOffset(wall)), method, uri,
                                          status, MillisSince(start), client);
            buf += rest;
            if (writer) (void)writer->Write(buf);
        });
    };
}

}  // namespace kvirn::esdc::api
