// The local audit page: the removable drives and a run onto the chosen folder.
#include <string>
#include <vector>

#include "lib/text/text.hpp"
#include "ui/web/server.hpp"

namespace kvirn::ui::web {

namespace {
// A body such as {"dir": "/media/usb"} fills Dir.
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

// Answers {"drives": [...]}; with no removable drive the array is there but empty, so the page
// needs no special case.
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
    // Both failures share one message, but a body that does not decode gets the status of its
    // error, while a blank dir gets 400.
    if (auto dec = decode(r, req); !dec || text::TrimSpace(req.Dir).empty()) {
        fail(w, dec ? 400 : decodeStatus(dec.error()), "error.selection-not-directory");
        return;
    }
    // The trimming above serves the blank test; the path goes on as it was sent, through Clean.
    writeJSON(w, d_.LocalAudit->Run(http::Clean(req.Dir)).JSON());
}

}  // namespace kvirn::ui::web
