// The device on the desktop: the tray icon's menu, state look and balloons, the removable-drive
// offer of a local audit, the panel pages in the browser, and the tray-only mode that shows a
// device running as another process.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "esdc/status/monitor.hpp"
#include "notify/hub.hpp"
#include "ui/tray/tray.hpp"

namespace kvirn::ui::desktop {

// Opens the panel page ("status", "report", ...) of the device on port in the browser; a
// failure is logged.
void OpenPage(int64_t port, std::string_view page);
// The URL OpenPage opens.
std::string PageURL(int64_t port, std::string_view page);

// The menu: title, the panel pages (the POS page only with the POS service), the exit item
// with exitKey's text calling quit. open opens a page (OpenPage on port when absent).
std::vector<tray::Item> Menu(const config::Config& cfg, int64_t port, bool pos, std::string_view exitKey,
                             std::function<void()> quit, std::function<void(std::string_view)> open = {});
// The display name, and the environment with a capital first letter unless "prod".
std::string Title(std::string_view displayName, std::string_view buildEnv);
// The icon and tooltip of an application state.
std::pair<tray::Icon, std::string> StateLook(std::string_view code, bool operational,
                                             const std::vector<std::string>& warnings);

// What the desktop needs of the application.
struct Application {
    std::shared_ptr<config::Settings> Settings;
    bool POSEnabled = false;
    // Adds a state listener, called at once and on every change.
    std::function<void(esdc::status::Monitor::Listener)> ListenState;
    bool Login = false;  // started at login: without a tray icon no page is opened
};

// What the desktop needs of the platform; the defaults are the real ones.
struct Platform {
    std::function<Result<std::unique_ptr<tray::Tray>>(tray::Options)> StartTray;
    std::function<void(std::string_view page)> Open;  // default: OpenPage on the settings' port
    std::function<std::vector<std::string>()> Drives;  // writable removable drives' roots
    std::chrono::milliseconds DrivePeriod{3000};
    std::chrono::milliseconds HostGrace{30000};  // how long a session bus without a tray host counts as a late one
};

class Desktop : public notify::Desktop {
public:
    explicit Desktop(Platform platform = {});
    ~Desktop() override;

    // Creates the tray icon and the watchers; false when there is no tray icon. Without one,
    // and when no tray host has come within the grace, the status page is the way in (unless
    // started at login); the icon still appears when a host comes later.
    bool Start(const Application& app, std::function<void()> quit);
    // Stops the drive watch, then closes the tray icon; once.
    void Close();
    void Show(const notify::Message& m) override;

private:
    void driveAttached(const std::string& root);

    Platform platform_;
    std::atomic<std::shared_ptr<tray::Tray>> tray_;
    bool notify_ = false;
    std::jthread drives_;
    std::once_flag closeOnce_;
};

// The tray-only mode: the icon of the device installed in dir, polled over its local web API.
// The exit code.
struct ServiceTrayOptions {
    std::string Dir;
    std::vector<std::string> Overrides;
    bool Login = false;
    desktop::Platform Platform;
    int Attempts = 25;                              // tray starts while not supported
    std::chrono::milliseconds RetryDelay{5000};
    std::chrono::milliseconds PollPeriod{5000};
    std::string LockFolder;                         // empty: from the environment
    std::stop_token Stop;                           // besides SIGINT and SIGTERM
};
int RunServiceTray(ServiceTrayOptions options);

}  // namespace kvirn::ui::desktop
