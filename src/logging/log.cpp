/*
 * Front end of the logger: the Log functions build a record and pass it to the process-wide
 * handler on the calling thread. ClientScope leaves a pointer to its address in a thread-local
 * variable, from which Emit fills in the record's client. ValuesIn goes the other way and picks
 * attribute values back out of a written log file.
 */
#include "logging/log.hpp"

#include <span>

#include "lib/fsx/fsx.hpp"
#include "lib/text/text.hpp"
#include "logging/handler.hpp"

namespace kvirn::logging {

Attr::Attr(std::string k, std::chrono::nanoseconds d) : key(std::move(k)), value(text::DurationText(d)) {}

Attr::Attr(std::string k, double v) : key(std::move(k)), value(text::FloatText(v)) {}

namespace {

thread_local const std::string* currentClient = nullptr;

void Emit(Level level, std::string_view msg, std::span<const Attr> attrs, bool whole = false, uint64_t stands = 1,
          bool limited = false) {
    try {
        auto h = Default();
        if (!h->Enabled(level)) return;
        // The record holds views of msg and attrs, so a handler has to finish with them before
        // Handle returns.
        h->Handle(Record{std::chrono::system_clock::now(), level, msg, attrs, CurrentClient(), whole, stands, limited});
    } catch (...) {
        // Logging never fails the code that logs: the record is lost.
    }
}

}  // namespace

// Scopes have to end on their own thread in the reverse order of their start, since each puts back
// the pointer it found.
ClientScope::ClientScope(std::string address) : address_(std::move(address)), outer_(currentClient) {
    currentClient = &address_;
}

ClientScope::~ClientScope() { currentClient = outer_; }

std::string_view CurrentClient() { return currentClient ? std::string_view(*currentClient) : std::string_view(); }

bool Enabled(Level level) { return Default()->Enabled(level); }

void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
    Emit(level, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
}

void LogAttrs(Level level, std::string_view msg, const std::vector<Attr>& attrs) { Emit(level, msg, attrs); }

void LogCounted(Level level, std::string_view msg, const std::vector<Attr>& attrs, uint64_t stands) {
    Emit(level, msg, attrs, false, stands);
}

void LogLimited(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
    Emit(level, msg, std::span<const Attr>(attrs.begin(), attrs.size()), false, 1, true);
}

void LogWhole(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
    Emit(level, msg, std::span<const Attr>(attrs.begin(), attrs.size()), true);
}

std::vector<std::string> ValuesIn(const std::string& path, std::string_view msg, std::string_view key) {
    std::vector<std::string> out;
    std::string wanted = " msg=";
    // Quoted by the same rule as in FormatRecord, so the text matches the bytes in the file; the
    // blank after it keeps a longer bare message from matching.
    AppendValue(wanted, msg);
    wanted += ' ';
    const std::string attr = " " + std::string(key) + "=";
    // A regular file only, never waited on, each line bounded: a FIFO or an endless file in
    // its place takes neither the start nor its memory.
    (void)fsx::ReadLines(path, kKeptLineBytes, [&](std::string_view line) {
        if (line.find(wanted) == std::string_view::npos) return;
        const size_t at = line.rfind(attr);
        if (at == std::string_view::npos) return;
        const size_t from = at + attr.size();
        if (from < line.size() && line[from] == '"') return;
        // With no blank after the value, find gives npos and substr reads to the end of the line.
        out.emplace_back(line.substr(from, line.find(' ', from) - from));
    });
    return out;
}

}  // namespace kvirn::logging
