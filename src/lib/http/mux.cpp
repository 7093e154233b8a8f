/*
 * Turns route patterns into lists of segments and picks the one route that serves a request.
 * Handle checks a pattern and appends it to routes_; Find walks that list, has Matches test each
 * candidate against the path's segments and keeps the winner by MoreSpecific. ServeHTTP tries in
 * this order: a redirect to the cleaned path, a direct match, a redirect to the path with a final
 * "/", 405 and 404. LaneOf and PatternOf use the same search without running a handler. routes_ is
 * read without a lock, so registration must be finished before requests arrive.
 */
#include "lib/http/mux.hpp"

#include <algorithm>
#include <set>

namespace kvirn::http {

namespace {

bool ValidMethod(std::string_view m) {
    if (m.empty()) return false;
    return std::all_of(m.begin(), m.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The segments of an escaped path, unescaped one by one ("%2F" stays inside its segment);
// trailing is whether the path ends in "/".
std::vector<std::string> SplitPath(std::string_view escaped, bool* trailing) {
    std::vector<std::string> segs;
    *trailing = escaped.ends_with('/');
    std::string_view p = escaped;
    if (p.starts_with('/')) p.remove_prefix(1);
    // For "/" the leading slash was also the final one, so p is already empty here and removing a
    // suffix would be undefined. "/a/b/" yields two segments, "/" none.
    if (*trailing && !p.empty()) p.remove_suffix(1);
    if (p.empty()) return segs;
    size_t i = 0;
    while (true) {
        size_t j = p.find('/', i);
        std::string_view raw = p.substr(i, j == std::string_view::npos ? p.size() - i : j - i);
        auto un = PathUnescape(raw);
        // A segment with a bad escape is kept as received, so splitting itself cannot fail.
        segs.push_back(un ? *un : std::string(raw));
        if (j == std::string_view::npos) break;
        i = j + 1;
    }
    return segs;
}

}  // namespace

Result<void> Mux::Handle(std::string_view pattern, Handler h, Lane lane) {
    auto bad = [&](std::string_view why) {
        return kvirn::Fail(Errorf("http: invalid pattern \"{}\": {}", pattern, why));
    };
    auto rt = std::make_unique<Route>();
    rt->pattern = std::string(pattern);
    std::string_view p = pattern;
    // Without a blank the method stays empty and the route takes any method. A pattern that starts
    // with a blank gets an empty method here and fails in ValidMethod.
    if (size_t sp = p.find_first_of(" \t"); sp != std::string_view::npos) {
        rt->method = std::string(p.substr(0, sp));
        p = p.substr(sp);
        while (!p.empty() && (p[0] == ' ' || p[0] == '\t')) p.remove_prefix(1);
        if (!ValidMethod(rt->method)) return bad("bad method");
    }
    if (!p.starts_with('/')) return bad("path must start with \"/\"");
    if (!h) return bad("nil handler");
    bool slash = false;
    std::vector<std::string> raw;
    {
        std::string_view q = p.substr(1);
        slash = q.empty() || q.ends_with('/');
        if (!q.empty() && slash) q.remove_suffix(1);
        size_t i = 0;
        // The condition only skips the root pattern: q does not shrink in the loop, and the break
        // after the last segment ends it.
        while (!q.empty()) {
            size_t j = q.find('/', i);
            raw.emplace_back(q.substr(i, j == std::string_view::npos ? q.size() - i : j - i));
            if (j == std::string_view::npos) break;
            i = j + 1;
        }
    }
    for (size_t i = 0; i < raw.size(); ++i) {
        const std::string& s = raw[i];
        if (s.empty()) return bad("empty segment");
        if (s == "{$}") {
            // slash still tells whether the pattern itself ended in "/", so "/a/{$}/" is refused
            // just like "/{$}/x".
            if (i + 1 != raw.size() || slash) return bad("{$} not at the end");
            rt->exact = true;
            slash = true;
            continue;
        }
        Segment seg;
        if (s.front() == '{') {
            if (s.back() != '}' || s.size() < 3) return bad("bad wildcard");
            seg.wild = true;
            seg.text = s.substr(1, s.size() - 2);
        } else {
            if (s.find_first_of("{}") != std::string::npos) return bad("bad wildcard");
            // Literals are kept unescaped because SplitPath unescapes the request's segments too;
            // "/p%69n" and "/pin" are the same route.
            auto un = PathUnescape(s);
            if (!un) return bad("bad escape");
            seg.text = *un;
        }
        rt->segs.push_back(std::move(seg));
    }
    // "{$}" matches only the path with its final "/"; other patterns ending in "/" cover
    // the subtree.
    rt->subtree = slash && !rt->exact;
    // Wildcard names do not count: "GET /x/{id}" and "GET /x/{other}" conflict because they match
    // the same paths. Overlaps such as "/items/{id}" and "/items/new" are allowed and left to
    // MoreSpecific.
    for (auto& o : routes_) {
        if (o->method != rt->method || o->subtree != rt->subtree || o->exact != rt->exact ||
            o->segs.size() != rt->segs.size())
            continue;
        bool same = true;
        for (size_t i = 0; i < o->segs.size() && same; ++i)
            same = o->segs[i].wild == rt->segs[i].wild &&
                   (o->segs[i].wild || o->segs[i].text == rt->segs[i].text);
        if (same)
            return kvirn::Fail(Errorf("http: pattern \"{}\" conflicts with pattern \"{}\"",
                                      pattern, o->pattern));
    }
    rt->h = std::move(h);
    rt->lane = lane;
    // Appended after the last check, so a refused pattern leaves the table unchanged.
    routes_.push_back(std::move(rt));
    return {};
}

bool Mux::Matches(const Route& rt, const std::vector<std::string>& segs, bool trailing,
                  Match* m) const {
    // Route "/" (no segments, subtree) covers every path.
    if (rt.subtree) {
        if (segs.size() < rt.segs.size()) return false;
        // "/ui/" does not match "/ui" itself; ServeHTTP redirects that path instead.
        if (segs.size() == rt.segs.size() && !trailing && !rt.segs.empty()) return false;
    } else {
        if (segs.size() != rt.segs.size()) return false;
        if (trailing != rt.exact) return false;
    }
    for (size_t i = 0; i < rt.segs.size(); ++i) {
        if (rt.segs[i].wild) {
            if (segs[i].empty()) return false;
            // A later segment may still fail after values were added, so the caller passes a new
            // Match for each route and drops it on false.
            if (m) m->values.emplace_back(rt.segs[i].text, segs[i]);
        } else if (rt.segs[i].text != segs[i]) {
            return false;
        }
    }
    return true;
}

// Compares two routes that match the same path. The leftmost position where one is literal and the
// other a wildcard decides: "/items/new" beats "/items/{id}". After that the longer pattern wins,
// then the one that is no subtree, then the one naming a method.
bool Mux::MoreSpecific(const Route& a, const Route& b) {
    size_t n = std::min(a.segs.size(), b.segs.size());
    for (size_t i = 0; i < n; ++i) {
        if (a.segs[i].wild != b.segs[i].wild) return !a.segs[i].wild;
    }
    if (a.segs.size() != b.segs.size()) return a.segs.size() > b.segs.size();
    if (a.subtree != b.subtree) return !a.subtree;
    if (a.method.empty() != b.method.empty()) return !a.method.empty();
    return false;
}

Mux::Match Mux::Find(std::string_view method, const std::vector<std::string>& segs,
                     bool trailing, bool anyMethod) const {
    Match best;
    for (auto& rt : routes_) {
        if (!anyMethod && !rt->method.empty() && rt->method != method &&
            !(method == "HEAD" && rt->method == "GET"))
            continue;
        Match m;
        if (!Matches(*rt, segs, trailing, &m)) continue;
        m.route = rt.get();
        // On a tie the route registered first stays, as happens with anyMethod when two routes
        // differ only in their methods.
        if (!best.route || MoreSpecific(*rt, *best.route)) best = std::move(m);
    }
    return best;
}

const Mux::Route* Mux::RouteOf(std::string_view method, std::string_view path) const {
    // "*" is not a path and must skip CleanPath, which would put a "/" before it.
    std::string escaped = PathEscape(path == "*" ? std::string(path) : CleanPath(path));
    bool trailing = false;
    auto segs = SplitPath(escaped, &trailing);
    return Find(method, segs, trailing, false).route;
}

Lane Mux::LaneOf(std::string_view method, std::string_view path) const {
    const Route* rt = RouteOf(method, path);
    return rt ? rt->lane : Lane::Normal;
}

std::string Mux::PatternOf(std::string_view method, std::string_view path) const {
    const Route* rt = RouteOf(method, path);
    return rt ? rt->pattern : std::string();
}

Handler Mux::AsHandler() {
    // The handler holds a plain pointer to this router, which must outlive it.
    return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

void Mux::ServeHTTP(ResponseWriter& w, Request& r) {
    r.SetPattern({});
    if (r.Method != "CONNECT" && r.Url.Path != "*") {
        std::string clean = CleanPath(r.Url.Path);
        if (clean != r.Url.Path) {
            bool trailing = false;
            auto segs = SplitPath(PathEscape(clean), &trailing);  // sets trailing before Find reads it
            auto target = Find(r.Method, segs, trailing, true);
            if (target.route) r.SetPattern(target.route->pattern);
            std::string loc = PathEscape(clean);
            if (!r.Url.RawQuery.empty()) loc += "?" + r.Url.RawQuery;
            Redirect(w, r, loc, 301);
            return;
        }
    }
    // Splitting the escaped form keeps "%2F" within its segment: "/items/a%2Fb" gives "{id}" the
    // value "a/b" instead of a third segment.
    std::string escaped = r.Url.EscapedPath();
    bool trailing = false;
    auto segs = SplitPath(escaped, &trailing);
    Match m = Find(r.Method, segs, trailing, false);
    if (m.route) {
        r.SetPattern(m.route->pattern);
        {
            // The lock must be released before the handler runs, since PathValue takes the same
            // non-recursive mutex.
            std::lock_guard l(r.state->mu);
            r.state->values = m.values;
        }
        m.route->h(w, r);
        return;
    }
    if (!trailing) {
        bool t2 = false;
        // Looks for a subtree rooted exactly at this path: "/ui" finds "/ui/" and is redirected.
        // If the best match is a "{$}" route there is no redirect. t2 only fills the out
        // parameter, as the added "/" makes trailing true.
        auto with = Find(r.Method, SplitPath(escaped + "/", &t2), true, false);
        if (with.route && with.route->subtree && with.route->segs.size() == segs.size()) {
            r.SetPattern(with.route->pattern);
            std::string loc = escaped + "/";
            if (!r.Url.RawQuery.empty()) loc += "?" + r.Url.RawQuery;
            Redirect(w, r, loc, 301);
            return;
        }
    }
    // Nothing accepts this method, so a route found now is one for another method.
    Match any = Find(r.Method, segs, trailing, true);
    if (any.route) {
        r.SetPattern(any.route->pattern);
        // The set drops duplicates and sorts the names, so a path with only a GET route answers
        // "GET, HEAD".
        std::set<std::string> allow;
        for (auto& rt : routes_) {
            if (rt->method.empty() || !Matches(*rt, segs, trailing, nullptr)) continue;
            allow.insert(rt->method);
            if (rt->method == "GET") allow.insert("HEAD");
        }
        std::string list;
        for (auto& a : allow) list += (list.empty() ? "" : ", ") + a;
        w.Header().Set("Allow", list);
        Error(w, "Method Not Allowed", 405);
        return;
    }
    NotFound(w, r);
}

std::string Mux::PathValue(const Request& r, std::string_view name) {
    std::lock_guard l(r.state->mu);
    for (auto& [k, v] : r.state->values)
        if (k == name) return v;
    return {};
}

}  // namespace kvirn::http
