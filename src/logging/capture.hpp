// Records kept in memory, for tests that check what a component logs.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/handler.hpp"

namespace kvirn::logging {

class MemoryWriter final : public Writer {
public:
    Result<size_t> Write(std::string_view bytes) override;
    std::vector<std::string> Lines() const;

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

// Installs a handler over a MemoryWriter as the default for its lifetime.
class Capture {
public:
    explicit Capture(Level level = Level::Trace);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<std::string> Lines() const { return w_->Lines(); }
    // The lines holding every one of the parts.
    std::vector<std::string> Find(std::initializer_list<std::string_view> parts) const;
    size_t Count(std::initializer_list<std::string_view> parts) const { return Find(parts).size(); }

private:
    std::shared_ptr<MemoryWriter> w_;
    std::shared_ptr<Handler> prev_;
};

}  // namespace kvirn::logging
