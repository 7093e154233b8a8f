/*
 * Turns the difference between two Config values into in-place YAML edits, and decodes a parsed
 * document back into a Config. For writing, diff yields paths and values, and setValue passes each
 * through ToScalar to yaml::SetScalar. For reading, DecodeInto checks the root and Walk descends
 * through the sections, matching keys against the schema and gathering problems instead of
 * stopping at the first. Keys absent from the document are not touched, so the Config must hold
 * its defaults beforehand.
 */
#include "config/editor.hpp"

#include <map>

#include "lib/text/text.hpp"

namespace kvirn::config {

// Compares through the schema rows, so the result has their order, and a Config member without a
// row would go unnoticed.
std::vector<edit> diff(const Config& old, const Config& now) {
    std::vector<edit> out;
    for (const auto& f : Fields()) {
        FieldValue v = f.Get(now);
        if (f.Get(old) != v) out.push_back(edit{f.Path(), std::move(v)});
    }
    return out;
}

// The flag marks real text, which lets the string "yes" come out quoted while the boolean true
// stays bare.
yaml::Scalar ToScalar(const FieldValue& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return yaml::Scalar{*s, true};
    return yaml::Scalar{ShowValue(v), false};
}

Result<std::string> scalarText(const FieldValue& v) { return yaml::ScalarText(ToScalar(v)); }

Result<std::string> setValue(std::string_view text, const std::vector<std::string>& path, const FieldValue& v) {
    return yaml::SetScalar(text, path, ToScalar(v));
}

std::string renameSection(std::string_view text, std::string_view oldName, std::string_view newName) {
    auto doc = yaml::Parse(text);
    if (!doc || !yaml::HasContent(*doc) || !doc->root->IsMapping()) return std::string(text);
    const yaml::Node* found = nullptr;
    const auto& kids = doc->root->children;
    for (size_t i = 0; i + 1 < kids.size(); i += 2) {
        if (!kids[i].IsScalar()) continue;
        // Two sections of the same name would be refused by Walk as a duplicate key, so nothing is
        // renamed then.
        if (kids[i].value == newName) return std::string(text);
        if (kids[i].value == oldName) found = &kids[i];
    }
    if (!found) return std::string(text);
    size_t at = found->start.offset;
    // The node holds the decoded key, but the source may spell it with quotes. Comparing the raw
    // bytes leaves such a key alone.
    if (text.substr(at).substr(0, oldName.size()) != oldName) return std::string(text);
    std::string out(text.substr(0, at));
    out += newName;
    out += text.substr(at + oldName.size());
    return out;
}

namespace {

std::string Where(const yaml::Node& n) { return n.start.line > 0 ? fmt::format("line {}: ", n.start.line) : ""; }

void Walk(const yaml::Node& m, const std::string& prefix, Config& c, std::vector<std::string>& errs) {
    // Local to one mapping, so the same key may appear in different sections.
    std::map<std::string, int> seen;
    for (size_t i = 0; i + 1 < m.children.size(); i += 2) {
        const yaml::Node& k = m.children[i];
        const yaml::Node& v = m.children[i + 1];
        if (!k.IsScalar()) {
            errs.push_back(Where(k) + "a key must be a scalar");
            continue;
        }
        std::string key = prefix.empty() ? k.value : prefix + "." + k.value;
        auto [it, fresh] = seen.emplace(k.value, k.start.line);
        if (!fresh) {
            errs.push_back(fmt::format("{}key {} is written twice (first on line {})", Where(k), text::Quote(key),
                                       it->second));
            continue;
        }
        // A key written literally as "server.port" would otherwise join into a valid path and pass
        // for the nested field.
        const Field* f = k.value.find('.') == std::string::npos ? FindField(key) : nullptr;
        bool section = !f && k.value.find('.') == std::string::npos && IsSection(key);
        if (!f && !section) {
            errs.push_back(fmt::format("{}unknown key {}", Where(k), text::Quote(key)));
            continue;
        }
        if (yaml::IsNull(v)) continue;  // an empty or null value keeps the default
        auto fail = [&](const Error& e) { errs.push_back(fmt::format("{}{}: {}", Where(v), key, e.Text())); };
        if (section) {
            if (!v.IsMapping()) {
                fail(Errorf("cannot read {} as a section", yaml::Describe(v)));
                continue;
            }
            Walk(v, key, c, errs);
            continue;
        }
        switch (f->Kind()) {
            case FieldKind::Int:
                if (auto r = yaml::AsInt(v)) f->Set(c, *r); else fail(r.error());
                break;
            case FieldKind::Bool:
                if (auto r = yaml::AsBool(v)) f->Set(c, *r); else fail(r.error());
                break;
            case FieldKind::Text:
                if (auto r = yaml::AsText(v)) f->Set(c, *r); else fail(r.error());
                break;
            case FieldKind::QRSize: {
                auto t = yaml::AsText(v);
                if (!t) {
                    fail(t.error());
                    break;
                }
                auto q = ParseQRSize(*t);
                // A size that does not parse stores an empty QRSize and also records an error, so
                // decoding still fails as a whole.
                f->Set(c, q ? *q : QRSize{});
                if (!q) fail(q.error());
                break;
            }
        }
    }
}

}  // namespace

// On failure c may already hold some decoded fields, so its contents count only on success.
Result<void> DecodeInto(const yaml::Document& doc, Config& c) {
    if (!yaml::HasContent(doc)) return {};
    const yaml::Node& root = *doc.root;
    std::vector<std::string> errs;
    if (!root.IsMapping()) {
        errs.push_back(fmt::format("{}the settings must be a mapping, not {}", Where(root), yaml::Describe(root)));
    } else {
        Walk(root, "", c, errs);
    }
    if (errs.empty()) return {};
    return Fail(Error::New(text::JoinStrings(errs, "\n")));
}

std::string ProblemText(const yaml::Document& doc, std::span<const Problem> problems) {
    std::vector<std::string> lines;
    for (const auto& p : problems) {
        // Find gives null for a key the document lacks, and the message then has no line.
        const yaml::Node* at = p.word ? yaml::Find(doc, text::Split(p.key, ".")) : nullptr;
        lines.push_back(fmt::format("{}{}: {}", at ? Where(*at) : "", p.key, p.message));
    }
    return text::JoinStrings(lines, "\n");
}

}  // namespace kvirn::config
