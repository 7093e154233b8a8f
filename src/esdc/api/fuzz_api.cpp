// The request path of the E-SDC API from raw bytes: the head read under the server's limits,
// the body with its framing, path cleaning, the layers (CORS, canonical path, exchange log)
// and the router with the API's own routes, with small fakes behind them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "esdc/api/middleware.hpp"
#include "esdc/api/server.hpp"
#include "esdc/api/testing/stubs.hpp"
#include "lib/http/head.hpp"
#include "lib/http/mux.hpp"
#include "logging/handler.hpp"

namespace {

using namespace kvirn;
using namespace kvirn::esdc;
namespace bhttp = boost::beast::http;

void Check(bool ok, int line = __builtin_LINE()) {
    if (ok) return;
    std::fprintf(stderr, "fuzz_api: check failed at line %d\n", line);
    std::abort();
}

struct Discard final : logging::Writer {
    Result<size_t> Write(std::string_view b) override { return b.size(); }
};
struct Records final : logging::Writer {
    Result<size_t> Write(std::string_view b) override {
        ++writes;
        last = std::string(b);
        return b.size();
    }
    int writes = 0;
    std::string last;
};

// An answer kept in memory; it cannot stream, so the notification route answers at once.
class Answer final : public http::ResponseWriter {
public:
    http::Header& Header() override { return header_; }
    void WriteHeader(int code) override {
        if (code_ != 0) return;
        code_ = code;
        sent_ = header_;
    }
    Result<size_t> Write(std::string_view data) override {
        if (code_ == 0) WriteHeader(200);
        body_.append(data);
        return data.size();
    }
    bool Flush() override { return false; }
    bool CanFlush() const override { return false; }

    int Code() const { return code_ == 0 ? 200 : code_; }
    const http::Header& Sent() const { return sent_; }
    const std::string& Body() const { return body_; }

private:
    http::Header header_, sent_;
    int code_ = 0;
    std::string body_;
};

struct World {
    World() {
        logging::SetDefault(logging::NewHandler(std::make_shared<Discard>(), logging::Level::Debug));
        api = api::testing::StubServer(*config::Defaults({"reports.enabled=true"})).value();
        Check(api->Register(mux).has_value());
        // Every input from one address: the per-client bound off, so each exchange is one record.
        api::ExchangeLimits unbounded;
        unbounded.Records.PerKey = std::numeric_limits<size_t>::max();
        unbounded.Records.Total = 0;
        handler = api::WithCORS(api::WithCanonicalPath(api::WithExchangeLog(mux.AsHandler(), records, unbounded)));
    }
    std::unique_ptr<api::Server> api;
    http::Mux mux;
    std::shared_ptr<Records> records = std::make_shared<Records>();
    http::Handler handler;
};

bool Clean(std::string_view p) {
    return p.starts_with('/') && p.find("//") == std::string_view::npos && p.find("/./") == std::string_view::npos &&
           p.find("/../") == std::string_view::npos && !p.ends_with("/.") && !p.ends_with("/..");
}

void PathRules(const std::string& path) {
    const std::string clean = http::CleanPath(path);
    Check(Clean(clean) && http::CleanPath(clean) == clean);
    const std::string canon = api::CanonicalPath(path);
    Check(api::CanonicalPath(canon) == canon);
    auto back = http::PathUnescape(http::PathEscape(path));
    Check(back.has_value() && *back == path);
}

// The body as a handler would read it: what the framing yields of the input.
std::string ReadBody(http::RequestParser& p, std::string_view rest) {
    std::string body;
    char buf[4096];
    while (!p.is_done()) {
        p.get().body().data = buf;
        p.get().body().size = sizeof buf;
        boost::system::error_code ec;
        size_t used = p.put(boost::asio::buffer(rest.data(), rest.size()), ec);
        rest.remove_prefix(used);
        size_t got = sizeof buf - p.get().body().size;
        body.append(buf, got);
        if (ec == bhttp::error::need_buffer) continue;
        if (ec || (used == 0 && got == 0)) break;  // cut or bad framing: the handler meets the end
    }
    return body;
}

// The input with each byte 0x01 and the byte k after it standing for k times 4 KiB of 'a', so
// that heads with fields up to 1 MiB are tried. The long runs are never written out whole: a
// reader copies only the pieces it is asked for.
class Expanded {
public:
    explicit Expanded(std::string_view in) {
        size_t i = 0;
        while (i < in.size()) {
            size_t mark = in.find('\x01', i);
            if (mark == std::string_view::npos || mark + 1 == in.size()) mark = in.size();
            if (mark > i) Add({in.substr(i, mark - i), 0});
            if (mark == in.size()) break;
            Add({{}, static_cast<size_t>(static_cast<unsigned char>(in[mark + 1])) * 4096});
            i = mark + 2;
        }
    }
    size_t size() const { return size_; }
    // Appends the bytes [off, off + n); reads go forward, so the search starts where the last ended.
    void AppendTo(std::string& out, size_t off, size_t n) const {
        while (part_ > 0 && starts_[part_] > off) --part_;
        while (n > 0) {
            while (starts_[part_] + Length(parts_[part_]) <= off) ++part_;
            const Part& p = parts_[part_];
            const size_t at = off - starts_[part_], take = std::min(n, Length(p) - at);
            if (p.fill == 0)
                out.append(p.text.substr(at, take));
            else
                out.append(take, 'a');
            off += take;
            n -= take;
        }
    }

private:
    struct Part {
        std::string_view text;  // literal bytes, or
        size_t fill;            // this many 'a'
    };
    static size_t Length(const Part& p) { return p.fill == 0 ? p.text.size() : p.fill; }
    void Add(Part p) {
        if (Length(p) == 0) return;
        starts_.push_back(size_);
        size_ += Length(p);
        parts_.push_back(p);
    }
    std::vector<Part> parts_;
    std::vector<size_t> starts_;
    size_t size_ = 0;
    mutable size_t part_ = 0;
};

// The plain input read the same way.
struct Plain {
    std::string_view in;
    size_t size() const { return in.size(); }
    void AppendTo(std::string& out, size_t off, size_t n) const { out.append(in.substr(off, n)); }
};

// The head parser fed as the server feeds it, in pieces of the sizes reads deliver: it stores
// no field beyond the limits and refuses with 400 or 431; it never throws. The buffer keeps its
// memory from one input to the next.
template <typename Source>
void HeadLimits(const Source& raw) {
    std::optional<http::RequestParser> parser;
    http::ResetParser(parser);
    static std::string buf;
    buf.clear();
    size_t from = 0;  // what the parser took of buf
    size_t piece = 1 + raw.size() % 9000, off = 0;
    char body[4096];
    while (off < raw.size()) {
        size_t n = std::min(piece, raw.size() - off);
        buf.erase(0, from);
        from = 0;
        raw.AppendTo(buf, off, n);
        off += n;
        piece = piece * 3 + 1;
        while (from < buf.size() && !parser->is_done()) {
            if (parser->is_header_done()) {
                parser->get().body().data = body;
                parser->get().body().size = sizeof body;
            }
            boost::system::error_code ec;
            size_t used = parser->put(boost::asio::buffer(buf.data() + from, buf.size() - from), ec);
            from += used;
            if (ec == bhttp::error::need_more || ec == bhttp::error::need_buffer) {
                if (used == 0 && ec == bhttp::error::need_more) break;
                continue;
            }
            if (ec) {
                auto refusal = http::RefusalFor(ec);
                Check(!refusal || refusal->code == 400 || refusal->code == 431);
                return;
            }
            if (used == 0) break;
        }
        size_t total = 0;
        for (const auto& f : parser->get()) {
            size_t one = f.name_string().size() + f.value().size() + 4;
            Check(one <= http::kFieldLimit);
            total += one;
        }
        Check(total <= http::kHeaderLimit);
        if (parser->is_done()) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World world;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    if (in.find('\x01') != std::string_view::npos) {
        HeadLimits(Expanded(in));
        return 0;
    }
    HeadLimits(Plain{in});

    std::optional<http::RequestParser> parser;
    http::ResetParser(parser);
    boost::system::error_code ec;
    size_t used = parser->put(boost::asio::buffer(in.data(), in.size()), ec);
    if (ec == bhttp::error::need_more) return 0;  // the client would still be sending its head
    if (ec) {
        auto refusal = http::RefusalFor(ec);
        Check(refusal && (refusal->code == 400 || refusal->code == 431));
        return 0;
    }
    Check(parser->is_header_done());
    http::Request r;
    if (auto refusal = http::RequestFromHead(*parser, "192.0.2.7:51234", r)) {
        Check(refusal->code == 400);
        return 0;
    }
    PathRules(r.Url.Path);
    auto unescaped = http::PathUnescape(r.Url.EscapedPath());
    Check(unescaped.has_value() && *unescaped == r.Url.Path);
    r.body = http::StringBody(ReadBody(*parser, in.substr(used)));

    const std::string canon = api::CanonicalPath(r.Url.Path);
    const bool logged = canon.starts_with("/api/") || canon.starts_with("/extension/");
    const int before = world.records->writes;
    Answer w;
    world.handler(w, r);

    Check(w.Code() >= 100 && w.Code() <= 999);
    if (w.Code() == 405) Check(!w.Sent().Get("Allow").empty());
    if (w.Code() == 301) Check(w.Sent().Get("Location").starts_with('/'));
    if (r.Method == "OPTIONS" && !r.Header.Get("Origin").empty() &&
        !r.Header.Get("Access-Control-Request-Method").empty()) {
        Check(w.Code() == 200 && world.records->writes == before);  // a preflight stops at CORS
        return 0;
    }
    // One record for each exchange of the API, none for other paths; a PIN never in it.
    Check(world.records->writes == before + (logged ? 1 : 0));
    if (logged) {
        const std::string& rec = world.records->last;
        Check(rec.ends_with("\n\n"));
        if (api::IsPIN(r)) Check(rec.find("> [PIN not logged]\n") != std::string::npos);
    }
    return 0;
}
