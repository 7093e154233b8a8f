// The guard against peers that are not the local computer: inside the rig's network
// namespace a second address on its loopback interface plays another computer, and a
// dual-stack listener shows IPv4 peers as IPv4-mapped IPv6 addresses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "logging/capture.hpp"
#include "rig/isolated.hpp"
#include "notify/notify.hpp"
#include "ui/web/testing/fakes.hpp"

namespace kvirn::ui::web {
namespace {

using testing::Panel;

constexpr const char* kOther = "192.0.2.10";  // a documentation address, on lo inside the rig only

struct Answer {
    int code = 0;
    std::string body;
};

// One GET from the source address to the destination address, read to the end.
Answer From(const char* source, const char* dest, uint16_t port, bool v6 = false) {
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    bool ok = true;
    if (v6) {
        sockaddr_in6 d{};
        d.sin6_family = AF_INET6;
        d.sin6_port = htons(port);
        ::inet_pton(AF_INET6, dest, &d.sin6_addr);
        ok = ::connect(fd, reinterpret_cast<sockaddr*>(&d), sizeof d) == 0;
    } else {
        sockaddr_in s{}, d{};
        s.sin_family = d.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &s.sin_addr);
        ::inet_pton(AF_INET, dest, &d.sin_addr);
        d.sin_port = htons(port);
        ok = ::bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s) == 0 &&
             ::connect(fd, reinterpret_cast<sockaddr*>(&d), sizeof d) == 0;
    }
    std::string req = "GET /ui/api/state HTTP/1.1\r\nHost: 192.168.1.20:8787\r\nConnection: close\r\n\r\n";
    ok = ok && ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
    std::string in;
    while (ok) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) break;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    Answer a;
    if (in.size() >= 12) a.code = std::atoi(in.substr(9, 3).c_str());
    if (auto end = in.find("\r\n\r\n"); end != std::string::npos) a.body = in.substr(end + 4);
    return a;
}

class RemotePeer : public ::testing::Test {
protected:
    void SetUp() override {
        RIG_REQUIRE_ISOLATED_NETWORK();
        added_ = std::system((std::string("ip addr add ") + kOther + "/32 dev lo 2>/dev/null").c_str()) == 0;
        RIG_REQUIRE_PEER(added_, "a second address on lo (ip addr add)");
    }
    void TearDown() override {
        if (added_) (void)std::system((std::string("ip addr del ") + kOther + "/32 dev lo").c_str());
    }
    static Panel::Options Listening(std::vector<std::string> overrides) {
        Panel::Options o;
        o.listen = "0.0.0.0";
        o.overrides = std::move(overrides);
        return o;
    }

    bool added_ = false;
};

TEST_F(RemotePeer, AllowedOnlyWhenTheSettingNamesIt) {
    const std::string refused = notify::Text("ui.remote-refused", {kOther}) + "\n";
    ASSERT_NE(refused.find("sa adrese 192.0.2.10."), std::string::npos);
    struct Case {
        std::string setting;
        int code;
    } cases[] = {
        {"", 403},
        {"192.0.2.11", 403},
        {"192.0.2.10", 200},
        {"198.51.100.0/24, 192.0.2.0/24", 200},
        {"2001:db8::/32", 403},
        {"not-an-address", 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        Panel p(Listening({}));
        // A run-time change, so that a value the settings check would refuse reaches the guard too.
        p.settings->Apply([&c](config::Config& cfg) { cfg.Server.UIRemoteAddresses = c.setting; });
        logging::Capture logs;
        Answer a = From(kOther, kOther, p.Port());
        EXPECT_EQ(a.code, c.code) << a.body;
        if (c.code == 403) {
            EXPECT_EQ(a.body, refused);
            EXPECT_EQ(logs.Count({"Web UI request from another computer refused", "addr=192.0.2.10",
                                  "path=/ui/api/state"}),
                      1u);
        }
        // The local computer passes whatever the setting says.
        EXPECT_EQ(From("127.0.0.2", "127.0.0.1", p.Port()).code, 200);
    }
}

TEST_F(RemotePeer, MappedIPv4PeersOfADualStackListener) {
    Panel::Options o;
    o.listen = "::";
    Panel p(o);
    EXPECT_EQ(From("", "::ffff:127.0.0.1", p.Port(), true).code, 200);
    EXPECT_EQ(From(kOther, kOther, p.Port()).code, 403);
    EXPECT_EQ(From("", "::1", p.Port(), true).code, 200);
}

}  // namespace
}  // namespace kvirn::ui::web
