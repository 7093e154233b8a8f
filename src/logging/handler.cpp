/*
 * Turns records into text lines and hands them to writers. FormatRecord quotes the message, keys
 * and values and, when the line would pass the limit, has FitParts cut the longest ones.
 * LineHandler sends the records of a client through a limiter keyed by level, message and client,
 * then writes each finished line to the sinks that admit its level, under a lock per sink. What
 * the limiter held back comes out as count lines, from a later record or from the sweeper's
 * windows. The process-wide handler is swapped atomically, and a thread still logging keeps the
 * old one alive through its shared pointer.
 */
#include "logging/handler.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "lib/text/text.hpp"

namespace kvirn::logging {

Result<size_t> FdWriter::Write(std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(SysError("write", fmt::format("fd {}", fd_), errno));
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

namespace {

// The console still gets the record when the file cannot be written, and the other way round.
Result<size_t> Both(Result<size_t> ra, Result<size_t> rb, size_t n) {
    if (!ra) return ra;
    if (!rb) return rb;
    return n;
}

}  // namespace

Result<size_t> MultiWriter::Write(std::string_view bytes) {
    auto ra = a_->Write(bytes);
    // ra is already held when b_ is called, so a failure of a_ neither stops b_ nor changes the
    // order; when both fail, the error of a_ is the one returned.
    return Both(std::move(ra), b_->Write(bytes), bytes.size());
}

Result<size_t> MultiWriter::WriteWhole(std::string_view bytes) {
    auto ra = a_->WriteWhole(bytes);
    return Both(std::move(ra), b_->WriteWhole(bytes), bytes.size());
}

Level ParseLevel(std::string_view text, Level def) {
    std::string up = text::ToUpper(text::TrimSpace(text));
    if (up == "TRACE") return Level::Trace;
    if (up == "DEBUG") return Level::Debug;
    if (up == "INFO") return Level::Info;
    if (up == "WARN") return Level::Warn;
    if (up == "ERROR") return Level::Error;
    return def;
}

std::string_view LevelName(Level level) {
    int v = static_cast<int>(level);
    // Numbers between the named levels are named too: -7 to -1 give DEBUG, 0 to 3 INFO, 4 to 7
    // WARN.
    if (v < -7) return "TRACE";
    if (v < 0) return "DEBUG";
    if (v < 4) return "INFO";
    if (v < 8) return "WARN";
    return "ERROR";
}

namespace {

bool NeedsQuoting(std::string_view s) {
    if (s.empty()) return true;
    for (size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            // A blank or '=' would end a bare value early for whoever splits the line. A backslash
            // is no reason to quote, so C:\x stays bare.
            if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F) return true;
            ++i;
            continue;
        }
        auto r = text::DecodeRune(s.substr(i));
        if (!r.valid || text::IsSpace(r.cp) || !text::IsPrint(r.cp)) return true;
        i += static_cast<size_t>(r.size);
    }
    return false;
}

}  // namespace

void AppendValue(std::string& out, std::string_view s) {
    if (NeedsQuoting(s))
        out += text::Quote(s);
    else
        out += s;
}

std::string RecordTime(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // Rounding down keeps the milliseconds between 0 and 999 for times before 1970 too, where a
    // cast toward zero would leave a negative rest.
    auto secs = floor<seconds>(t);
    auto ms = duration_cast<milliseconds>(t - secs).count();
    time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
    struct tm tm {};
    localtime_r(&tt, &tm);
    std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}", tm.tm_year + 1900,
                                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    long off = tm.tm_gmtoff;
    if (off == 0) {
        out += 'Z';
    } else {
        char sign = off < 0 ? '-' : '+';
        if (off < 0) off = -off;
        // An offset of 19800 seconds gives 19800 / 3600 = 5 and 330 % 60 = 30, written +05:30; the
        // sign is taken off first so that both parts are positive.
        out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
    }
    return out;
}

namespace {

std::string Quoted(std::string_view s) {
    std::string out;
    AppendValue(out, s);
    return out;
}

// The quoted form of the start of s and how much of it was left out, within room bytes
// (when room leaves space for the remark at all).
std::string CutValue(std::string_view s, size_t room) {
    // 32 bytes are set aside for the quotes and the remark, so a share of 48 starts with 16 bytes
    // of the value.
    size_t keep = room > 32 ? room - 32 : 0;
    for (;;) {
        while (keep > 0 && keep < s.size() && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) --keep;
        std::string q = Quoted(fmt::format("{}[... {} more bytes]", s.substr(0, keep), s.size() - keep));
        if (q.size() <= room || keep == 0) return q;
        // Shrinks by the ratio the quoted text is too long, and by one byte at least, so the loop
        // ends. For 20000 bytes that each quote to four, in room 1000, keep goes 968, 248, 244.
        keep = std::min(keep - 1, keep * room / q.size());  // escapes make a byte up to six
    }
}

// Cuts the longest parts until all fit in room: each part gets an equal share of what the
// shorter ones leave.
void FitParts(std::vector<std::string>& quoted, const std::vector<std::string_view>& raw, size_t room) {
    std::vector<size_t> order(quoted.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Shortest first, so what a short part leaves unused raises the shares after it: room 900 for
    // 100, 500 and 600 bytes gives shares of 300, then 800 / 2 = 400.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return quoted[a].size() < quoted[b].size(); });
    size_t left = order.size();
    for (size_t i : order) {
        const size_t share = std::max<size_t>(room / left, 48);
        if (quoted[i].size() > share) quoted[i] = CutValue(raw[i], share);
        room -= std::min(room, quoted[i].size());
        --left;
    }
}

}  // namespace

std::string FormatRecord(const Record& r) {
    std::vector<std::string> quoted;
    std::vector<std::string_view> raw;
    quoted.reserve(1 + 2 * r.attrs.size());
    raw.reserve(quoted.capacity());
    auto add = [&](std::string_view s) {
        quoted.push_back(Quoted(s));
        raw.push_back(s);
    };
    add(r.msg);
    for (const auto& a : r.attrs) {
        add(a.key);
        add(a.value);
    }
    std::string line = "time=";
    line += RecordTime(r.time);
    line += " level=";
    line += LevelName(r.level);
    line += " msg=";
    const size_t fixed = line.size() + 2 * r.attrs.size() + 1;  // the blanks, '=' and the line feed
    size_t size = fixed;
    for (const auto& q : quoted) size += q.size();
    if (!r.whole && size > kLineLimit) FitParts(quoted, raw, fixed < kLineLimit ? kLineLimit - fixed : 0);
    line.reserve(size);
    line += quoted[0];
    // quoted holds the message, then key and value in turn, so keys stand at the odd places.
    for (size_t i = 1; i < quoted.size(); i += 2) {
        line += ' ';
        line += quoted[i];
        line += '=';
        line += quoted[i + 1];
    }
    line += '\n';
    return line;
}

namespace {

constexpr size_t kKindLimit = 256;  // bytes of a message that tell one kind of line from another

// The limiter's key of a line: level, message and client, told apart again by Kind.
std::string KindKey(Level level, std::string_view msg, std::string_view client) {
    size_t n = std::min(msg.size(), kKindLimit);
    while (n > 0 && n < msg.size() && (static_cast<unsigned char>(msg[n]) & 0xC0) == 0x80) --n;
    return fmt::format("{}:{}:{}{}", static_cast<int>(level), n, msg.substr(0, n), client);
}

struct Kind {
    Level level;
    std::string_view msg, client;
};

Kind KindOf(std::string_view key) {
    Kind k{Level::Warn, {}, {}};
    size_t a = key.find(':'), b = key.find(':', a + 1);
    if (a == std::string_view::npos || b == std::string_view::npos) return k;
    k.level = static_cast<Level>(std::atoi(std::string(key.substr(0, a)).c_str()));
    size_t n = static_cast<size_t>(std::atoll(std::string(key.substr(a + 1, b - a - 1)).c_str()));
    std::string_view rest = key.substr(b + 1);
    n = std::min(n, rest.size());
    k.msg = rest.substr(0, n);
    k.client = rest.substr(n);
    return k;
}

class LineHandler final : public Handler {
public:
    explicit LineHandler(Limits limits)
        : limiter_(limits.Lines),
          window_(limits.Lines.Window),
          sweeper_(
              limiter_, [this](const std::vector<ratelimit::Limiter::Ended>& ended, uint64_t unkeyed) { Ended(ended, unkeyed); },
              {.Every = limits.SweepEvery, .Now = std::move(limits.Now)}) {}
    // Flush joins the sweeper while the sinks still exist; an exception leaving a destructor would
    // end the process, so it is swallowed here.
    ~LineHandler() override {
        try {
            Flush();
        } catch (...) {
        }
    }

    // sinks_ is read without a lock, so all sinks are added before the handler is shared, as
    // NewHandler does.
    void Add(std::shared_ptr<Writer> w, Level level) {
        sinks_.push_back(std::make_unique<Sink>(std::move(w), level));
    }

    bool Enabled(Level level) const override {
        for (const auto& s : sinks_)
            if (level >= s->level) return true;
        return false;
    }

    void Handle(const Record& r) override {
        if (!Enabled(r.level)) return;
        if (!r.whole && !r.client.empty() && (r.level >= Level::Warn || r.limited)) {
            auto v = limiter_.Admit(KindKey(r.level, r.msg, r.client), sweeper_.Now(), r.stands);
            // A count reported with this record goes out before the record itself.
            if (v.leftOut > 0) LeftOut({r.level, r.msg, r.client}, v.leftOut);
            if (!v.pass) {
                sweeper_.Owe();
                return;
            }
        }
        Write(r.level, FormatRecord(r), r.whole);
    }

    void Flush() override {
        sweeper_.Stop();
        // With the time set a whole window ahead, windows still open count as ended and their
        // counts are written now.
        sweeper_.Sweep(sweeper_.Now() + window_);
    }

private:
    struct Sink {
        Sink(std::shared_ptr<Writer> w, Level l) : writer(std::move(w)), level(l) {}
        std::shared_ptr<Writer> writer;
        Level level;
        std::mutex mu;
    };

    void Write(Level level, const std::string& line, bool whole = false) {
        for (auto& s : sinks_) {
            if (level < s->level) continue;
            // The lock keeps lines of several threads apart in one writer while other sinks stay
            // free.
            std::lock_guard lock(s->mu);
            (void)(whole ? s->writer->WriteWhole(line) : s->writer->Write(line));
        }
    }

    // The line that stands for those of a kind left out.
    void LeftOut(const Kind& k, uint64_t n) {
        if (!Enabled(k.level)) return;
        const Attr attrs[] = {{"client", k.client}, {"suppressed", n}};
        std::span<const Attr> shown(attrs);
        if (k.client.empty()) shown = shown.subspan(1);
        // Goes to Write and not to Handle, so a count line is not limited itself.
        Write(k.level, FormatRecord(Record{std::chrono::system_clock::now(), k.level, k.msg, shown}));
    }

    // The counts of the windows that have ended.
    void Ended(const std::vector<ratelimit::Limiter::Ended>& ended, uint64_t unkeyed) {
        for (const auto& e : ended) LeftOut(KindOf(e.key), e.leftOut);
        if (unkeyed > 0) LeftOut({Level::Warn, "Log lines left out", ""}, unkeyed);
    }

    std::vector<std::unique_ptr<Sink>> sinks_;
    ratelimit::Limiter limiter_;
    const std::chrono::milliseconds window_;
    ratelimit::Sweeper sweeper_;  // last: its thread stops before the rest goes
};

std::shared_ptr<Handler> StderrHandler() {
    return NewHandler(std::make_shared<FdWriter>(STDERR_FILENO), Level::Info);
}

std::atomic<std::shared_ptr<Handler>>& Global() {
    // Made at the first use, so code that logs while other statics are set up finds a handler.
    static std::atomic<std::shared_ptr<Handler>> h{StderrHandler()};
    return h;
}

}  // namespace

std::shared_ptr<Handler> NewHandler(std::shared_ptr<Writer> main, Level level, std::shared_ptr<Writer> second,
                                    Limits limits) {
    auto h = std::make_shared<LineHandler>(std::move(limits));
    h->Add(std::move(main), level);
    if (second) h->Add(std::move(second), Level::Warn);
    return h;
}

std::shared_ptr<Handler> Default() { return Global().load(); }

std::shared_ptr<Handler> SetDefault(std::shared_ptr<Handler> h) {
    if (!h) h = StderrHandler();
    return Global().exchange(std::move(h));
}

}  // namespace kvirn::logging
