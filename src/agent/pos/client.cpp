#include "agent/pos/client.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "lib/text/text.hpp"

namespace kvirn::agent {

namespace {

constexpr size_t kMaxIdle = 8;

size_t onBody(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

// Header lines of the last answer: a new status line starts over.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* h = static_cast<http::Header*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        *h = http::Header{};
        return size * n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string name(text::TrimSpace(line.substr(0, colon)));
        if (!name.empty()) h->Add(name, std::string(text::TrimSpace(line.substr(colon + 1))));
    }
    return size * n;
}

struct Slist {
    curl_slist* list = nullptr;
    ~Slist() { curl_slist_free_all(list); }
    bool Add(const std::string& s) {
        auto* next = curl_slist_append(list, s.c_str());
        if (!next) return false;
        list = next;
        return true;
    }
};

}  // namespace

Client::Client(std::chrono::milliseconds timeout) : timeout_(timeout) {
    static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)init;
}

Client::~Client() {
    for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* Client::take() {
    {
        std::lock_guard l(mu_);
        if (!idle_.empty()) {
            void* h = idle_.back();
            idle_.pop_back();
            return h;
        }
    }
    return curl_easy_init();
}

void Client::give(void* handle) {
    std::lock_guard l(mu_);
    if (idle_.size() < kMaxIdle) {
        idle_.push_back(handle);
        return;
    }
    curl_easy_cleanup(static_cast<CURL*>(handle));
}

Result<ClientAnswer> Client::Do(const std::string& method, const std::string& url, const std::string& body,
                                const std::vector<std::pair<std::string, std::string>>& headers) {
    CURL* c = static_cast<CURL*>(take());
    if (!c) return Fail(Error::New("pos: couldn't create an HTTP request"));
    curl_easy_reset(c);
    ClientAnswer a;
    Slist list;
    bool ok = list.Add("Expect:");
    for (const auto& [name, value] : headers) ok = ok && list.Add(name + ": " + value);
    if (!ok) {
        give(c);
        return Fail(Error::New("pos: couldn't create an HTTP request"));
    }
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // The system's roots, or those the environment names instead.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(c, CURLOPT_CAINFO, file);
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(c, CURLOPT_CAPATH, dir);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, 90L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.list);
    if (method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
        if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.Body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &a.Header);
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Options point into this call's data; clear them before the handle waits for reuse.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    give(c);
    if (rc != CURLE_OK) {
        return Fail(Errorf("{} \"{}\": {}", method == "GET" ? "Get" : "Post", url, curl_easy_strerror(rc)));
    }
    a.Status = static_cast<int>(status);
    return a;
}

}  // namespace kvirn::agent
