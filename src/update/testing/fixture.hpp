// A loopback update server and a service on a temporary installation, for the updater's tests.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "events/bus.hpp"
#include "lib/codec/codec.hpp"
#include "lib/fsx/fsx.hpp"
#include "lib/http/server.hpp"
#include "update/service.hpp"
#include "update/testing/signer.hpp"

namespace kvirn::update::testing {

inline std::string SHA256Hex(std::string_view data) {
    unsigned char sum[32];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), sum, &len, EVP_sha256(), nullptr);
    return codec::HexLower({sum, len});
}

// One gzip member of data.
inline std::string Gzip(std::string_view data) {
    z_stream z{};
    // 31 is the largest window, 15 bits, plus 16, which makes zlib write a gzip header and trailer
    // instead of its own.
    deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the worst-case size, so the single deflate call with Z_FINISH can
    // complete. The string is then cut to the bytes really written.
    std::string out(deflateBound(&z, data.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// What the loopback server answers.
struct Answer {
    int code = 200;
    std::string body;
    std::string location;  // a redirect
};

// Serves whatever Set stored for a path and 404 for the rest, and records each request. Requests
// are handled while the test goes on, so the mutex guards the answers and the records.
class UpdateServer {
public:
    UpdateServer() {
        server_ = MUST(http::Server::Listen(http::ServerOptions{.Host = "127.0.0.1"},
                                            [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); }));
        server_->Start();
    }
    // Stopped in the destructor's body because the maps and the mutex are declared after server_
    // and are therefore destroyed before it, while the handler uses them.
    ~UpdateServer() { server_->Stop(std::chrono::milliseconds(0)); }

    std::string URL(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(server_->Port()) + std::string(path); }
    void Set(const std::string& path, Answer a) {
        std::lock_guard l(mu_);
        answers_[path] = std::move(a);
    }
    int Hits(const std::string& path) {
        std::lock_guard l(mu_);
        // A path that was never requested is added with 0, so a test may ask for it without a
        // check.
        return hits_[path];
    }
    std::vector<std::pair<std::string, std::string>> Requests() {  // (user agent, body)
        std::lock_guard l(mu_);
        return requests_;
    }

private:
    void serve(http::ResponseWriter& w, http::Request& r) {
        // The body is read before the lock is taken, so a slow client doesn't hold up Set or Hits.
        std::string body = MUST(http::ReadAtMost(r.GetBody(), 1 << 20));
        Answer a;
        {
            std::lock_guard l(mu_);
            hits_[r.Url.Path]++;
            requests_.emplace_back(r.Header.Get("User-Agent"), body);
            auto it = answers_.find(r.Url.Path);
            if (it == answers_.end()) a = Answer{404, "not found\n"};
            else a = it->second;
        }
        if (!a.location.empty()) w.Header().Set("Location", a.location);
        w.WriteHeader(a.code);
        (void)w.Write(a.body);
    }

    std::unique_ptr<http::Server> server_;
    std::mutex mu_;
    std::map<std::string, Answer> answers_;
    std::map<std::string, int> hits_;
    std::vector<std::pair<std::string, std::string>> requests_;
};

// A test adjusts the settings, the server's answers or the files, then calls Make and svc->Start.
// SetUp builds no service, so svc is null until Make.
class ServiceFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string t = (std::filesystem::temp_directory_path() / "kvirn-update-XXXXXX").string();
        ASSERT_NE(::mkdtemp(t.data()), nullptr);
        dir = t;
        progDir = fsx::Join({dir, "prog"});
        ASSERT_TRUE(fsx::MkdirAll(progDir));
        bus = events::NewBus();
        bus->Subscribe<events::Notification>([this](events::Notification n) {
            std::lock_guard l(mu);
            notes.push_back(n.Text);
        });
        settings = config::Update{"manual", "02:00-05:00", 15};
        // The clock stands at noon UTC and moves only through Advance, so time conditions don't
        // depend on when the tests run.
        clock = Time(std::chrono::sys_days(std::chrono::December / 15 / 2026)) + std::chrono::hours(12);
    }
    void TearDown() override {
        // The service goes first, while the directory it writes to and the members its callbacks
        // use still exist.
        svc.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Returns a fresh set that a test may change before Make, as for a shorter ReadyLimit. The
    // callbacks capture the fixture, so the service must not outlive it.
    Service::Deps deps() {
        Service::Deps d;
        d.Key = signer.Public();
        d.Server = server.URL("/check");
        d.Dir = dir;
        d.Env = "demo";
        d.Build = 57;
        d.Version = "1.0";
        d.Platform = Platform{std::string(kPlatformName), Method::InPlace, progDir, {}};
        d.DownloadPage = "https://maker.example/download";
        // Settings and Now take mu, which isn't recursive, so a test must not call into the
        // service while it holds mu.
        d.Settings = [this] {
            std::lock_guard l(mu);
            return settings;
        };
        d.Now = [this] {
            std::lock_guard l(mu);
            return clock;
        };
        // Both clocks are the same, so Advance moves the fiscal time and the bookkeeping together.
        // The readiness wait runs on the steady clock and isn't affected.
        d.SystemNow = d.Now;
        d.Bus = bus;
        // Only counts, so a test can see that a restart was requested while its own process goes
        // on.
        d.Restart = [this] { restarts++; };
        return d;
    }
    void Make(Service::Deps d) { svc = MUST(Service::New(std::move(d))); }
    void Make() { Make(deps()); }

    void Advance(std::chrono::seconds s) {
        std::lock_guard l(mu);
        clock += s;
    }
    void SetMode(std::string mode, std::string window = "02:00-05:00") {
        std::lock_guard l(mu);
        settings.Mode = std::move(mode);
        settings.Window = std::move(window);
    }
    std::vector<std::string> Notes() {
        std::lock_guard l(mu);
        return notes;
    }
    // Compares whole texts: notes "a", "b", "a" give 2 for "a".
    int Count(const std::string& key) {
        int n = 0;
        for (const auto& k : Notes()) n += k == key;
        return n;
    }

    // A release of build with the given files (name -> bytes as served) for this platform.
    std::string Release(int64_t build, const std::vector<std::pair<std::string, std::string>>& files,
                        std::string env = "demo") {
        // The JSON is put together by hand without escaping, so names must not contain quotes or
        // backslashes. A file "app" with the bytes "abc" becomes an entry with size 3 and the hash
        // of those bytes.
        std::string list;
        for (const auto& [name, bytes] : files) {
            if (!list.empty()) list += ",";
            list += R"({"name":")" + name + R"(","size":)" + std::to_string(bytes.size()) + R"(,"sha256":")" +
                    SHA256Hex(bytes) + R"("})";
        }
        return signer.Token(R"({"typ":"release","env":")" + env + R"(","build":)" + std::to_string(build) +
                            R"(,"version":"1.1","published":"2026-12-01T10:00:00+01:00","files":{")" +
                            std::string(kPlatformName) + R"(":[)" + list + "]}}");
    }
    // Offers build on the server, its files served under /files/<build>/.
    void Offer(int64_t build, const std::vector<std::pair<std::string, std::string>>& files) {
        // For build 58 a file "app" is served at "/files/58/app". The files are set before
        // "/check", so a check that sees the offer finds them in place.
        std::string base = "/files/" + std::to_string(build) + "/";
        for (const auto& [name, bytes] : files) server.Set(base + name, Answer{200, bytes});
        server.Set("/check", Answer{200, R"({"release":")" + Release(build, files) + R"(","files":")" +
                                             server.URL(base) + R"("})"});
    }
    // A well-formed answer without a release, unlike an unset "/check", which gives 404.
    void OfferNothing() { server.Set("/check", Answer{200, R"({"release":null,"files":""})"}); }

    // Polls for a condition up to a generous deadline.
    template <class F>
    bool WaitFor(F f) {
        // Measured on the steady clock, since the fixture's own clock would stand still without
        // Advance.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (f()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // One last try, for a condition that became true during the final sleep.
        return f();
    }

    std::string dir, progDir;
    Signer signer;
    UpdateServer server;
    std::shared_ptr<events::Bus> bus;
    std::mutex mu;
    std::vector<std::string> notes;
    config::Update settings;
    Time clock;
    std::atomic<int> restarts{0};
    // Declared last and so destroyed first, should TearDown not have reset it.
    std::unique_ptr<Service> svc;
};

}  // namespace kvirn::update::testing
