// Structured logging: one line per record with time, level, message and key=value attributes.
// The process-wide logger is one of the two globals the program has (with the build values).
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/error/error.hpp"

namespace kvirn::logging {

enum class Level : int { Trace = -8, Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One key=value attribute; the value is kept as text and quoted when the line is written.
struct Attr {
    std::string key;
    std::string value;

    Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
    Attr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
    Attr(std::string k, const char* v) : key(std::move(k)), value(v ? v : "") {}
    Attr(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
    Attr(std::string k, const Error& e) : key(std::move(k)), value(e.Text()) {}
    Attr(std::string k, std::chrono::nanoseconds d);
    Attr(std::string k, double v);
    template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
    Attr(std::string k, I v) : key(std::move(k)), value(std::to_string(v)) {}
};

// The client whose request this thread serves, for the scope's lifetime: records made
// meanwhile are that client's, and the lines of WARN and above that one client causes are
// written only a few times a minute (Limits). The innermost scope counts.
class ClientScope {
public:
    explicit ClientScope(std::string address);
    ~ClientScope();
    ClientScope(const ClientScope&) = delete;
    ClientScope& operator=(const ClientScope&) = delete;

private:
    std::string address_;
    const std::string* outer_;
};
// The address of the innermost ClientScope of this thread; empty outside any.
std::string_view CurrentClient();

// Whether a record of this level would be written anywhere.
bool Enabled(Level level);
void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});

// Log with attributes built at run time.
void LogAttrs(Level level, std::string_view msg, const std::vector<Attr>& attrs);

// The same for a record that stands for several events (a report of one and of those left out
// before it): when the line is left out, all of them are counted.
void LogCounted(Level level, std::string_view msg, const std::vector<Attr>& attrs, uint64_t stands);

// Log for a record of a client's request that is limited as its WARN and ERROR lines are (a
// few times a minute for one message of one client, the rest counted), whatever its level.
void LogLimited(Level level, std::string_view msg, std::initializer_list<Attr> attrs);

// Logs the record whole and every time: never cut, never left out, and also kept where no cap
// of the log trims it (errors-kept.log). Only for what exists nowhere else, such as a signed
// invoice that could not be stored.
void LogWhole(Level level, std::string_view msg, std::initializer_list<Attr> attrs);

// The values of attribute key (the line's last of that name) in the lines of message msg in
// a log file (such as errors-kept.log), oldest first; only values written unquoted (such as
// Base64) are given. A file that cannot be read gives none; only a regular file is read, and a
// line longer than kKeptLineBytes is passed over.
inline constexpr size_t kKeptLineBytes = size_t{256} << 20;
std::vector<std::string> ValuesIn(const std::string& path, std::string_view msg, std::string_view key);

inline void Trace(std::string_view msg, std::initializer_list<Attr> a = {}) { Log(Level::Trace, msg, a); }
inline void Debug(std::string_view msg, std::initializer_list<Attr> a = {}) { Log(Level::Debug, msg, a); }
inline void Info(std::string_view msg, std::initializer_list<Attr> a = {}) { Log(Level::Info, msg, a); }
inline void Warn(std::string_view msg, std::initializer_list<Attr> a = {}) { Log(Level::Warn, msg, a); }
inline void Error(std::string_view msg, std::initializer_list<Attr> a = {}) { Log(Level::Error, msg, a); }

}  // namespace kvirn::logging
