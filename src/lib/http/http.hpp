// The HTTP exchange as handlers see it: header fields, the request with its streamed body,
// the answer writer, and the handler type shared by the server, the router and the layers.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/error/error.hpp"

namespace kvirn::http {

// "content-type" -> "Content-Type": the first letter and each letter after '-' upper case.
// Names holding a blank or a byte outside the token set are returned unchanged.
std::string CanonicalKey(std::string_view name);

// Header fields under canonical names, sorted by name in byte order; several values per name.
class Header {
public:
    // The first value, empty when absent.
    std::string Get(std::string_view name) const;
    const std::vector<std::string>* Values(std::string_view name) const;
    bool Has(std::string_view name) const { return Values(name) != nullptr; }
    void Set(std::string_view name, std::string value);
    void Add(std::string_view name, std::string value);
    void Del(std::string_view name);
    const std::map<std::string, std::vector<std::string>>& Fields() const { return fields_; }

private:
    std::map<std::string, std::vector<std::string>> fields_;
};

// The request target split up. Path is unescaped; RawPath is the escaped path as received
// (empty when the path needs no escaping).
struct URL {
    std::string Path;
    std::string RawPath;
    std::string RawQuery;

    // RawPath when set, else Path escaped.
    std::string EscapedPath() const;
    // The escaped path and, when there is one, "?" and the query.
    std::string RequestURI() const;
};

// "%XX" escapes decoded ("+" kept); fails on a bad escape.
Result<std::string> PathUnescape(std::string_view s);
// The path escaped for a URL: unreserved bytes and "/" kept, others as %XX.
std::string PathEscape(std::string_view s);
// The shortest path equivalent to p: "//" collapsed, "." and ".." resolved, a final "/" kept.
std::string CleanPath(std::string_view p);
// The same for a path that may be relative and names a file or folder: a final "/" dropped
// (but for the root), a relative path's leading ".." kept, "." for nothing left.
std::string Clean(std::string_view p);

// A request body: Read returns 0 at its end.
class Body {
public:
    virtual ~Body() = default;
    virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// At most limit bytes of the body; what lies beyond is not read.
Result<std::string> ReadAtMost(Body& body, size_t limit);
// At most limit bytes of a body, and whether it held more (one byte beyond is read to tell).
struct Limited {
    std::string data;
    bool over = false;
};
Result<Limited> ReadLimited(Body& body, size_t limit);
// The outcome of decoding such a body: a decoder that ran out of input (the error ranOut) on a
// body cut at its limit fails with ErrBodyTooLarge; any other outcome is kept.
Result<void> DecodedWithin(const Limited& body, Result<void> decoded, const Error& ranOut);
// "http: request body too large": a body beyond its route's limit, answered with 413.
const Error& ErrBodyTooLarge();
// A body that returns data, then the rest of next (which may be null).
std::shared_ptr<Body> PrefixBody(std::string data, std::shared_ptr<Body> next);
// A body of the given bytes.
std::shared_ptr<Body> StringBody(std::string data);

// State shared by a request and the copies the layers make of it.
struct RequestState {
    std::stop_source done;  // stopped when the client leaves or the server shuts down
    // Asks the connection whether the client has gone (set by the server before the handler
    // runs); empty for a request that no connection serves.
    std::function<bool()> gone;
    // Of a forward (Request::Forward): whether the client of its original has gone; may be empty.
    std::function<bool()> originalGone;
    std::mutex mu;
    std::string pattern;    // the route the router chose for the path
    std::vector<std::pair<std::string, std::string>> values;  // its "{name}" segments
    bool stream = false;    // the answer goes on as a stream after the handler returned
    bool ended = false;     // that stream has ended
    std::vector<std::function<void()>> atEnd;

    // Runs what waits for the end of the stream, once.
    void End();
    // See Request::Gone.
    bool Gone() const { return (gone && gone()) || (originalGone && originalGone()); }
};

// The source of a stream answer, which the server sends from its I/O thread after the handler
// has returned, holding no thread while it waits.
struct StreamSource {
    // The next bytes to send, empty when there are none now. Called on the I/O thread when the
    // stream starts, after Wake, and whenever the last bytes have gone out.
    std::function<std::string()> Next;
    // Bytes sent every period while the stream lasts (a keep-alive); none when zero.
    std::chrono::milliseconds Every{0};
    std::string Tick;
    // Called once, on the I/O thread, when the stream has ended: the client left, a write failed
    // or timed out, or the server stops.
    std::function<void()> Ended;
};

// A stream answer as its source sees it.
class Stream {
public:
    virtual ~Stream() = default;
    // Has the server ask Next for bytes; from any thread, also after the end (then nothing).
    virtual void Wake() = 0;
};

struct Request {
    std::string Method;
    URL Url;
    std::string Proto = "HTTP/1.1";
    http::Header Header;     // without Host
    std::string Host;
    std::string RemoteAddr;  // "192.0.2.7:51234", "[::1]:51234"
    int64_t ContentLength = -1;  // -1 unknown
    // The ticket of a request this process sent itself on a client's behalf, as the server
    // found it (Forwards); empty for every other request.
    std::string Forward;
    // With Forward, the address of the client the forward is for ("192.0.2.7", "::1").
    std::string ForwardFor;
    std::shared_ptr<Body> body;
    std::shared_ptr<RequestState> state = std::make_shared<RequestState>();

    // Ends when the client goes away or the server shuts down.
    std::stop_token Done() const { return state->done.get_token(); }
    // Whether the client has gone: its connection failed or its input ended, also behind
    // requests it pipelined that are not read yet; for a forward, also when the client of its
    // original has. Asked of the connections at the moment of the call (a poll each), so it
    // holds even where Done has not been stopped yet; cheap.
    bool Gone() const { return state->Gone(); }
    // The pattern of the route that the router chose for this path ("POST /api/v3/pin"),
    // also when it answered 405 or redirected; empty when none matched.
    std::string Pattern() const;
    void SetPattern(std::string p) const;
    // Never null: an empty body when there is none.
    Body& GetBody();
    // Whether the handler left the answer as a stream (ResponseWriter::StartStream).
    bool Streaming() const;
    // Runs fn when the answer has ended: at once unless it is a stream that still goes on.
    void AfterAnswer(std::function<void()> fn) const;
};

// The answer of one request, written by the handler.
class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;
    // The answer's header fields; changes after WriteHeader have no effect.
    virtual http::Header& Header() = 0;
    // Sends the status line and header fields; later calls are ignored.
    virtual void WriteHeader(int code) = 0;
    // Writes body bytes (WriteHeader(200) first when not done); fails when the client left.
    virtual Result<size_t> Write(std::string_view data) = 0;
    // Sends what is buffered at once; false when this writer cannot flush.
    virtual bool Flush() = 0;
    // Whether Flush can send partial answers.
    virtual bool CanFlush() const = 0;
    // The writer this one wraps, or null.
    virtual ResponseWriter* Unwrap() { return nullptr; }
    // Sends the status (200 unless WriteHeader set another) and the header fields and hands the
    // rest of the answer to the server, which sends what the source gives until the client
    // leaves. Fails, sending nothing, when this writer cannot stream or the server holds as
    // many streams as it allows.
    virtual Result<std::shared_ptr<Stream>> StartStream(StreamSource source);
    // Reserves n bytes of memory for what the handler builds before it builds it (and for the
    // answer's head). False when they do not fit: the answer is then refused (503 with
    // Retry-After) and the handler returns doing nothing. Once reserved the answer is admitted
    // and never refused afterwards, however much it writes. A writer without a budget admits
    // all; one that wraps another asks it.
    virtual bool Reserve(size_t n);
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The reason phrase of a status code, such as "Not Found"; empty when unknown.
std::string_view StatusText(int code);

// A plain error answer: text and "\n" as "text/plain; charset=utf-8" with
// "X-Content-Type-Options: nosniff".
void Error(ResponseWriter& w, std::string_view text, int code);
void NotFound(ResponseWriter& w, Request& r);
// 301/302 etc. to the location (relative to the host), with a short HTML body for GET.
void Redirect(ResponseWriter& w, Request& r, std::string_view location, int code);

// The Content-Type a body of these first bytes has: image magic, HTML, text or
// "application/octet-stream".
std::string DetectContentType(std::string_view data);

}  // namespace kvirn::http
