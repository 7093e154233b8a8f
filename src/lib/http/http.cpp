/*
 * Holds the parts that requests and answers are built from: header fields under canonical names,
 * URL escaping and path cleaning, bodies read piece by piece, and ready-made error and redirect
 * answers. A Body signals its end by reading zero bytes, which StrBody, ReadAtMost and ReadLimited
 * rely on. The Request methods that touch the shared state take its mutex, and callbacks run after
 * it is released. Failures travel as Result values, and the answer helpers set headers before
 * WriteHeader and the body after it.
 */
#include "lib/http/http.hpp"

#include <algorithm>
#include <cstring>

#include "lib/text/text.hpp"

namespace kvirn::http {

namespace {

// Setting bit 0x20 folds upper case onto lower, so one range covers both.
bool IsTokenByte(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    // strchr also finds the terminating zero of its string, so a zero byte has to be ruled out
    // separately.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// Gives -1 for anything but a hex digit, which PathUnescape tests before it uses the value.
int HexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool Unreserved(unsigned char c) {
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

// Serves its own string first and then whatever next_ yields; without next_ the body ends there.
class StrBody : public Body {
public:
    StrBody(std::string data, std::shared_ptr<Body> next) : data_(std::move(data)), next_(std::move(next)) {}
    Result<size_t> Read(char* buf, size_t n) override {
        if (off_ < data_.size()) {
            // A read never spans both sources: with "abc" and n = 2 the calls give 2 bytes, then
            // 1, and only the third asks next_. A short count is therefore not the end.
            size_t k = std::min(n, data_.size() - off_);
            std::memcpy(buf, data_.data() + off_, k);
            off_ += k;
            return k;
        }
        if (next_) return next_->Read(buf, n);
        return size_t{0};
    }

private:
    std::string data_;
    size_t off_ = 0;
    std::shared_ptr<Body> next_;
};

}  // namespace

// Header looks up its fields by this form, so "content-LENGTH" and "Content-Length" are one entry.
// A name with a byte outside the token set comes back unchanged and matches only its exact
// spelling.
std::string CanonicalKey(std::string_view name) {
    for (unsigned char c : name)
        if (!IsTokenByte(c)) return std::string(name);
    std::string out(name);
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        // A letter is raised at the start and after each hyphen, and lowered elsewhere.
        upper = c == '-';
    }
    return out;
}

// Gives the first value only, and an empty string both for a missing field and for an empty value;
// Values tells the two apart.
std::string Header::Get(std::string_view name) const {
    auto* v = Values(name);
    return v && !v->empty() ? v->front() : std::string();
}

// The pointer leads into fields_, so it does not outlive a Del of the same field.
const std::vector<std::string>* Header::Values(std::string_view name) const {
    auto it = fields_.find(CanonicalKey(name));
    return it == fields_.end() ? nullptr : &it->second;
}

// Replaces all values of the field, where Add keeps them and appends.
void Header::Set(std::string_view name, std::string value) {
    fields_[CanonicalKey(name)] = {std::move(value)};
}

void Header::Add(std::string_view name, std::string value) {
    fields_[CanonicalKey(name)].push_back(std::move(value));
}

void Header::Del(std::string_view name) { fields_.erase(CanonicalKey(name)); }

// RawPath wins because it keeps escapes that Path has lost, such as %2F for a slash inside a
// segment.
std::string URL::EscapedPath() const { return RawPath.empty() ? PathEscape(Path) : RawPath; }

std::string URL::RequestURI() const {
    std::string s = EscapedPath();
    if (s.empty()) s = "/";
    if (!RawQuery.empty()) s += "?" + RawQuery;
    return s;
}

// Decodes once, from left to right: "%2541" gives "%41" and not "A". A plus sign stays a plus
// sign.
Result<std::string> PathUnescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // Both digits must lie within s: "%4" has size 2, so i + 2 reaches the end and fails
        // before s[i + 2] is read.
        if (i + 2 >= s.size() || HexVal(s[i + 1]) < 0 || HexVal(s[i + 2]) < 0) {
            size_t end = std::min(s.size(), i + 3);
            return kvirn::Fail(Errorf("invalid URL escape \"{}\"", s.substr(i, end - i)));
        }
        out += static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2]));
        i += 2;
    }
    return out;
}

std::string PathEscape(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        // Slashes stay as separators, and "a b?" becomes "a%20b%3F". strchr matches a zero byte at
        // the end of its set, so the test below sends that byte on to be written as %00.
        if (Unreserved(c) || c == '/' || std::strchr("$&+,:;=@", c) != nullptr) {
            if (c != 0) {
                out += static_cast<char>(c);
                continue;
            }
        }
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

// Resolves a path by its text alone, with parts as a stack of views into p: "/a/b/../c" gives
// "/a/c". Empty and "." segments are dropped, and a path with nothing left becomes "/" if rooted
// and "." if not.
std::string Clean(std::string_view p) {
    const bool rooted = !p.empty() && p.front() == '/';
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view seg = p.substr(i, j - i);
        if (seg.empty() || seg == ".") {
        } else if (seg == "..") {
            // ".." takes back the last real segment. With none left it vanishes at the root, so
            // "/../a" is "/a", but is kept in a relative path, so "../a" stays as it is.
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!rooted) parts.push_back(seg);
        } else {
            parts.push_back(seg);
        }
        i = j + 1;
    }
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out += '/';
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

// The result always starts with a slash, and a trailing slash, which Clean drops, is put back:
// "a/b/../" gives "/a/".
std::string CleanPath(std::string_view p) {
    if (p.empty()) return "/";
    // The slash goes in front before cleaning, so that leading ".." segments are dropped and not
    // kept.
    std::string out = Clean(p.front() == '/' ? std::string(p) : "/" + std::string(p));
    if (p.back() == '/' && out != "/") out += '/';
    return out;
}

// Reads until the body ends or limit bytes are in; the result does not tell which. A read error
// discards what was gathered, and a limit of 0 reads nothing.
Result<std::string> ReadAtMost(Body& body, size_t limit) {
    std::string out;
    char buf[16384];
    while (out.size() < limit) {
        size_t want = std::min(sizeof buf, limit - out.size());
        size_t n = TRY(body.Read(buf, want));
        if (n == 0) break;
        out.append(buf, n);
    }
    return out;
}

const kvirn::Error& ErrBodyTooLarge() {
    static const kvirn::Error e = kvirn::Error::Sentinel("http: request body too large");
    return e;
}

Result<Limited> ReadLimited(Body& body, size_t limit) {
    // One byte beyond the limit is asked for, to tell a full body from a longer one: at limit 10,
    // a body of 10 bytes leaves over unset, while one of 11 sets it and is cut to 10. SIZE_MAX is
    // passed as it is, since adding one would wrap to 0.
    Limited out{TRY(ReadAtMost(body, limit == SIZE_MAX ? limit : limit + 1))};
    if (out.data.size() > limit) {
        out.data.resize(limit);
        out.over = true;
    }
    return out;
}

Result<void> DecodedWithin(const Limited& body, Result<void> decoded, const kvirn::Error& ranOut) {
    // A decoder that ran out of input on a cut body failed because of the cut, so the size is
    // reported. Other errors pass unchanged, as does a decode that succeeded within the limit.
    if (!decoded && body.over && decoded.error().Is(ranOut)) return kvirn::Fail(ErrBodyTooLarge());
    return decoded;
}

std::shared_ptr<Body> PrefixBody(std::string data, std::shared_ptr<Body> next) {
    return std::make_shared<StrBody>(std::move(data), std::move(next));
}

std::shared_ptr<Body> StringBody(std::string data) { return PrefixBody(std::move(data), nullptr); }

std::string Request::Pattern() const {
    std::lock_guard l(state->mu);
    return state->pattern;
}

// A const request can do this because the pattern lives behind the state pointer, not in the
// request itself.
void Request::SetPattern(std::string p) const {
    std::lock_guard l(state->mu);
    state->pattern = std::move(p);
}

// A request without a body gets an empty one, which the request keeps, so the reference stays
// valid after the call.
Body& Request::GetBody() {
    if (!body) body = StringBody({});
    return *body;
}

bool Request::Streaming() const {
    std::lock_guard l(state->mu);
    return state->stream;
}

// Queues fn while a stream is still running; otherwise it runs at once, on the calling thread.
void Request::AfterAnswer(std::function<void()> fn) const {
    {
        std::lock_guard l(state->mu);
        if (state->stream && !state->ended) {
            state->atEnd.push_back(std::move(fn));
            return;
        }
    }
    // Outside the lock, so that fn may itself call methods that take the mutex.
    fn();
}

// Only the first call has an effect. Setting ended and taking the callbacks happen under one lock,
// so a concurrent AfterAnswer either gets its callback into this batch or sees ended and runs it
// itself.
void RequestState::End() {
    std::vector<std::function<void()>> run;
    {
        std::lock_guard l(mu);
        if (ended) return;
        ended = true;
        run.swap(atEnd);
    }
    // The stop is requested before the callbacks run, and both happen with mu released, since they
    // may come back to this state.
    done.request_stop();
    for (auto& fn : run) fn();
}

// Passes the question down the chain of wrapped writers; the innermost, which has nothing to
// unwrap, agrees to any size unless it overrides this.
bool ResponseWriter::Reserve(size_t n) {
    ResponseWriter* inner = Unwrap();
    return inner ? inner->Reserve(n) : true;
}

Result<std::shared_ptr<Stream>> ResponseWriter::StartStream(StreamSource) {
    return kvirn::Fail(Error::New("http: this answer cannot stream"));
}

// An unlisted code gives an empty text. The views point to literals and never expire.
std::string_view StatusText(int code) {
    switch (code) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 411: return "Length Required";
        case 413: return "Request Entity Too Large";
        case 415: return "Unsupported Media Type";
        case 416: return "Requested Range Not Satisfiable";
        case 423: return "Locked";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        default: return "";
    }
}

void Error(ResponseWriter& w, std::string_view text, int code) {
    auto& h = w.Header();
    // A length set earlier belonged to another body and would not fit this one.
    h.Del("Content-Length");
    h.Set("Content-Type", "text/plain; charset=utf-8");
    h.Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(code);
    std::string body(text);
    body += '\n';
    (void)w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { Error(w, "404 page not found", 404); }

void Redirect(ResponseWriter& w, Request& r, std::string_view location, int code) {
    w.Header().Set("Location", std::string(location));
    // Other methods get the status and Location alone; HEAD gets the headers of GET without its
    // body.
    if (r.Method == "GET" || r.Method == "HEAD") {
        w.Header().Set("Content-Type", "text/html; charset=utf-8");
        w.WriteHeader(code);
        if (r.Method == "GET") {
            std::string esc;
            // The location lands both in a quoted attribute and in markup, so quotes are escaped
            // as well as angle brackets. The Location header carries it unescaped.
            for (char c : location) {
                switch (c) {
                    case '<': esc += "&lt;"; break;
                    case '>': esc += "&gt;"; break;
                    case '&': esc += "&amp;"; break;
                    case '"': esc += "&#34;"; break;
                    case '\'': esc += "&#39;"; break;
                    default: esc += c;
                }
            }
            (void)w.Write(fmt::format("<a href=\"{}\">{}</a>.\n\n", esc, StatusText(code)));
        }
        return;
    }
    w.WriteHeader(code);
}

// Looks at no more than the first 512 bytes, and the first match wins: fixed signatures, then
// markup, then a scan for binary bytes. Empty data counts as plain text.
std::string DetectContentType(std::string_view data) {
    data = data.substr(0, 512);
    auto starts = [&](std::string_view p) { return data.starts_with(p); };
    if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
    if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
    if (starts("\xff\xd8\xff")) return "image/jpeg";
    if (starts("%PDF-")) return "application/pdf";
    // Bytes 4 to 7 hold the RIFF size, which varies, so they are skipped.
    if (data.size() >= 12 && starts("RIFF") && data.substr(8, 4) == "WEBP") return "image/webp";
    if (starts("\x1f\x8b\x08")) return "application/x-gzip";
    if (starts("PK\x03\x04")) return "application/zip";
    std::string_view t = data;
    while (!t.empty() && (t[0] == ' ' || t[0] == '\t' || t[0] == '\n' || t[0] == '\r' || t[0] == '\f'))
        t.remove_prefix(1);
    static constexpr std::string_view kHTML[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT",
                                                 "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
                                                 "<A", "<STYLE", "<TITLE", "<B", "<BODY",
                                                 "<BR", "<P", "<!--"};
    for (auto tag : kHTML) {
        // A tag counts only with a space or '>' after it, so at least one more byte is needed:
        // "<b>" matches, while "<b" and "<bx>" do not.
        if (t.size() <= tag.size()) continue;
        char after = t[tag.size()];
        if (text::AsciiEqualFold(t.substr(0, tag.size()), tag) && (after == ' ' || after == '>'))
            return "text/html; charset=utf-8";
    }
    if (t.starts_with("<?xml")) return "text/xml; charset=utf-8";
    for (unsigned char c : data) {
        // Tab, line feed, form feed, carriage return and escape (0x1B) are left out because text
        // may hold them; bytes from 0x80 up pass as text too.
        if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
            return "application/octet-stream";
    }
    return "text/plain; charset=utf-8";
}

}  // namespace kvirn::http
