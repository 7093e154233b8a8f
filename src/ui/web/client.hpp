// The browser client carried in the program: its four files by name.
#pragma once

#include <string_view>

namespace kvirn::ui::web {

struct ClientFile {
    std::string_view name;
    std::string_view contentType;
    std::string_view data;
};

// The file of that name ("index.html", "app.js", "style.css", "icon.png"); null for others.
const ClientFile* FindClientFile(std::string_view name);

}  // namespace kvirn::ui::web
