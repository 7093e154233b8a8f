// taxcore_fake: the fake TaxCore as a program for whole-program tests and the demo, scripted
// over a plain HTTP control port on loopback.
//
//   taxcore_fake --listen 127.0.0.1:PORT --cert server.pem --key server.key --client-ca devca.pem
//                [--root-cert root.pem --root-key root.key] [--taxcore-key taxcore.key]
//                [--proof-key proof.key] --control 127.0.0.1:PORT [--ready FILE]
//
// The ready file gets "<tls port> <control port>". Control (JSON bodies): POST /control/commands
// {uid, channel, commands: [...]}, /control/token {lifetime_s, form, empty}, /control/fault
// {route, status, body, location, delay_ms, reset, count}, /control/tls {mode},
// /control/audit-status {uid, queue: ["4", "1", "3", "null", "{}", "empty", "500", "401",
// "timeout"], default}, /control/proof {when: never|request, channel: init|status|audit},
// /control/reset; GET /control/journal, /control/results, /control/packages and
// /control/proofs (one JSON object a line).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include "fake/taxcore/fake.hpp"
#include "lib/json/json.hpp"

namespace {

// Set by the SIGTERM and SIGINT handlers and read by the loop in main; a volatile sig_atomic_t is
// a type a handler may write.
volatile std::sig_atomic_t gStop = 0;

std::pair<std::string, uint16_t> HostPort(const std::string& s) {
    size_t c = s.rfind(':');
    if (c == std::string::npos) return {s, 0};
    return {s.substr(0, c), static_cast<uint16_t>(std::stoi(s.substr(c + 1)))};
}

std::string Quote(const std::string& s) { return kvirn::json::Marshal(s); }

// Returns the number as text for the caller's std::stoi. A missing key or a value of another type
// gives the default, so "count":"2" (a string) with default -1 yields "-1".
std::string Int(const kvirn::json::Value& v, std::string_view key, int def) {
    auto m = v.Find(key);
    return m.Found() && m.IsNumber() ? std::string(m.Raw()) : std::to_string(def);
}

// One control request: the answer's status and body.
std::pair<int, std::string> Control(kvirn::fake::TaxCore& f, const std::string& method, const std::string& path,
                                    const std::string& body) {
    if (method == "GET" && path == "/control/journal") {
        std::string out;
        for (const auto& r : f.Journal()) {
            // The object stays open through the loop; its closing brace comes with the "body" text
            // below. Headers keep their received order, and a repeated name gives a repeated key.
            std::string h = "{";
            for (size_t i = 0; i < r.headers.size(); i++)
                h += (i ? "," : "") + Quote(r.headers[i].first) + ":" + Quote(r.headers[i].second);
            out += "{\"method\":" + Quote(r.method) + ",\"target\":" + Quote(r.target) + ",\"headers\":" + h +
                   "},\"body\":" + Quote(r.body) + ",\"tls\":" + Quote(r.tlsVersion) + ",\"uid\":" +
                   Quote(r.clientUID) + ",\"renegotiations\":" + std::to_string(r.renegotiations) + "}\n";
        }
        return {200, out};
    }
    if (method == "GET" && path == "/control/results") {
        std::string out;
        for (const auto& r : f.Results())
            out += "{\"commandId\":" + Quote(r.commandId) + ",\"body\":" + Quote(r.body) + "}\n";
        return {200, out};
    }
    // An empty vector gives "[]", so a package or proof that passed its checks still has a
    // "problems" array.
    auto list = [](const std::vector<std::string>& v) {
        std::string out = "[";
        for (size_t i = 0; i < v.size(); i++) out += (i ? "," : "") + Quote(v[i]);
        return out + "]";
    };
    if (method == "GET" && path == "/control/packages") {
        std::string out;
        for (const auto& p : f.Packages())
            out += "{\"uid\":" + Quote(p.uid) + ",\"card\":" + Quote(p.card) + ",\"plain\":" + Quote(p.plain) +
                   ",\"problems\":" + list(p.problems) + ",\"answer\":" + Quote(p.answer) + "}\n";
        return {200, out};
    }
    if (method == "GET" && path == "/control/proofs") {
        std::string out;
        for (const auto& p : f.Proofs())
            out += "{\"uid\":" + Quote(p.uid) + ",\"sum\":" + std::to_string(p.sum) + ",\"limit\":" +
                   std::to_string(p.limit) + ",\"problems\":" + list(p.problems) + ",\"command\":" +
                   Quote(p.command) + "}\n";
        return {200, out};
    }
    // The GET routes have returned by now, so a GET that reaches this point has an unknown path.
    if (method != "POST") return {404, ""};
    // Handled before the body is parsed, so a reset works whatever the body holds.
    if (path == "/control/reset") {
        f.Reset();
        return {204, ""};
    }
    // An empty body counts as {}, so the routes below then fall back to their defaults.
    auto doc = kvirn::json::Parse(body.empty() ? "{}" : body);
    if (!doc) return {400, doc.error().Text()};
    auto v = doc->Root();
    // Absent, non-string and empty all come back as "", which is why callers with a default test
    // empty().
    auto text = [&](std::string_view k) {
        auto m = v.Find(k);
        return m.Found() && m.IsString() ? std::string(m.Text()) : std::string();
    };
    // True only for a JSON true; 1 or "true" counts as false.
    auto flag = [&](std::string_view k) {
        auto m = v.Find(k);
        return m.Found() && m.IsBool() && m.AsBool();
    };
    if (path == "/control/commands") {
        std::vector<std::string> cmds;
        // Raw text is kept because the queue takes commands as JSON text; without an array the
        // list is empty.
        if (auto m = v.Find("commands"); m.Found() && m.IsArray())
            for (auto c : m) cmds.emplace_back(c.Raw());
        f.QueueCommands(text("uid"), text("channel").empty() ? "init" : text("channel"), cmds);
        return {204, ""};
    }
    if (path == "/control/token") {
        // Builds a whole new script, so an omitted field returns to its default instead of keeping
        // the earlier setting.
        f.SetToken({.lifetimeS = std::stoi(Int(v, "lifetime_s", 3600)),
                    .form = text("form").empty() ? "rfc3339" : text("form"),
                    .empty = flag("empty")});
        return {204, ""};
    }
    if (path == "/control/fault") {
        // Status 0 keeps the normal answer, so a fault with just delay_ms slows the route down.
        // Status 500 with count 1 fails one request; without a count it applies to all.
        f.SetFault(text("route"), {.status = std::stoi(Int(v, "status", 0)),
                                   .body = text("body"),
                                   .location = text("location"),
                                   .delayMs = std::stoi(Int(v, "delay_ms", 0)),
                                   .reset = flag("reset"),
                                   .count = std::stoi(Int(v, "count", -1))});
        return {204, ""};
    }
    if (path == "/control/audit-status") {
        kvirn::fake::AuditAnswers answers;
        // Strings are taken decoded and other values as raw JSON, so "4" and 4 both queue 4, and a
        // bare null queues "null".
        if (auto m = v.Find("queue"); m.Found() && m.IsArray())
            for (auto e : m) answers.queue.emplace_back(e.IsString() ? std::string(e.Text()) : std::string(e.Raw()));
        if (auto m = v.Find("default"); m.Found()) answers.fallback = m.IsString() ? std::string(m.Text()) : std::string(m.Raw());
        // Without a uid the answers go under "", which serves the cards that have none of their
        // own.
        f.SetAuditAnswers(text("uid"), answers);
        return {204, ""};
    }
    if (path == "/control/proof") {
        f.SetProof({.when = text("when").empty() ? "never" : text("when"),
                    .channel = text("channel").empty() ? "audit" : text("channel")});
        return {204, ""};
    }
    if (path == "/control/tls") return f.SetTLS(text("mode")) ? std::pair{204, std::string()} : std::pair{400, std::string("unknown mode")};
    return {404, ""};
}

// Reads one request, passes it to Control and writes one answer; the caller closes fd. It runs on
// main's thread, so control requests take effect one after another.
void ServeControl(int fd, kvirn::fake::TaxCore& f) {
    std::string buf;
    char tmp[8192];
    size_t end;
    // A read may bring part of the head or run on into the body, hence the search after each one.
    // The size is tested before appending, so the buffer can pass 65536 by up to one read.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = read(fd, tmp, sizeof tmp);
        if (n <= 0 || buf.size() > 65536) return;
        buf.append(tmp, static_cast<size_t>(n));
    }
    std::string head = buf.substr(0, end);
    std::string body = buf.substr(end + 4);
    size_t len = 0;
    // std::stoul skips the space after the colon and stops at the line end. With neither spelling
    // present the length stays 0 and no more is read.
    for (std::string h : {"Content-Length:", "content-length:"})
        if (size_t p = head.find(h); p != std::string::npos) len = std::stoul(head.substr(p + h.size()));
    while (body.size() < len) {
        ssize_t n = read(fd, tmp, sizeof tmp);
        if (n <= 0) return;
        body.append(tmp, static_cast<size_t>(n));
    }
    std::string line = head.substr(0, head.find("\r\n"));
    // The first and last spaces bound the target: in "POST /control/reset HTTP/1.1" they are at 4
    // and 19, which leaves 14 characters. A line with fewer than two spaces gets no answer.
    size_t a = line.find(' '), b = line.rfind(' ');
    if (a == std::string::npos || b == a) return;
    auto [status, out] = Control(f, line.substr(0, a), line.substr(a + 1, b - a - 1), body);
    std::string resp = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\nContent-Length: " +
                       std::to_string(out.size()) + "\r\n\r\n" + out;
    (void)!write(fd, resp.data(), resp.size());
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> a;
    // Arguments are taken as flag and value pairs; a repeated flag keeps its last value, and a
    // trailing one without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) a[argv[i]] = argv[i + 1];
    auto [host, port] = HostPort(a.count("--listen") ? a["--listen"] : "127.0.0.1:0");
    std::string why;
    // Options not given are passed as empty strings, because operator[] inserts one for a missing
    // key.
    auto f = kvirn::fake::TaxCore::Start({.cert = a["--cert"], .key = a["--key"], .clientCA = a["--client-ca"],
                                          .rootCert = a["--root-cert"], .rootKey = a["--root-key"], .host = host,
                                          .port = port, .taxcoreKey = a["--taxcore-key"], .proofKey = a["--proof-key"]},
                                         &why);
    if (!f) {
        std::cerr << "taxcore_fake: " << why << "\n";
        return 1;
    }
    auto [chost, cport] = HostPort(a.count("--control") ? a["--control"] : "127.0.0.1:0");
    int cfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(cfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(cport);
    if (inet_pton(AF_INET, chost.c_str(), &sa.sin_addr) != 1 || (ntohl(sa.sin_addr.s_addr) >> 24) != 127 ||
        bind(cfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(cfd, 16) != 0) {
        std::cerr << "taxcore_fake: cannot listen on the control address (loopback only)\n";
        return 1;
    }
    socklen_t len = sizeof sa;
    // Reads back the bound address, since with port 0 the kernel chose the port and the ready file
    // must name it.
    getsockname(cfd, reinterpret_cast<sockaddr*>(&sa), &len);
    if (a.count("--ready")) {
        // Written aside and then renamed, so a waiting test never sees a half-written file. The
        // temporary stream closes at the end of its statement, before the rename, and both ports
        // are listening by then.
        std::string tmp = a["--ready"] + ".tmp";
        std::ofstream(tmp) << f->Port() << " " << ntohs(sa.sin_port) << "\n";
        std::rename(tmp.c_str(), a["--ready"].c_str());
    }
    std::signal(SIGTERM, [](int) { gStop = 1; });
    std::signal(SIGINT, [](int) { gStop = 1; });
    while (!gStop) {
        pollfd p{cfd, POLLIN, 0};
        // The 200 ms limit bounds how long a stop can go unnoticed; a time-out or an interrupted
        // poll goes back to test gStop.
        if (poll(&p, 1, 200) <= 0) continue;
        int c = accept4(cfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ServeControl(c, *f);
        close(c);
    }
    close(cfd);
    f->Stop();
    return 0;
}
