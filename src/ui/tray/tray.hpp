// The notification-area icon: a StatusNotifierItem with a com.canonical.dbusmenu menu on the
// session bus, and balloons through org.freedesktop.Notifications. Every bus call happens on
// the tray's own thread; other threads post work to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lib/error/error.hpp"

namespace kvirn::ui::tray {

// 0 normal, 1 inactive or service unavailable, 2 with warnings; any other value shows 0.
enum class Icon : int { Normal = 0, Inactive = 1, Warning = 2 };
// A balloon's kind.
enum class Level : int { Info = 0, Warning = 1, Error = 2 };

struct Item {
    std::string Label;
    bool Disabled = false;
    bool Bold = false;       // the first bold item is the menu's default item
    bool Separator = false;  // a separator line; the other fields are ignored
    std::function<void()> OnClick;
};

// "system tray not supported": no session bus or no display. A session whose tray host has not
// started yet is supported: the item waits for the host.
extern const Error ErrSystemTrayNotSupported;

struct Options {
    std::string Name;  // empty: "corvanthel-kvirn"
    std::string Tooltip;
    tray::Icon Icon = tray::Icon::Normal;
    std::vector<Item> Items;
    std::function<void()> OnDouble;  // the primary action (a click on the icon)
    // Called once, on a thread of its own, when no tray host has appeared within HostGrace of
    // the start; the item keeps waiting, and a host that comes later still gets it.
    std::function<void()> OnNoHost;
    std::chrono::milliseconds HostGrace{30000};
    // The bus to use; empty: the session bus of the environment.
    std::string BusAddress;
};

// One menu entry as the host sees it: separators collapsed, ids counted from 1.
struct Entry {
    int Id = 0;  // 0 for a separator
    const tray::Item* Item = nullptr;
};
// The entries of items: a separator only between two items, never at the start or end, never
// two in a row; the default is the id of the first bold item (0 when none).
std::vector<Entry> MenuEntries(const std::vector<Item>& items, int* defaultId = nullptr);

class Tray {
public:
    // Connects, exports the item and its menu and registers it with the watcher, now or when
    // the watcher's name gets an owner (one warning when none runs yet, OnNoHost when none
    // has come within the grace); gives
    // ErrSystemTrayNotSupported when the session cannot show it.
    static Result<std::unique_ptr<Tray>> Start(Options options);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // From any thread; each returns at once and runs on the tray's thread in posting order.
    // Dropped once the tray closed.
    void SetIcon(Icon icon);
    void SetTooltip(std::string text);
    void SetItems(std::vector<Item> items);
    void Notify(Level level, std::string title, std::string text);
    // Ends the tray's thread; from any thread, more than once; waits at most 5 seconds.
    void Close();

    // The bus name the item is registered under.
    std::string ServiceName() const;
    // True once the tray's thread ended because its bus connection was lost.
    bool Lost() const;

    struct State;

private:
    explicit Tray(std::shared_ptr<State> s);
    void post(std::function<void(State&)> fn);
    std::shared_ptr<State> s_;
};

// Opens an http or https URL with a host in the desktop's browser (xdg-open); other URLs
// are refused and nothing is started. An opener that fails within two seconds is an error.
Result<void> OpenBrowser(const std::string& url);

// The PNG of an icon at a size: a carried image of that size unchanged, else the next larger
// one (or the 32-pixel one above 32) scaled; sizes outside 1..256 fail.
Result<std::vector<uint8_t>> IconPNG(Icon icon, int size);

// An area-weighted box filter over alpha-weighted colours; rgba in and out, non-premultiplied.
std::vector<uint8_t> Resample(std::span<const uint8_t> rgba, int width, int height, int size);

}  // namespace kvirn::ui::tray
