// The local audit page: the removable drives and a run onto the chosen folder.
#include "lib/text/text.hpp"
#include "ui/web/server.hpp"

namespace kvirn::ui::web {

namespace {
struct RunLocal {
    std::string Dir;
    static const json::RecordTable& JsonTable() {
        using R = RunLocal;
        static const json::FieldDesc f[] = {json::Field<R, &R::Dir>("dir")};
        static const json::RecordTable t{"webui.RunLocal", f};
        return t;
    }
};
}  // namespace

// The folder cleaned lexically: repeated "/" made one, "." and ".." resolved, a final "/"
// dropped except for the root. Blanks around it are kept.
std::string CleanDir(std::string_view dir) {
    const bool rooted = !dir.empty() && dir.front() == '/';
    std::vector<std::string> parts;
    for (const auto& p : text::Split(dir, "/")) {
        if (p.empty() || p == ".") continue;
        if (p == "..") {
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!rooted) parts.push_back(p);
            continue;
        }
        parts.push_back(p);
    }
    std::string out = rooted ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    return out.empty() ? "." : out;
}

void Server::drives(http::ResponseWriter& w, http::Request&) {
    json::Writer jw({.indent = false, .escapeHTML = true, .newline = false});
    jw.BeginObject();
    jw.Key("drives");
    jw.BeginArray();
    for (const auto& d : d_.LocalAudit->RemovableDrives()) jw.String(d);
    jw.EndArray();
    jw.EndObject();
    writeJSON(w, jw.Finish());
}

void Server::runLocalAudit(http::ResponseWriter& w, http::Request& r) {
    RunLocal req;
    if (auto dec = decode(r, req); !dec || text::TrimSpace(req.Dir).empty()) {
        fail(w, 400, "error.selection-not-directory");
        return;
    }
    writeJSON(w, d_.LocalAudit->Run(CleanDir(req.Dir)).JSON());
}

}  // namespace kvirn::ui::web
