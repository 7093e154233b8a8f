// The default backend over the PC/SC resource manager, and the reader watch it runs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "card/backend.hpp"
#include "card/pcsc/pcsc.hpp"
#include "lib/error/error.hpp"

namespace kvirn::card {

// What the reader watch needs of a resource manager context.
class WatchContext {
public:
    virtual ~WatchContext() = default;
    virtual bool IsValid() = 0;
    virtual Result<void> Release() = 0;
    virtual Result<std::vector<std::string>> ListReaders() = 0;
    virtual Result<void> GetStatusChange(std::vector<pcsc::ReaderState>& states, std::chrono::nanoseconds timeout) = 0;
};

template <class T>
class WatchContextOf : public WatchContext {
public:
    explicit WatchContextOf(std::shared_ptr<T> c) : c_(std::move(c)) {}
    bool IsValid() override { return c_->IsValid(); }
    Result<void> Release() override { return c_->Release(); }
    Result<std::vector<std::string>> ListReaders() override { return c_->ListReaders(); }
    Result<void> GetStatusChange(std::vector<pcsc::ReaderState>& states, std::chrono::nanoseconds timeout) override {
        return c_->GetStatusChange(states, timeout);
    }

private:
    std::shared_ptr<T> c_;
};

// Establishes a context of the watch's own.
using EstablishFn = std::function<Result<std::shared_ptr<WatchContext>>()>;

// The reader watch: turns the reader states into events until stop is requested.
void WatchReaders(std::stop_token stop, const EstablishFn& establish,
                  const std::function<void(const WatchEvent&)>& callback);

// The default backend over the PC/SC resource manager.
class PCSC : public Backend {
public:
    static std::unique_ptr<PCSC> NewPCSC() { return std::make_unique<PCSC>(); }

    Result<std::unique_ptr<Conn>> Connect(const std::string& reader) override;
    Result<std::vector<std::string>> ReadersWithCard() override;
    void Watch(std::stop_token stop, const std::function<void(const WatchEvent&)>& callback) override;

    // The pseudo-reader through which the resource manager reports readers arriving and leaving.
    static constexpr const char* kPnP = "\\\\?PnP?\\Notification";

private:
    Result<std::shared_ptr<pcsc::Context>> Shared();

    std::mutex mu_;
    std::shared_ptr<pcsc::Context> ctx_;
};

}  // namespace kvirn::card
