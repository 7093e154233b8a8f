/*
 * Wraps HTTP handlers in layers that scope log lines to a client, answer CORS preflights,
 * lower-case the fixed part of API paths and write a text record of each admitted API exchange.
 * The exchange layer reads the start of the request body ahead, puts it back in front of the rest,
 * and hands the next handler a writer that copies the answer's status and first bytes. Once that
 * handler returns, the limiter decides whether a record is due; its text is built then and written
 * after the answer is complete. The exchange layer compares path prefixes exactly, so path
 * canonicalisation has to run outside it.
 */
#include "esdc/api/middleware.hpp"

#include <chrono>

#include "lib/http/forwards.hpp"
#include "lib/http/writer.hpp"
#include "lib/text/text.hpp"
#include "logging/log.hpp"
#include "model/rfc3339.hpp"

namespace kvirn::esdc::api {

namespace {

namespace log = kvirn::logging;

constexpr std::string_view kPINPath = "/api/v3/pin";

// Uses the steady clock, so a change of the system time cannot distort a duration; fractions are
// cut, so 1.9 ms gives 1.
int64_t MillisSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// Ignores ASCII case and one trailing slash, so "/API/v3/Pin/" counts as the PIN path too.
bool IsPINPath(std::string_view p) {
    if (p.ends_with('/')) p.remove_suffix(1);
    return text::AsciiEqualFold(p, kPINPath);
}

// Passes everything on to the wrapped writer and keeps the status and the first bytes of the
// body for the record; an answer the writer refused for want of memory is recorded as the 503
// that went out instead.
class Recorder final : public http::ResponseWriter {
public:
    explicit Recorder(http::ResponseWriter& w) : w_(w) {}

    http::Header& Header() override { return w_.Header(); }
    void WriteHeader(int code) override {
        // The first code is the one recorded; later calls are still passed on. The content type is
        // looked at here, so a handler has to set it before the header is written.
        if (code_ == 0) {
            code_ = code;
            stream_ = w_.Header().Get("Content-Type").starts_with("text/event-stream");
        }
        w_.WriteHeader(code);
    }
    Result<size_t> Write(std::string_view data) override {
        if (code_ == 0) WriteHeader(200);
        if (!stream_) {
            // The size counts all bytes offered while the copy stops at the limit; the difference
            // later becomes the "more bytes" remark. Event streams are neither counted nor copied.
            size_ += data.size();
            if (body_.size() < kExchangeBodyLimit)
                body_.append(data.substr(0, kExchangeBodyLimit - body_.size()));
        }
        auto n = w_.Write(data);
        if (!n && n.error().Is(http::ErrAnswerMemory())) Refused();
        return n;
    }
    bool Reserve(size_t n) override {
        if (w_.Reserve(n)) return true;
        Refused();
        return false;
    }
    bool Flush() override {
        if (code_ == 0) WriteHeader(200);
        return w_.Flush();
    }
    bool CanFlush() const override { return w_.CanFlush(); }
    http::ResponseWriter* Unwrap() override { return &w_; }
    Result<std::shared_ptr<http::Stream>> StartStream(http::StreamSource src) override {
        auto s = w_.StartStream(std::move(src));
        // A stream started without an explicit header is recorded as 200. A failed start leaves
        // the code unset, so that the handler can still answer with another one.
        if (s && code_ == 0) {
            code_ = 200;
            stream_ = w_.Header().Get("Content-Type").starts_with("text/event-stream");
        }
        return s;
    }

    int Status() const { return refused_ ? 503 : code_ == 0 ? 200 : code_; }
    bool Stream() const { return stream_; }
    const std::string& Body() const { return body_; }
    size_t Size() const { return size_; }

private:
    // Drops the copied body because it is not what the client received; from here on Status()
    // gives 503 whatever code the handler set.
    void Refused() {
        refused_ = true;
        body_.clear();
        size_ = 0;
    }

    http::ResponseWriter& w_;
    int code_ = 0;
    std::string body_;
    size_t size_ = 0;
    bool stream_ = false, refused_ = false;
};

std::string LeftOut(uint64_t n) { return fmt::format("{} more bytes", n); }

// The fields within kExchangeBodyLimit, whole lines, with the count of the bytes left out.
void WriteHeaders(std::string& buf, std::string_view prefix, const http::Header& h) {
    size_t kept = 0, left = 0;
    for (const auto& [name, values] : h.Fields())
        for (const auto& v : values) {
            std::string line = fmt::format("{}{}: {}\n", prefix, name, v);
            // Once one line does not fit, all later ones are left out as well, even short ones, so
            // what is kept is an unbroken start of the fields. The sizes include prefix and line
            // end.
            if (left == 0 && kept + line.size() <= kExchangeBodyLimit) {
                kept += line.size();
                buf += line;
            } else {
                left += line.size();
            }
        }
    if (left > 0) buf += fmt::format("{}[... {}]\n", prefix, LeftOut(left));
}

// Writes a bare prefix line as separator, then each body line behind the prefix: "a\r\nb\n" with
// "> " gives "> ", "> a" and "> b". An empty body writes nothing, not even the remark.
void WriteBody(std::string& buf, std::string_view prefix, std::string_view body, std::string_view remark) {
    if (body.empty()) return;
    buf += prefix;
    buf += '\n';
    std::string text;
    // The request body arrives with up to one byte more than the limit, which served only to
    // detect a longer body; it is cut off here.
    body = body.substr(0, kExchangeBodyLimit);
    text.reserve(body.size());
    for (size_t i = 0; i < body.size(); ++i) {
        // Drops the CR of a CRLF pair only; a lone CR stays in the text.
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
    char tmp[4096];
    while (out.size() < n) {
        auto got = body.Read(tmp, std::min(sizeof tmp, n - out.size()));
        if (!got || *got == 0) break;
        out.append(tmp, *got);
    }
    return out;
}

// Passes a body on and counts what the handler read of it.
class CountingBody final : public http::Body {
public:
    explicit CountingBody(std::shared_ptr<http::Body> next) : next_(std::move(next)) {}
    Result<size_t> Read(char* buf, size_t n) override {
        // A request may have no body at all; it then reads as ended.
        if (!next_) return size_t{0};
        auto got = next_->Read(buf, n);
        if (got) read_ += *got;
        return got;
    }
    // Excludes the bytes read ahead, since those were taken before this wrapper was put around the
    // body.
    uint64_t ReadSoFar() const { return read_; }

private:
    std::shared_ptr<http::Body> next_;
    uint64_t read_ = 0;
};

std::string ExchangeTime(std::chrono::system_clock::time_point t) {
    return model::FormatExchangeLogTime(t, model::HostOffset(t));
}

// The records of each client written a few times a window, the count of the rest when it ends.
class ExchangeLog {
public:
    ExchangeLog(std::shared_ptr<logging::Writer> writer, ExchangeLimits limits)
        : writer_(std::move(writer)),
          window_(limits.Records.Window),
          limiter_(limits.Records),
          sweeper_(
              limiter_,
              [this](const std::vector<ratelimit::Limiter::Ended>& ended, uint64_t unkeyed) {
                  std::string buf;
                  for (const auto& e : ended) buf += LeftOutLine(e.key, e.leftOut);
                  if (unkeyed > 0) buf += LeftOutLine("", unkeyed);
                  Write(buf);
              },
              {.Every = limits.SweepEvery, .Now = std::move(limits.Now)}) {}
    // The thread is stopped first, then one last sweep runs with a time a full window ahead, so
    // that windows still open count as ended and their left-out records are reported before the
    // writer goes.
    ~ExchangeLog() {
        sweeper_.Stop();
        sweeper_.Sweep(sweeper_.Now() + window_);
    }

    // Whether a record of the client is written; what its ended window left out comes first.
    // One of an invoice signed always is, and counts against the limits.
    bool Admit(const std::string& client, std::string& first, bool signedInvoice) {
        // The client's address is the key and each record costs 1; signedInvoice makes the record
        // pass regardless of the limits.
        auto v = limiter_.Admit(client, sweeper_.Now(), 1, signedInvoice);
        if (v.leftOut > 0) first = LeftOutLine(client, v.leftOut);
        if (!v.pass) {
            sweeper_.Owe();
            // On a pass the caller puts this line in front of its record and writes both at once;
            // without a record to carry it, it has to be written here.
            if (!first.empty()) Write(first);
        }
        return v.pass;
    }
    void Write(std::string_view buf) {
        // Without a writer nothing is logged, and a failed write is ignored so that logging cannot
        // fail an exchange.
        if (writer_ && !buf.empty()) (void)writer_->Write(buf);
    }

private:
    static std::string LeftOutLine(std::string_view client, uint64_t n) {
        return fmt::format("{} {} [... {} exchange records left out]\n\n", ExchangeTime(std::chrono::system_clock::now()),
                           client.empty() ? "-" : client, n);
    }

    std::shared_ptr<logging::Writer> writer_;
    const std::chrono::milliseconds window_;
    ratelimit::Limiter limiter_;
    ratelimit::Sweeper sweeper_;  // last: its thread stops before the rest goes
};

}  // namespace

http::Handler WithClientLog(http::Handler next) {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        // A forward this process sent itself counts for the client it was sent for.
        log::ClientScope client(r.ForwardFor.empty() ? http::AddressPart(r.RemoteAddr) : r.ForwardFor);
        next(w, r);
    };
}

// Requests without an Origin get no CORS fields. The fields are set before the next handler runs,
// because they must be there when it sends its header.
http::Handler WithCORS(http::Handler next) {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        if (!r.Header.Get("Origin").empty()) {
            w.Header().Set("Access-Control-Allow-Origin", "*");
            w.Header().Set("Vary", "Origin");
            // Only an OPTIONS request that names a method is a preflight; it ends here with 200
            // and reaches no inner layer. Other OPTIONS requests go on to the next handler.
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
        // The URI was taken before this call, and the callback below holds copies, as it may run
        // after this function has returned.
        next(w, r);
        // A stream is complete when its client leaves.
        r.AfterAnswer([method = r.Method, uri, start] {
            log::Debug("Request completed", {{"method", method}, {"uri", uri}, {"ms", MillisSince(start)}});
        });
    };
}

// Lower-cases the first three segments under "api" and leaves the rest, which may hold
// case-sensitive identifiers: "/API/V3/Invoices/AbC" becomes "/api/v3/invoices/AbC". The split
// stops after four slashes, so everything behind the fourth stays one piece.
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
    // Three segments after the leading slash make four pieces; a shorter path such as "/API/V3" is
    // returned unchanged.
    if (pieces.size() < 4 || !text::EqualFold(pieces[1], "api")) return std::string(path);
    for (size_t i = 1; i <= 3; ++i) pieces[i] = text::ToLower(pieces[i]);
    return text::JoinStrings(pieces, "/");
}

http::Handler WithCanonicalPath(http::Handler next) {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        std::string path = CanonicalPath(r.Url.Path);
        if (path == r.Url.Path) return next(w, r);
        // The path is changed on a copy, so the caller's request keeps the path as sent. The
        // escaped form is changed along with it to keep the two in step.
        http::Request copy = r;
        copy.Url.Path = path;
        if (!copy.Url.RawPath.empty()) copy.Url.RawPath = CanonicalPath(copy.Url.RawPath);
        next(w, copy);
    };
}

// Checks the path as sent, the cleaned path (which catches "/api//v3/pin") and the matched route,
// whose method is cut off first: "POST /api/v3/pin" becomes "/api/v3/pin". One match is enough to
// keep the body out of the log.
bool IsPIN(const http::Request& r) {
    if (IsPINPath(r.Url.Path) || IsPINPath(http::CleanPath(r.Url.Path))) return true;
    std::string pattern = r.Pattern();
    if (size_t sp = pattern.find(' '); sp != std::string::npos) pattern.erase(0, sp + 1);
    return !pattern.empty() && IsPINPath(pattern);
}

bool IsInvoicePattern(std::string_view pattern) {
    return pattern.starts_with("POST /") && pattern.ends_with("/v3/invoices");
}

http::Handler WithExchangeLog(http::Handler next, std::shared_ptr<logging::Writer> writer, ExchangeLimits limits) {
    auto log = std::make_shared<ExchangeLog>(std::move(writer), std::move(limits));
    return [next = std::move(next), log](http::ResponseWriter& w, http::Request& r) {
        const std::string& path = r.Url.Path;
        if (!path.starts_with("/api/") && !path.starts_with("/extension/")) return next(w, r);
        auto wall = std::chrono::system_clock::now();
        auto start = std::chrono::steady_clock::now();
        // One byte beyond the limit tells a body that just fits from one that is longer.
        std::string ahead = ReadAhead(r.GetBody(), kExchangeBodyLimit + 1);
        auto rest = std::make_shared<CountingBody>(r.body);
        r.body = http::PrefixBody(ahead, rest);
        Recorder rec(w);
        next(rec, r);

        std::string client = r.ForwardFor.empty() ? http::AddressPart(r.RemoteAddr) : r.ForwardFor;
        std::string buf;
        // Asked after the handler ran, because both the status and the matched route are needed:
        // an invoice answered with 200 is recorded regardless of the limits.
        if (!log->Admit(client, buf, rec.Status() == 200 && IsInvoicePattern(r.Pattern()))) return;
        // The record without its first line, which needs the time the answer took.
        std::string tail;
        WriteHeaders(tail, "> ", r.Header);
        if (IsPIN(r)) {
            tail += "> [PIN not logged]\n";
        } else {
            std::string remark;
            if (ahead.size() > kExchangeBodyLimit) {
                // What the handler read beyond, or what the declared length says it held.
                uint64_t left = ahead.size() - kExchangeBodyLimit + rest->ReadSoFar();
                // With limit L, a handler that read 500 bytes past the read-ahead gives 1 + 500 =
                // 501; a declared length of L + 2000 gives 2000, and the larger is reported. A
                // negative length means none was declared.
                if (r.ContentLength >= 0)
                    left = std::max<uint64_t>(left, static_cast<uint64_t>(r.ContentLength) - kExchangeBodyLimit);
                remark = LeftOut(left);
            }
            WriteBody(tail, "> ", ahead, remark);
        }
        WriteHeaders(tail, "< ", w.Header());
        if (rec.Stream()) {
            tail += "< [event stream not logged]\n";
        } else {
            std::string remark;
            if (rec.Size() > kExchangeBodyLimit) remark = LeftOut(rec.Size() - kExchangeBodyLimit);
            WriteBody(tail, "< ", rec.Body(), remark);
        }
        tail += '\n';
        // The recorder ends with this call, so its status and text are taken now; the shared log
        // is held until the callback has run. The record shows a direct client with its port,
        // although the limiter counts by address alone.
        r.AfterAnswer([log, wall, start, buf = std::move(buf), tail = std::move(tail), method = r.Method,
                       uri = r.Url.RequestURI(), status = rec.Status(),
                       client = r.ForwardFor.empty() ? r.RemoteAddr : std::move(client)]() mutable {
            buf += fmt::format("{} {} {} {} {}ms {}\n", ExchangeTime(wall), method, uri, status, MillisSince(start),
                               client);
            buf += tail;
            // Left-out line, first line and remainder go out in a single write, which keeps the
            // record in one piece.
            log->Write(buf);
        });
    };
}

}  // namespace kvirn::esdc::api
