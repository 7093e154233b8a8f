#include "update/client.hpp"

#include <curl/curl.h>

#include <mutex>

#include "lib/text/text.hpp"

namespace kvirn::update {
namespace {

std::once_flag gCurlOnce;

struct Sink {
    const std::function<bool(std::string_view)>* body;
    std::string statusLine;
    bool stopped = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<Sink*>(user);
    if (s->stopped) return 0;
    if (!(*s->body)(std::string_view(data, size * n))) {
        s->stopped = true;
        return 0;
    }
    return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<Sink*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        size_t sp = line.find(' ');
        s->statusLine = sp == std::string_view::npos ? "" : std::string(text::TrimSpace(line.substr(sp + 1)));
    }
    return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* abort = static_cast<const std::function<bool()>*>(user);
    return (*abort)() ? 1 : 0;
}

std::string MethodName(std::string_view m) {
    std::string out(m);
    for (size_t i = 1; i < out.size(); ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
    return out;
}

}  // namespace

std::function<bool(std::string_view)> Collect(std::string& out, size_t limit) {
    return [&out, limit](std::string_view piece) {
        size_t room = limit - out.size();
        out.append(piece.substr(0, room));
        return piece.size() < room;
    };
}

Result<HTTPResponse> Client::Do(const HTTPRequest& r, const std::function<bool(std::string_view)>& sink) const {
    std::call_once(gCurlOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* c = curl_easy_init();
    if (!c) return Fail(Error::New("update: couldn't create an HTTP handle"));
    struct Cleanup {
        CURL* c;
        curl_slist* h = nullptr;
        ~Cleanup() {
            curl_slist_free_all(h);
            curl_easy_cleanup(c);
        }
    } cleanup{c};
    for (const auto& [k, v] : r.Headers) cleanup.h = curl_slist_append(cleanup.h, (k + ": " + v).c_str());
    cleanup.h = curl_slist_append(cleanup.h, "Expect:");
    if (r.Method == "POST") cleanup.h = curl_slist_append(cleanup.h, "Accept:");

    Sink s{&sink};
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_URL, r.URL.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(r.Timeout.count()));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, cleanup.h);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &s);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &s);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!o_.CAFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, o_.CAFile.c_str());
    if (r.Abort) {
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &r.Abort);
    }
    if (r.Method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.Body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.Body.data());
        if (r.Method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.Method.c_str());
    }
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && s.stopped)) {
        std::string why = errbuf[0] ? std::string(text::TrimSpace(errbuf)) : curl_easy_strerror(rc);
        return Fail(Errorf("{} {}: {}", MethodName(r.Method), text::Quote(r.URL), why));
    }
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    return HTTPResponse{static_cast<int>(code), s.statusLine};
}

}  // namespace kvirn::update
