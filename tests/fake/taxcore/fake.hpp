// A fake TaxCore for tests: HTTPS on loopback with its own certificates, client certificates
// requested, the token and SDC routes with scripted answers and faults per route, command
// queues per card and channel, and a journal of every request with its TLS version and the
// client certificate's UID. Every audit package is opened with TaxCore's key and checked;
// its answer comes from a queue per card, and a proof-of-audit request is checked against the
// card's signed Start Audit answer and can be answered with End Audit on any channel. Used in process by GoogleTest fixtures and by the taxcore_fake
// binary behind a loopback control port.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

namespace kvirn::fake {

// The routes: "token", "commands" (GET), "status" (PUT), "result" (PUT commands/{id}),
// "audit-proof", "audit".
struct Fault {
    int status = 0;         // 0: the normal answer
    std::string body;       // with a status: the answer's body
    std::string location;   // with a 3xx: the Location header
    int delayMs = 0;        // before answering
    bool reset = false;     // close the connection without an answer (TCP reset)
    int count = -1;         // how many requests it applies to; -1: all
};

// How the token route answers when no fault is set.
struct TokenScript {
    int lifetimeS = 3600;
    // "rfc3339" 2025-03-01T10:15:30Z, "fraction" 2025-03-01T10:15:30.1234567 (no zone),
    // "blank-offset" 2025-03-01 11:15:30+01:00, "minus" 2025-03-01T05:15:30-05:00,
    // "minutes" 2025-03-01T10:15 (no seconds, no zone), or "raw:<text>" taken as it is.
    std::string form = "rfc3339";
    bool empty = false;  // "token": ""
};

// TLS of the listener: "lenient" (TLS 1.2 and 1.3, a client certificate requested but not
// required), "tls13-only", "untrusted" (a self-signed server certificate), "wrong-san" (a
// certificate of the right root for another name), "renegotiate" and "renegotiate-twice"
// (the token route renegotiates once or twice before it answers).
struct Request {
    std::string method;
    std::string target;  // as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string tlsVersion;  // "TLSv1.2"
    std::string clientUID;   // the client certificate's SERIALNUMBER when it was verified
    int renegotiations = 0;  // completed before the answer

    // The first header of that name (any case); empty when absent.
    std::string Header(std::string_view name) const;
    bool HasHeader(std::string_view name) const;
};

// One audit package as the fake opened it.
struct Package {
    std::string uid;    // the card of the token it came with
    std::string card;   // the card that signed it ("signedBy"), else uid
    std::string plain;  // the decrypted payload; empty when it did not open
    std::vector<std::string> problems;  // the checks it failed; empty when it passed them all
    std::string answer;                 // the answer given (an AuditAnswer)
};

// Opens {"key","iv","payload"} with TaxCore's private key (RSA PKCS#1 v1.5 key and IV, then
// AES-256-CBC with strict padding) and checks the payload: compact JSON {"request","result"}
// with their members in the device's order, no null member but "verificationQRCode":null,
// "sdcDateTime" in UTC.
Package OpenPackage(EVP_PKEY* taxcoreKey, std::string_view body);

// How the audit route answers, per package: "4", "1", "3" ({"status":n}), "null"
// ({"status":null}), "{}", "empty" (an empty 200 body), "500", "401", or "timeout" (the
// answer held past the client's time-out).
struct AuditAnswers {
    std::vector<std::string> queue;  // taken in turn
    std::string fallback = "4";      // once the queue is empty
};

// A proof-of-audit request as the fake found it.
struct ProofRequest {
    std::string uid;
    std::string payload;  // the card's Start Audit answer (Base64, as sent)
    int64_t sum = 0, limit = 0;
    std::vector<std::string> problems;  // checks against the signed Start Audit answer
    std::string command;                // End Audit (type 5) with the proof; empty without a proof key
};

// What the fake does with a proof-of-audit request: "never" answers it, "request" queues the
// End Audit command at once on the channel ("init", "status" or "audit").
struct ProofScript {
    std::string when = "never";
    std::string channel = "audit";
};

struct CommandResult {
    std::string commandId;
    std::string body;
};

class TaxCore {
public:
    struct Options {
        std::string cert;      // server certificate (PEM) with its key
        std::string key;
        std::string clientCA;  // the device CA that issues card certificates
        std::string rootCert;  // the root that issued cert, and its key (for "wrong-san")
        std::string rootKey;
        std::string host = "127.0.0.1";
        uint16_t port = 0;  // 0: any free port
        std::string taxcoreKey;  // TaxCore's private key (PEM); without it packages stay closed
        std::string proofKey;    // the 32-byte key of the proofs of audit; without it none is made
        int holdMs = 12000;      // how long a "timeout" answer is held (past the client's 10 s)
    };

    // Starts listening; nullptr with why set when it cannot.
    static std::unique_ptr<TaxCore> Start(const Options& o, std::string* why);
    ~TaxCore();
    TaxCore(const TaxCore&) = delete;
    TaxCore& operator=(const TaxCore&) = delete;

    uint16_t Port() const { return port_; }
    // https://127.0.0.1:<port>/
    std::string BaseURI() const;
    // Stops accepting, closes the connections and joins every thread; safe twice.
    void Stop();

    void SetFault(const std::string& route, Fault f);
    void SetToken(TokenScript t);
    bool SetTLS(const std::string& mode);
    // Queues commands (a JSON array's elements, as text) for the card uid on a channel:
    // "init" (GET commands), "status" (PUT status), "audit" (the audit answer).
    void QueueCommands(const std::string& uid, const std::string& channel, const std::vector<std::string>& commands);
    // The answers for packages signed by the card uid; "" for every card without its own.
    void SetAuditAnswers(const std::string& uid, AuditAnswers a);
    void SetProof(ProofScript p);
    // Forgets scripts, queues, tokens and the journal.
    void Reset();

    std::vector<Request> Journal() const;
    std::vector<CommandResult> Results() const;
    // The requests that reached a route, in order.
    std::vector<Request> Requests(const std::string& route) const;
    int TokensIssued() const;
    std::vector<Package> Packages() const;
    std::vector<ProofRequest> Proofs() const;

    // The route of a request target ("" for none); raw paths starting "//" included.
    static std::string RouteOf(const std::string& method, const std::string& target);

private:
    TaxCore() = default;
    void acceptLoop();
    void serve(int fd);
    struct Answer {
        int status = 200;
        std::string body;
        std::string location;
        bool reset = false;
        int renegotiate = 0;
    };
    Answer answer(Request& r, bool verified, const std::string& uid, EVP_PKEY* peerKey);
    Answer audit(const Request& r, const std::string& uid);
    void proof(const Request& r, const std::string& uid, EVP_PKEY* peerKey);
    bool wait(int ms);  // false when stopping

    Options o_;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::thread> conns_;
    std::vector<int> fds_;
    std::map<std::string, SSL_CTX*> ctx_;  // by TLS mode
    std::string mode_ = "lenient";
    std::map<std::string, Fault> faults_;
    TokenScript token_;
    std::map<std::string, std::pair<int64_t, std::string>> tokens_;  // token -> expiry (unix s), uid
    int issued_ = 0;
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> queues_;
    std::vector<Request> journal_;
    std::vector<CommandResult> results_;
    EVP_PKEY* taxcoreKey_ = nullptr;
    std::vector<uint8_t> proofKey_;
    std::map<std::string, AuditAnswers> answers_;  // by card; "" for the rest
    ProofScript proof_;
    std::vector<Package> packages_;
    std::vector<ProofRequest> proofs_;
    std::map<std::string, EVP_PKEY*> cardKeys_;  // by UID: the key of the certificate seen with its token
};

}  // namespace kvirn::fake
