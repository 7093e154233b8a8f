/*
 * Stores each write as one entry under a mutex, and searches a copy of those entries by substring.
 */
#include "logging/capture.hpp"

namespace kvirn::logging {

Result<size_t> MemoryWriter::Write(std::string_view bytes) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(bytes);
    return bytes.size();
}

std::vector<std::string> MemoryWriter::Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
}

Capture::Capture(Level level) : w_(std::make_shared<MemoryWriter>()) {
    prev_ = SetDefault(NewHandler(w_, level));
}

// Nested captures must end in reverse order, since each puts back the default it replaced.
Capture::~Capture() { SetDefault(prev_); }

std::vector<std::string> Capture::Find(std::initializer_list<std::string_view> parts) const {
    std::vector<std::string> out;
    for (auto& line : Lines()) {
        bool all = true;
        // With no parts, all stays true and every line is returned.
        for (auto p : parts) all = all && line.find(p) != std::string::npos;
        if (all) out.push_back(line);
    }
    return out;
}

}  // namespace kvirn::logging
