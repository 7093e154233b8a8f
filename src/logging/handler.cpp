#include "logging/handler.hpp"

#include <atomic>
#include <cerrno>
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

Result<size_t> MultiWriter::Write(std::string_view bytes) {
    // The console still gets the record when the file cannot be written, and the other way round.
    auto ra = a_->Write(bytes);
    auto rb = b_->Write(bytes);
    if (!ra) return ra;
    if (!rb) return rb;
    return bytes.size();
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
        out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
    }
    return out;
}

std::string FormatRecord(const Record& r) {
    std::string line;
    line.reserve(96 + r.msg.size());
    line += "time=";
    line += RecordTime(r.time);
    line += " level=";
    line += LevelName(r.level);
    line += " msg=";
    AppendValue(line, r.msg);
    for (const auto& a : r.attrs) {
        line += ' ';
        AppendValue(line, a.key);
        line += '=';
        AppendValue(line, a.value);
    }
    line += '\n';
    return line;
}

namespace {

class LineHandler final : public Handler {
public:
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
        std::string line = FormatRecord(r);
        for (auto& s : sinks_) {
            if (r.level < s->level) continue;
            std::lock_guard lock(s->mu);
            (void)s->writer->Write(line);
        }
    }

private:
    struct Sink {
        Sink(std::shared_ptr<Writer> w, Level l) : writer(std::move(w)), level(l) {}
        std::shared_ptr<Writer> writer;
        Level level;
        std::mutex mu;
    };
    std::vector<std::unique_ptr<Sink>> sinks_;
};

std::shared_ptr<Handler> StderrHandler() {
    return NewHandler(std::make_shared<FdWriter>(STDERR_FILENO), Level::Info);
}

std::atomic<std::shared_ptr<Handler>>& Global() {
    static std::atomic<std::shared_ptr<Handler>> h{StderrHandler()};
    return h;
}

}  // namespace

std::shared_ptr<Handler> NewHandler(std::shared_ptr<Writer> main, Level level, std::shared_ptr<Writer> second) {
    auto h = std::make_shared<LineHandler>();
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
