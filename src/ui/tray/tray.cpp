/*
 * Puts an icon with a menu, tooltip and notifications on the desktop's tray over D-Bus, as a
 * StatusNotifierItem with a dbusmenu. Start exports both objects, registers with the watcher and
 * starts one thread, whose run loop then owns the bus connection. Public setters do not touch that
 * connection: post queues a function under a mutex and wakes the loop through an eventfd. Bus
 * handlers read the same State on that thread, so they need no lock, and user callbacks are handed
 * to a thread group. Close queues a stop and waits for the loop to report that it is done.
 */
#include "ui/tray/tray.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "lib/imaging/imaging.hpp"
#include "logging/log.hpp"
#include "tasks/thread_group.hpp"

namespace kvirn::ui::tray {

namespace log = logging;

// Start returns this when no display is set, and attaches it as the cause when the bus cannot be
// opened, so callers can treat both as having no tray.
const Error ErrSystemTrayNotSupported = Error::Sentinel("system tray not supported");

namespace {

// Serves as both the bus name and the interface name in registerItem.
constexpr const char* watcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* watcherPath = "/StatusNotifierWatcher";
constexpr const char* itemPath = "/StatusNotifierItem";
constexpr const char* itemInterface = "org.kde.StatusNotifierItem";
// The host learns this path from the item's Menu property, so propMenu and the export in Start
// must use the same one.
constexpr const char* menuPath = "/MenuBar";
constexpr const char* menuInterface = "com.canonical.dbusmenu";
// Separators get ids of their own on the bus, above any item's.
constexpr int separatorIdBase = 1 << 20;
// The sizes offered to the host as pixmaps.
constexpr int pixmapSizes[] = {16, 22, 24, 32, 48};

// Takes sd-bus's negative errno convention: -2 is looked up as error 2. A caller holding a plain
// errno must negate it first, as Start does for eventfd.
std::string busError(std::string_view what, int r) { return fmt::format("{}: {}", what, strerror(-r)); }

// One ARGB32 pixmap in network byte order, as the item's icon properties carry it.
struct Pixmap {
    // Side length in pixels; argb holds size * size * 4 bytes, so 22 gives 1936.
    int size = 0;
    std::vector<uint8_t> argb;
};

// A size that fails to render or decode is left out, so the list may be shorter than pixmapSizes,
// or empty.
std::vector<Pixmap> pixmapsOf(Icon icon) {
    std::vector<Pixmap> out;
    for (int size : pixmapSizes) {
        auto png = IconPNG(icon, size);
        if (!png) {
            log::Warn("tray: cannot create icon", {{"icon", static_cast<int64_t>(icon)}, {"size", int64_t{size}}, {"err", png.error()}});
            continue;
        }
        auto img = imaging::DecodePNG(*png);
        if (!img) continue;
        Pixmap p{size, std::vector<uint8_t>(static_cast<size_t>(size) * size * 4)};
        for (size_t i = 0; i < p.argb.size(); i += 4) {
            // Moves alpha from last to first. Writing single bytes gives network order on any
            // processor.
            p.argb[i] = img->pix[i + 3];
            p.argb[i + 1] = img->pix[i];
            p.argb[i + 2] = img->pix[i + 1];
            p.argb[i + 3] = img->pix[i + 2];
        }
        out.push_back(std::move(p));
    }
    return out;
}

// Folds out-of-range values into Normal, so the pixmap cache is keyed by three icons at most.
Icon known(Icon icon) {
    return icon == Icon::Inactive || icon == Icon::Warning ? icon : Icon::Normal;
}

// dbusmenu shows "_" as a mnemonic marker; doubled, it shows as written.
std::string menuLabel(std::string_view label) {
    // "a_b" becomes "a__b". NUL characters are dropped because the label is later passed as a C
    // string, which would end at the first one.
    std::string out;
    for (char c : label) {
        if (c == '\0') continue;
        if (c == '_') out += '_';
        out += c;
    }
    return out;
}

// Keeps the bus names of several trays in one process apart.
std::atomic<int> itemCounter{0};

}  // namespace

// Ids count from 1 over the real items. Separator, A, separator, separator, bold B, separator
// becomes A with id 1, one separator with id 0, and B with id 2, and defaultId becomes 2. Entries
// point into items, so that vector must outlive them and must not be changed while they are used.
std::vector<Entry> MenuEntries(const std::vector<Item>& items, int* defaultId) {
    std::vector<Entry> out;
    bool pendingSeparator = false;
    int next = 1;
    if (defaultId) *defaultId = 0;
    for (const auto& item : items) {
        if (item.Separator) {
            // A separator is only remembered here and added when an item follows it. That drops
            // leading and trailing ones and merges runs into one.
            pendingSeparator = !out.empty();
            continue;
        }
        if (pendingSeparator) out.push_back(Entry{0, nullptr});
        pendingSeparator = false;
        out.push_back(Entry{next, &item});
        // The first bold item wins; 0 stays as the mark for none.
        if (item.Bold && defaultId && *defaultId == 0) *defaultId = next;
        ++next;
    }
    return out;
}

// Held by shared_ptr from both the Tray and its thread, so it outlives whichever ends first. mu
// guards queue and closed, and doneMu guards done. After Start the bus fields belong to the tray's
// thread, except that service is no longer written and can be read from anywhere.
struct Tray::State {
    // Shared with other threads.
    std::mutex mu;
    std::deque<std::function<void(State&)>> queue;
    // Once set, post drops its function, since nothing would run it.
    bool closed = false;
    int wake = -1;
    // Close may be called by the user and again by the destructor; the stop is queued only once.
    std::once_flag closeOnce;
    std::mutex doneMu;
    std::condition_variable doneCv;
    bool done = false;
    std::thread thread;
    tasks::ThreadGroup callbacks;

    // The tray's thread only (set up by Start before the thread runs).
    sd_bus* bus = nullptr;
    // Registrations whose handlers receive a raw pointer to this State; they are released before
    // the bus.
    std::vector<sd_bus_slot*> slots;
    std::string service;
    std::string name;
    std::string tooltip;
    Icon icon = Icon::Normal;
    std::vector<Item> items;
    // Points into items, so the two are replaced together and in that order.
    std::vector<Entry> entries;
    // Filled on first use by pixmapsFor, so each icon is rendered once.
    std::map<Icon, std::vector<Pixmap>> pixmaps;
    // Rises with each menu change and is sent with both the layout and the update signal, so a
    // host can tell an old layout from a new one.
    uint32_t revision = 1;
    std::function<void()> onDouble;
    std::function<void()> onNoHost;
    std::optional<std::chrono::steady_clock::time_point> noHostBy;  // while no host has come
    bool stopping = false;
    std::atomic<bool> lost{false};  // the thread ended because the bus connection did

    // After a normal run the slots and the bus are already gone; they are released here when Start
    // fails partway. The eventfd stays open until the last owner is gone, so post cannot write to
    // a closed or reused descriptor.
    ~State() {
        for (auto* s : slots) sd_bus_slot_unref(s);
        if (bus) sd_bus_flush_close_unref(bus);
        if (wake >= 0) close(wake);
    }

    // References into a map survive later insertions, so the returned one stays valid while other
    // icons are added.
    const std::vector<Pixmap>& pixmapsFor(Icon i) {
        auto it = pixmaps.find(i);
        if (it == pixmaps.end()) it = pixmaps.emplace(i, pixmapsOf(i)).first;
        return it->second;
    }

    // Handing the function to the group keeps a slow callback from holding up bus traffic. An
    // unset callback is ignored.
    void runCallback(const std::function<void()>& fn) {
        if (!fn) return;
        if (!callbacks.Go(fn)) log::Warn("tray: cannot start a thread for a callback");
    }

    void emit(const char* signal, const char* sig = nullptr, const char* arg = nullptr) {
        int r = sig ? sd_bus_emit_signal(bus, itemPath, itemInterface, signal, sig, arg)
                    : sd_bus_emit_signal(bus, itemPath, itemInterface, signal, "");
        if (r < 0) log::Warn("tray: cannot send a change to the host", {{"what", signal}, {"err", busError("emit", r)}});
    }

    // Asynchronous: a watcher that does not answer never holds the tray's thread.
    void registerItem() {
        // A host has appeared, so the pending no-host callback must not fire.
        noHostBy.reset();
        int r = sd_bus_call_method_async(bus, nullptr, watcherName, watcherPath, watcherName,
                                         "RegisterStatusNotifierItem", registered, nullptr, "s", service.c_str());
        if (r < 0) log::Warn("tray: cannot register with the tray host", {{"err", busError("call", r)}});
    }
    static int registered(sd_bus_message* reply, void*, sd_bus_error*) {
        // A successful reply needs no action; an error is only logged, and the item stays exported
        // for a later watcher.
        if (const sd_bus_error* e = sd_bus_message_get_error(reply))
            log::Warn("tray: cannot register with the tray host", {{"err", e->message ? e->message : e->name}});
        return 0;
    }

    // The entries are rebuilt after the move because they point into items. The revision rises
    // before the signal so that the signal carries the new number, and the final 0 names the root,
    // meaning the whole menu changed.
    void setItems(std::vector<Item> next) {
        items = std::move(next);
        entries = MenuEntries(items);
        ++revision;
        int r = sd_bus_emit_signal(bus, menuPath, menuInterface, "LayoutUpdated", "ui", revision, 0);
        if (r < 0) log::Warn("tray: cannot send a change to the host", {{"what", "menu"}, {"err", busError("emit", r)}});
    }

    // Normal urgency for warnings and errors: shown and expired like the other balloons, never
    // kept on screen until dismissed; the icon tells the kind.
    void notify(Level level, const std::string& title, const std::string& text) {
        uint8_t urgency = level == Level::Info ? 0 : 1;
        const char* icon = level == Level::Error     ? "dialog-error"
                           : level == Level::Warning ? "dialog-warning"
                                                     : "dialog-information";
        // Each append runs only if the ones before it succeeded, so r keeps the first error. An
        // empty text is sent as one space.
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_method_call(bus, &m, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                               "org.freedesktop.Notifications", "Notify");
        if (r >= 0)
            r = sd_bus_message_append(m, "susss", name.c_str(), 0u, icon, title.c_str(), text.empty() ? " " : text.c_str());
        if (r >= 0) r = sd_bus_message_append(m, "as", 0);
        if (r >= 0) r = sd_bus_message_append(m, "a{sv}", 1, "urgency", "y", urgency);
        if (r >= 0) r = sd_bus_message_append(m, "i", -1);
        if (r >= 0) r = sd_bus_call_async(bus, nullptr, m, nullptr, nullptr, 0);
        sd_bus_message_unref(m);
        // When the message cannot be built or queued, its text goes to the log at the matching
        // level, so it is not lost. The call has no reply handler, so an error answered by the
        // notification server does not reach this point.
        if (r < 0) {
            auto lvl = level == Level::Error ? log::Level::Error : level == Level::Warning ? log::Level::Warn : log::Level::Info;
            log::Log(lvl, "tray notification: " + title, {{"text", text}});
        }
    }
};

namespace {

using State = Tray::State;

// The pointer is the State that Start passed with each vtable and match.
State& of(void* userdata) { return *static_cast<State*>(userdata); }

// An empty vector writes a valid empty array, which the overlay icon and the tooltip rely on. The
// first error stops the loop and is returned with the containers left open.
int appendPixmaps(sd_bus_message* reply, const std::vector<Pixmap>& pixmaps) {
    int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
    for (const auto& p : pixmaps) {
        if (r < 0) break;
        r = sd_bus_message_open_container(reply, 'r', "iiay");
        if (r >= 0) r = sd_bus_message_append(reply, "ii", p.size, p.size);
        if (r >= 0) r = sd_bus_message_append_array(reply, 'y', p.argb.data(), p.argb.size());
        if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
}

// One getter for four properties, told apart by name. The two status words must match those
// SetIcon sends with NewStatus, or the host would see its signal and property disagree.
int propString(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* userdata,
               sd_bus_error*) {
    State& s = of(userdata);
    std::string_view p = property;
    std::string value;
    if (p == "Category") value = "ApplicationStatus";
    else if (p == "Id") value = "corvanthel-kvirn";
    else if (p == "Title") value = s.name;
    else if (p == "Status") value = s.icon == Icon::Warning ? "NeedsAttention" : "Active";
    return sd_bus_message_append(reply, "s", value.c_str());
}

// With the icon names empty, the host has to use the pixmaps.
int propEmpty(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "s", "");
}

// Serves the normal and the attention icon alike, so the current drawing is shown whichever of
// them the host picks for the status.
int propIconPixmap(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                   sd_bus_error*) {
    State& s = of(userdata);
    return appendPixmaps(reply, s.pixmapsFor(s.icon));
}

int propNoPixmap(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return appendPixmaps(reply, {});
}

int propToolTip(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
    State& s = of(userdata);
    // The host shows the title line; the state's warnings follow as the description.
    std::string title = s.tooltip, body;
    // Splits at the first line break: "Name\r\nA\r\nB" gives the title "Name" and the body "A\nB".
    // Without a break the body is empty.
    if (auto nl = title.find("\r\n"); nl != std::string::npos) {
        body = title.substr(nl + 2);
        title.resize(nl);
    }
    for (size_t at; (at = body.find("\r\n")) != std::string::npos;) body.replace(at, 2, "\n");
    int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
    if (r >= 0) r = sd_bus_message_append(reply, "s", "");
    if (r >= 0) r = appendPixmaps(reply, {});
    if (r >= 0) r = sd_bus_message_append(reply, "ss", title.c_str(), body.c_str());
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
}

// Tells the host that the item is more than a menu, so a primary click can arrive as Activate.
int propFalse(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "b", 0);
}

int propWindowId(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "i", 0);
}

int propMenu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "o", menuPath);
}

// The reply does not wait for the callback to finish, so the host is not blocked by it.
int methodActivate(sd_bus_message* m, void* userdata, sd_bus_error*) {
    State& s = of(userdata);
    s.runCallback(s.onDouble);
    return sd_bus_reply_method_return(m, "");
}

// Answers with success, so a host that sends these calls does not get an unknown-method error.
int methodIgnore(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

// Properties marked constant are fixed after Start. The changing ones carry no flag because their
// changes are announced by the New... signals, not by the standard properties signal. sd-bus keeps
// a pointer to this table, so it must have static lifetime.
const sd_bus_vtable itemVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", propString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", propString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", propString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", propString, 0, 0),
    SD_BUS_PROPERTY("WindowId", "i", propWindowId, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", propEmpty, 0, 0),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", propIconPixmap, 0, 0),
    SD_BUS_PROPERTY("OverlayIconName", "s", propEmpty, 0, 0),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", propNoPixmap, 0, 0),
    SD_BUS_PROPERTY("AttentionIconName", "s", propEmpty, 0, 0),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", propIconPixmap, 0, 0),
    SD_BUS_PROPERTY("AttentionMovieName", "s", propEmpty, 0, 0),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", propToolTip, 0, 0),
    SD_BUS_PROPERTY("ItemIsMenu", "b", propFalse, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", propMenu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("Activate", "ii", "", methodActivate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", methodIgnore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ContextMenu", "ii", "", methodIgnore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Scroll", "is", "", methodIgnore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END};

// The properties of one menu node.
int appendProps(sd_bus_message* m, State& s, int id) {
    // Both helpers below capture r by reference; after a first failure the remaining calls do
    // nothing and that error is returned.
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    auto str = [&](const char* key, const std::string& v) {
        if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sv");
        if (r >= 0) r = sd_bus_message_append(m, "s", key);
        if (r >= 0) r = sd_bus_message_append(m, "v", "s", v.c_str());
        if (r >= 0) r = sd_bus_message_close_container(m);
    };
    auto boolean = [&](const char* key, bool v) {
        if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sv");
        if (r >= 0) r = sd_bus_message_append(m, "s", key);
        if (r >= 0) r = sd_bus_message_append(m, "v", "b", static_cast<int>(v));
        if (r >= 0) r = sd_bus_message_close_container(m);
    };
    // Zero is the root, ids from separatorIdBase up are separators, and the rest are looked up. An
    // unknown id gets an empty property set, not an error.
    if (id == 0) {
        str("children-display", "submenu");
    } else if (id >= separatorIdBase) {
        str("type", "separator");
    } else {
        for (const auto& e : s.entries) {
            if (e.Id != id) continue;
            str("label", menuLabel(e.Item->Label));
            boolean("enabled", !e.Item->Disabled);
        }
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
}

// Writes id, properties and children. The nesting is one level deep, since the inner calls pass
// false and write an empty child list.
int appendNode(sd_bus_message* m, State& s, int id, bool children) {
    int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
    if (r >= 0) r = sd_bus_message_append(m, "i", id);
    if (r >= 0) r = appendProps(m, s, id);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
    if (children) {
        int sep = 0;
        for (const auto& e : s.entries) {
            if (r < 0) break;
            r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
            // Separators are numbered by position, 1048576 and then 1048577, because the host
            // needs distinct ids while their entries all hold 0.
            if (r >= 0) r = appendNode(m, s, e.Id ? e.Id : separatorIdBase + sep++, false);
            if (r >= 0) r = sd_bus_message_close_container(m);
        }
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
}

// Only the root has children, and a depth of 0 asks for the root alone; any other depth, -1
// included, yields the whole menu. The requested property names are not read, so the full set is
// sent.
int methodGetLayout(sd_bus_message* m, void* userdata, sd_bus_error*) {
    State& s = of(userdata);
    int32_t parent = 0, depth = 0;
    int r = sd_bus_message_read(m, "ii", &parent, &depth);
    if (r < 0) return r;
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_append(reply, "u", s.revision);
    if (r >= 0) r = appendNode(reply, s, parent, parent == 0 && depth != 0);
    // With a null bus, sd-bus sends on the connection the message belongs to.
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

int methodGetGroupProperties(sd_bus_message* m, void* userdata, sd_bus_error*) {
    State& s = of(userdata);
    const int32_t* ids = nullptr;
    size_t size = 0;
    int r = sd_bus_message_read_array(m, 'i', reinterpret_cast<const void**>(&ids), &size);
    if (r < 0) return r;
    // The array size is in bytes, so 12 bytes are three ids.
    std::vector<int32_t> wanted(ids, ids + size / sizeof(int32_t));
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
    for (int32_t id : wanted) {
        if (r < 0) break;
        r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
        // Every requested id gets an entry, and an unknown one has no properties.
        if (r >= 0) r = sd_bus_message_append(reply, "i", id);
        if (r >= 0) r = appendProps(reply, s, id);
        if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

void clicked(State& s, int32_t id) {
    for (const auto& e : s.entries)
        if (e.Id == id && !e.Item->Disabled) s.runCallback(e.Item->OnClick);
}

int methodEvent(sd_bus_message* m, void* userdata, sd_bus_error*) {
    int32_t id = 0;
    const char* event = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &event);
    if (r < 0) return r;
    // Other events, such as hovering or opening, are acknowledged without effect.
    if (std::string_view(event) == "clicked") clicked(of(userdata), id);
    return sd_bus_reply_method_return(m, "");
}

int methodEventGroup(sd_bus_message* m, void* userdata, sd_bus_error*) {
    int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
    while (r > 0) {
        // Returns 0 after the last struct, which leaves the loop with r at 0 and so counts as
        // success.
        r = sd_bus_message_enter_container(m, 'r', "isvu");
        if (r <= 0) break;
        int32_t id = 0;
        const char* event = nullptr;
        r = sd_bus_message_read(m, "is", &id, &event);
        if (r >= 0 && std::string_view(event) == "clicked") clicked(of(userdata), id);
        // The unused data and timestamp must be skipped, because a struct can be left only once it
        // is fully read.
        if (r >= 0) r = sd_bus_message_skip(m, "vu");
        if (r >= 0) r = sd_bus_message_exit_container(m);
    }
    if (r < 0) return r;
    return sd_bus_reply_method_return(m, "ai", 0);
}

int methodGetProperty(sd_bus_message* m, void* userdata, sd_bus_error*) {
    State& s = of(userdata);
    int32_t id = 0;
    const char* name = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &name);
    if (r < 0) return r;
    for (const auto& e : s.entries)
        if (e.Id == id && std::string_view(name) == "label")
            return sd_bus_reply_method_return(m, "v", "s", menuLabel(e.Item->Label).c_str());
    // Names other than label are answered with an error here; the group call above is the one that
    // returns the full property set.
    return sd_bus_reply_method_errorf(m, "com.canonical.dbusmenu.Error", "no property %s on %d", name, id);
}

// False means the host need not fetch the layout again before showing it: setItems announces each
// change when it happens.
int methodAboutToShow(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, "b", 0); }

int methodAboutToShowGroup(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "aiai", 0, 0);
}

int propVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "u", 3u);
}

int propMenuString(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                   sd_bus_error*) {
    return sd_bus_message_append(reply, "s", std::string_view(property) == "TextDirection" ? "ltr" : "normal");
}

int propThemePath(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "as", 0);
}

// Menu changes are sent as LayoutUpdated for the whole menu, not as changes to single items.
const sd_bus_vtable menuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", propVersion, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", propMenuString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", propMenuString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", propThemePath, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", methodGetLayout, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", methodGetGroupProperties, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetProperty", "is", "v", methodGetProperty, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Event", "isvu", "", methodEvent, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", methodEventGroup, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShow", "i", "b", methodAboutToShow, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", methodAboutToShowGroup, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END};

// The watcher's name only: other clients coming and going are no concern of the item.
constexpr const char* watcherOwnerMatch =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
    "member='NameOwnerChanged',arg0='org.kde.StatusNotifierWatcher'";

// The watcher started or came back (a new owner of its name): register the item.
int onWatcherOwner(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const char *name = nullptr, *from = nullptr, *to = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &from, &to) < 0) return 0;
    // An empty new owner means the watcher left. Nothing is done then; the next owner causes a
    // fresh registration.
    if (name && std::string_view(name) == watcherName && to && *to) of(userdata).registerItem();
    return 0;
}

// Blocks for the reply, which is acceptable because Start calls it before the thread runs. A
// failed call counts as no owner.
bool hasOwner(sd_bus* bus, const char* name) {
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", nullptr, &reply, "s", name);
    int has = 0;
    if (r >= 0) r = sd_bus_message_read(reply, "b", &has);
    sd_bus_message_unref(reply);
    return r >= 0 && has;
}

// Each turn handles bus messages, then queued work, then sleeps in poll until the bus, the eventfd
// or a deadline needs it.
void run(State& s) {
    while (true) {
        int processed;
        // Drained until nothing is left, because messages already read into sd-bus's buffer would
        // not make the descriptor readable again.
        while ((processed = sd_bus_process(s.bus, nullptr)) > 0) {
        }
        if (processed < 0) {
            log::Warn("tray: the session bus went away", {{"err", busError("process", processed)}});
            s.lost = true;
            break;
        }
        std::deque<std::function<void(State&)>> work;
        {
            std::lock_guard lock(s.mu);
            // The swap lets the functions run without the lock, so callers of post never wait for
            // bus work.
            work.swap(s.queue);
        }
        for (auto& fn : work) fn(s);
        // Checked after the whole batch, so changes posted before Close are still sent.
        if (s.stopping) break;
        if (!work.empty()) continue;  // the work may have queued messages to process
        int events = sd_bus_get_events(s.bus);
        uint64_t until = 0;
        int timeout = -1;
        if (sd_bus_get_timeout(s.bus, &until) > 0 && until != UINT64_MAX) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            uint64_t nowUs = static_cast<uint64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
            // sd-bus gives an absolute time in microseconds and poll wants milliseconds from now.
            // Rounding up turns 1500 into 2; rounding down would wake too early and spin. The
            // 60-second cap keeps the value within int and only costs an extra turn.
            timeout = until <= nowUs ? 0 : static_cast<int>(std::min<uint64_t>((until - nowUs + 999) / 1000, 60000));
        }
        if (s.noHostBy) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*s.noHostBy - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                // Cleared before the callback is started, so it runs once at most.
                s.noHostBy.reset();
                s.runCallback(s.onNoHost);
            } else {
                int wait = static_cast<int>(std::min<int64_t>(left.count(), 60000));
                // The earlier deadline wins, and a negative timeout means that sd-bus has none.
                timeout = timeout < 0 ? wait : std::min(timeout, wait);
            }
        }
        pollfd fds[2] = {{sd_bus_get_fd(s.bus), static_cast<short>(events < 0 ? POLLIN : events), 0},
                         {s.wake, POLLIN, 0}};
        int r = poll(fds, 2, timeout);
        if (r < 0 && errno != EINTR) {
            log::Error("tray: poll failed", {{"err", strerror(errno)}});
            break;
        }
        // Reading resets the counter; without it poll would return at once on every turn. Several
        // posts may share one wake, since the queue holds all of their functions.
        if (fds[1].revents & POLLIN) {
            uint64_t n;
            (void)!read(s.wake, &n, sizeof n);
        }
        if (fds[0].revents & (POLLHUP | POLLERR)) {
            log::Warn("tray: the session bus went away");
            s.lost = true;
            break;
        }
    }
    {
        // Closing the queue before the bus is released means no later function can be accepted and
        // then find a null bus.
        std::lock_guard lock(s.mu);
        s.closed = true;
        s.queue.clear();
    }
    for (auto* slot : s.slots) sd_bus_slot_unref(slot);
    s.slots.clear();
    // Flushes first, so signals queued by the last batch still go out.
    sd_bus_flush_close_unref(s.bus);
    s.bus = nullptr;
    std::lock_guard lock(s.doneMu);
    // Set last, because Close and the destructor take it to mean that the thread has finished with
    // the State.
    s.done = true;
    s.doneCv.notify_all();
}

Error trayError(std::string_view what, int r) { return Errorf("tray: {}", busError(what, r)); }

}  // namespace

Result<std::unique_ptr<Tray>> Tray::Start(Options o) {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // One non-empty variable is enough; a variable that is set but empty counts as missing.
    if ((!display || !*display) && (!wayland || !*wayland)) return Fail(ErrSystemTrayNotSupported);

    auto s = std::make_shared<State>();
    int r = 0;
    if (o.BusAddress.empty()) {
        r = sd_bus_open_user(&s->bus);
    } else {
        r = sd_bus_new(&s->bus);
        if (r >= 0) r = sd_bus_set_address(s->bus, o.BusAddress.c_str());
        // A connection opened by address has to be told that its peer is a message bus; opening
        // the user bus does this itself.
        if (r >= 0) r = sd_bus_set_bus_client(s->bus, 1);
        if (r >= 0) r = sd_bus_start(s->bus);
    }
    if (r < 0) return Fail(Error::WithCause(busError("tray: session bus", r), ErrSystemTrayNotSupported));

    s->name = o.Name.empty() ? "corvanthel-kvirn" : o.Name;
    s->tooltip = std::move(o.Tooltip);
    s->icon = known(o.Icon);
    s->items = std::move(o.Items);
    // Built only once the items are in their final place, as the entries point to them.
    s->entries = MenuEntries(s->items);
    s->onDouble = std::move(o.OnDouble);
    s->onNoHost = std::move(o.OnNoHost);
    s->service = fmt::format("org.kde.StatusNotifierItem-{}-{}", getpid(), ++itemCounter);

    auto slot = [&](sd_bus_slot* sl) { s->slots.push_back(sl); };
    sd_bus_slot* sl = nullptr;
    if ((r = sd_bus_add_object_vtable(s->bus, &sl, itemPath, itemInterface, itemVtable, s.get())) < 0)
        return Fail(trayError("export the item", r));
    slot(sl);
    if ((r = sd_bus_add_object_vtable(s->bus, &sl, menuPath, menuInterface, menuVtable, s.get())) < 0)
        return Fail(trayError("export the menu", r));
    slot(sl);
    // The match is installed before the check for a running watcher, so one that starts between
    // the two steps is still noticed.
    if ((r = sd_bus_add_match(s->bus, &sl, watcherOwnerMatch, onWatcherOwner, s.get())) < 0)
        return Fail(trayError("watch the tray host", r));
    slot(sl);
    // Requested after both objects are exported, so anyone who sees the name can already read
    // them, and before registering, which sends this name to the watcher.
    if ((r = sd_bus_request_name(s->bus, s->service.c_str(), 0)) < 0) return Fail(trayError("request a bus name", r));
    // A host that is not running yet (a panel that starts after the program) gets the item when
    // its watcher takes the name.
    if (hasOwner(s->bus, watcherName)) {
        s->registerItem();
    } else {
        log::Warn("tray: no tray host is running yet; the icon appears when one starts");
        // The deadline is set only when there is a callback to run; a watcher that arrives earlier
        // cancels it.
        if (s->onNoHost) s->noHostBy = std::chrono::steady_clock::now() + o.HostGrace;
    }

    s->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s->wake < 0) return Fail(trayError("eventfd", -errno));
    // The thread keeps the state alive: a Close that timed out leaves it running detached.
    s->thread = std::thread([keep = s] { run(*keep); });
    return std::unique_ptr<Tray>(new Tray(std::move(s)));
}

Tray::Tray(std::shared_ptr<State> s) : s_(std::move(s)) {}

// Joins only when the loop has reported its end, since joining a stuck thread could block without
// limit. A detached thread still holds its share of the State.
Tray::~Tray() {
    Close();
    if (s_->thread.joinable()) {
        bool ended;
        {
            std::lock_guard lock(s_->doneMu);
            ended = s_->done;
        }
        if (ended) s_->thread.join();
        else s_->thread.detach();
    }
    s_->callbacks.Wait();
}

// The check and the push happen under one lock, so a function is either queued before the loop
// closes the queue or dropped. If the wake fails, the function stays queued until the loop next
// turns.
void Tray::post(std::function<void(State&)> fn) {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return;
    s_->queue.push_back(std::move(fn));
    uint64_t one = 1;
    if (write(s_->wake, &one, sizeof one) < 0) log::Warn("tray: cannot wake the tray's thread", {{"err", strerror(errno)}});
}

void Tray::SetIcon(Icon icon) {
    post([icon](State& s) {
        Icon next = known(icon);
        // True only when the change enters or leaves Warning: Normal to Inactive sends NewIcon
        // alone, Inactive to Warning sends NewStatus too. The icon is stored before the signals
        // because hosts answer them by reading the properties.
        bool status = (next == Icon::Warning) != (s.icon == Icon::Warning);
        s.icon = next;
        s.emit("NewIcon");
        if (status) s.emit("NewStatus", "s", next == Icon::Warning ? "NeedsAttention" : "Active");
    });
}

void Tray::SetTooltip(std::string text) {
    post([text = std::move(text)](State& s) {
        s.tooltip = text;
        s.emit("NewToolTip");
    });
}

void Tray::SetItems(std::vector<Item> items) {
    // The lambda is mutable so that the captured list can be moved on.
    post([items = std::move(items)](State& s) mutable { s.setItems(std::move(items)); });
}

void Tray::Notify(Level level, std::string title, std::string text) {
    post([level, title = std::move(title), text = std::move(text)](State& s) { s.notify(level, title, text); });
}

// Can be called repeatedly. It returns at once if the loop has already ended, even through a lost
// bus, and otherwise waits up to five seconds.
void Tray::Close() {
    std::call_once(s_->closeOnce, [this] { post([](State& s) { s.stopping = true; }); });
    std::unique_lock lock(s_->doneMu);
    if (!s_->doneCv.wait_for(lock, std::chrono::seconds(5), [&] { return s_->done; }))
        log::Warn("tray: timed out waiting for the UI thread to stop");
}

std::string Tray::ServiceName() const { return s_->service; }

// Stays false after an ordinary Close; the loop sets it when the bus connection fails or hangs up.
bool Tray::Lost() const { return s_->lost.load(); }

}  // namespace kvirn::ui::tray
