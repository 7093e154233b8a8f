// The POS service on its own loopback server in front of an E-SDC API: either the real API
// with small fakes behind it (served in process by the API fixture) or a scripted one that
// answers as the test says and records what it was asked.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <chrono>
#include <memory>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agent/pos/service.hpp"
#include "agent/pos/testing/fake_printer.hpp"
#include "esdc/api/testing/fixture.hpp"
#include "esdc/journal/renderer.hpp"
#include "esdc/store/store.hpp"
#include "lib/http/server.hpp"
#include "lib/http/testing/client.hpp"

namespace kvirn::agent::testing {

// A folder removed with everything in it at the end.
struct TempDir {
    std::string path;
    TempDir() {
        std::string t = (std::filesystem::temp_directory_path() / "pos-XXXXXX").string();
        if (char* d = ::mkdtemp(t.data())) path = d;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// One call the scripted E-SDC API received.
struct Seen {
    std::string method, target, body;
    http::Header header;
};

// Answers every request with the handler's answer and records it.
class ScriptedSDC {
public:
    using Answer = std::function<void(http::ResponseWriter&, http::Request&)>;

    ScriptedSDC() {
        http::ServerOptions o;
        o.Host = "127.0.0.1";
        auto s = http::Server::Listen(o, [this](http::ResponseWriter& w, http::Request& r) {
            Seen s{r.Method, r.Url.RequestURI(), http::ReadAtMost(r.GetBody(), 64 << 20).value_or(""), r.Header};
            Answer a;
            {
                std::lock_guard l(mu_);
                seen_.push_back(std::move(s));
                a = answer_;
            }
            if (a) a(w, r);
            else w.WriteHeader(200);
        });
        if (s) {
            server_ = std::move(*s);
            server_->Start();
        }
    }
    ~ScriptedSDC() {
        if (server_) server_->Stop(std::chrono::seconds(1));
    }
    uint16_t Port() const { return server_ ? server_->Port() : 0; }
    void Set(Answer a) {
        std::lock_guard l(mu_);
        answer_ = std::move(a);
    }
    std::vector<Seen> Calls() {
        std::lock_guard l(mu_);
        return seen_;
    }

private:
    std::mutex mu_;
    std::vector<Seen> seen_;
    Answer answer_;
    std::unique_ptr<http::Server> server_;
};

class POSFixture : public esdc::api::testing::APIFixture {
protected:
    // Starts the E-SDC API, then the POS service with these settings; sdcURL empty: the API
    // fixture is reached through server.port.
    void StartPOS(std::vector<std::string> overrides = {}, std::string sdcURL = "",
                  SavedLimits limits = {}) {
        serverOptions.Forwards = forwards;
        Start({}, exchange);
        if (sdcURL.empty()) overrides.push_back("server.port=" + std::to_string(port));
        else overrides.push_back("pos.sdc-url=" + sdcURL);
        overrides.push_back("sdc.data-directory=" + dir.path);
        auto s = config::Defaults(std::move(overrides));
        ASSERT_TRUE(s) << s.error().Text();
        settings = *s;
        store = std::make_shared<esdc::store::Store>(dir.path);
        auto made = Service::New({.Settings = settings,
                                  .Store = store,
                                  .Reports = reports,
                                  .Messages = esdc::journal::NewMessages(""),
                                  .Renderer = esdc::journal::NewRenderer(),
                                  .API = std::shared_ptr<esdc::api::Server>(api.get(), [](esdc::api::Server*) {}),
                                  .Printer = noPrinter ? nullptr : printer,
                                  .Forwards = forwards,
                                  .Now = [this] { return now; },
                                  .Limits = limits,
                                  .Timeout = std::chrono::seconds(20)});
        ASSERT_TRUE(made) << made.error().Text();
        pos = std::move(*made);
        ASSERT_TRUE(pos->Register(posMux));
        http::ServerOptions o = posOptions;
        o.Host = "127.0.0.1";
        auto srv = http::Server::Listen(o, posMux.AsHandler());
        ASSERT_TRUE(srv) << srv.error().Text();
        posServer = std::move(*srv);
        posServer->Start();
    }
    void TearDown() override {
        if (posServer) posServer->Stop(std::chrono::seconds(1));
        posServer.reset();
        APIFixture::TearDown();
    }
    http::testing::Response POS(std::string_view method, std::string_view target, std::string_view headers = "",
                                std::string_view body = "") {
        return http::testing::Do(posServer->Port(), method, target, headers, body);
    }

    TempDir dir;
    std::shared_ptr<FakePrinter> printer = std::make_shared<FakePrinter>();
    bool noPrinter = false;
    // The tickets of the API's server, which the POS service's forwards reach as its own.
    std::shared_ptr<http::Forwards> forwards = std::make_shared<http::Forwards>();
    std::shared_ptr<logging::Writer> exchange;  // the API's exchange log, when set
    std::shared_ptr<config::Settings> settings;
    std::shared_ptr<esdc::store::Store> store;
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
    std::unique_ptr<Service> pos;
    http::ServerOptions posOptions;  // of the POS service's server
    http::Mux posMux;
    std::unique_ptr<http::Server> posServer;
};

}  // namespace kvirn::agent::testing
