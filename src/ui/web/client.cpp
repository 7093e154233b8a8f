/*
 * Serves the browser client's files from memory: a request name is compared exactly with each
 * table entry.
 */
#include "ui/web/client.hpp"

#include <array>

#include "lib/embed/embed.hpp"

KVIRN_EMBEDDED(webui_index_html)
KVIRN_EMBEDDED(webui_app_js)
KVIRN_EMBEDDED(webui_style_css)
KVIRN_EMBEDDED(webui_icon_png)

namespace kvirn::ui::web {

const ClientFile* FindClientFile(std::string_view name) {
    // Static, so the pointers handed out stay valid after the return; the table is filled on the
    // first call.
    static const std::array<ClientFile, 4> files{{
        {"index.html", "text/html; charset=utf-8", Embedded_webui_index_html()},
        {"app.js", "text/javascript; charset=utf-8", Embedded_webui_app_js()},
        {"style.css", "text/css; charset=utf-8", Embedded_webui_style_css()},
        {"icon.png", "image/png", Embedded_webui_icon_png()},
    }};
    for (const auto& f : files)
        if (f.name == name) return &f;
    return nullptr;
}

}  // namespace kvirn::ui::web
