#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "lib/httpclient/url.hpp"
#include "lib/proc/proc.hpp"
#include "lib/text/text.hpp"
#include "ui/tray/tray.hpp"

namespace kvirn::ui::tray {

Result<void> OpenBrowser(const std::string& url) {
    for (char c : url)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ')
            return Fail(Errorf("tray: open browser: invalid character in URL {}", text::Quote(url)));
    if (!httpclient::IsWebURL(url)) return Fail(Errorf("tray: open browser: not an http(s) URL: {}", text::Quote(url)));

    auto started = proc::Spawn({"xdg-open", url}, {.SearchPath = true});
    if (!started)
        return Fail(Errorf("tray: open browser: start xdg-open: {}", std::strerror(started.error().As<Errno>()->code)));
    pid_t pid = *started;
    // An opener that fails at once is reported; one still running after a short wait (a
    // browser it started in the foreground) counts as opened and is reaped in the background.
    int st = 0;
    for (int i = 0; i < 100; ++i) {
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return {};
            return Fail(Errorf("tray: open browser: xdg-open {} failed (status {})", text::Quote(url),
                               WIFEXITED(st) ? WEXITSTATUS(st) : -1));
        }
        if (r < 0 && errno != EINTR) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

}  // namespace kvirn::ui::tray
