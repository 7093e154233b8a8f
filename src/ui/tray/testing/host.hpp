// The test as the tray host: reads an item's properties over a bus connection of its own.
#pragma once

#include <systemd/sd-bus.h>

#include <string>
#include <utility>
#include <vector>

namespace kvirn::ui::tray::testing {

// Each getter makes one blocking property call to the item named by service and returns an empty
// value when the call fails. A message from get belongs to the caller, which copies what it needs
// before dropping the reference.
class Host {
public:
    explicit Host(const std::string& address) {
        sd_bus_new(&bus_);
        sd_bus_set_address(bus_, address.c_str());
        // Marks the peer as a message bus, so that starting the connection also registers it
        // there.
        sd_bus_set_bus_client(bus_, 1);
        ok_ = sd_bus_start(bus_) >= 0;
    }
    ~Host() { sd_bus_flush_close_unref(bus_); }
    bool Ok() const { return ok_; }

    // The tooltip's title and description.
    std::pair<std::string, std::string> ToolTip(const std::string& service) {
        sd_bus_message* m = get(service, "ToolTip", "(sa(iiay)ss)");
        std::pair<std::string, std::string> out;
        if (!m) return out;
        const char *name = nullptr, *title = nullptr, *body = nullptr;
        sd_bus_message_enter_container(m, 'r', "sa(iiay)ss");
        sd_bus_message_read(m, "s", &name);
        // Message fields are read in order, so the icon list must be skipped to reach the title.
        sd_bus_message_skip(m, "a(iiay)");
        sd_bus_message_read(m, "ss", &title, &body);
        out = {title ? title : "", body ? body : ""};
        sd_bus_message_unref(m);
        return out;
    }
    // The pixmap of the given size, as RGBA.
    std::vector<uint8_t> Pixmap(const std::string& service, int size) {
        sd_bus_message* m = get(service, "IconPixmap", "a(iiay)");
        std::vector<uint8_t> out;
        if (!m) return out;
        sd_bus_message_enter_container(m, 'a', "(iiay)");
        while (sd_bus_message_enter_container(m, 'r', "iiay") > 0) {
            int w = 0, h = 0;
            const void* data = nullptr;
            size_t n = 0;
            sd_bus_message_read(m, "ii", &w, &h);
            sd_bus_message_read_array(m, 'y', &data, &n);
            // The struct is left before the size test; otherwise a skipped size would leave the
            // next enter call inside it.
            sd_bus_message_exit_container(m);
            if (w != size) continue;
            auto* p = static_cast<const uint8_t*>(data);
            // The bus carries A, R, G, B, so FF 10 20 30 becomes 10 20 30 FF. A trailing group of
            // fewer than four bytes is ignored.
            for (size_t i = 0; i + 3 < n; i += 4) out.insert(out.end(), {p[i + 1], p[i + 2], p[i + 3], p[i]});
        }
        sd_bus_message_unref(m);
        return out;
    }
    std::string Status(const std::string& service) {
        sd_bus_message* m = get(service, "Status", "s");
        std::string out;
        const char* s = nullptr;
        // Copied before the unref below, because s points into the message.
        if (m && sd_bus_message_read(m, "s", &s) >= 0) out = s;
        sd_bus_message_unref(m);
        return out;
    }

private:
    sd_bus_message* get(const std::string& service, const char* property, const char* type) {
        sd_bus_message* reply = nullptr;
        if (sd_bus_get_property(bus_, service.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", property,
                                nullptr, &reply, type) < 0)
            return nullptr;
        return reply;
    }
    sd_bus* bus_ = nullptr;
    bool ok_ = false;
};

}  // namespace kvirn::ui::tray::testing
