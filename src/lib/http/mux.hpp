// The request router: "METHOD /path" patterns with literal segments, "{name}" for one
// segment, "{$}" for the exact path, and a final "/" for the subtree below. The most specific
// pattern wins; no match answers 404, a path routed only for other methods 405 with Allow.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/http.hpp"
#include "lib/http/server.hpp"

namespace kvirn::http {

// A row of a package's table of routes: the pattern, what serves it, and its lane.
template <class Fn, class Pattern = const char*>
struct RouteEntry {
    Pattern pattern;
    Fn fn;
    Lane lane = Lane::Normal;
};

class Mux {
public:
    Mux() = default;
    Mux(const Mux&) = delete;
    Mux& operator=(const Mux&) = delete;

    // Adds a route, in the server's lane given; a malformed pattern or one registered already
    // fails. A GET route also answers HEAD. Routes are added before serving starts.
    Result<void> Handle(std::string_view pattern, Handler h, Lane lane = Lane::Normal);
    // The lane of the route that a request of this method and path (as sent, uncleaned) is
    // served by; Normal when none matches. Safe from any thread once serving has started.
    Lane LaneOf(std::string_view method, std::string_view path) const;
    // The pattern of that route; empty when none matches.
    std::string PatternOf(std::string_view method, std::string_view path) const;
    // The router as a handler, for the server or the layers around it.
    Handler AsHandler();
    void ServeHTTP(ResponseWriter& w, Request& r);

    // The value of the "{name}" segment of the route that matched r; empty when none.
    static std::string PathValue(const Request& r, std::string_view name);

private:
    struct Segment {
        std::string text;  // unescaped literal, or the wildcard name
        bool wild = false;
    };
    struct Route {
        std::string pattern;
        std::string method;  // empty: any
        std::vector<Segment> segs;
        bool subtree = false;  // ends in "/"
        bool exact = false;    // ends in "{$}"
        Handler h;
        Lane lane = Lane::Normal;
    };
    struct Match {
        const Route* route = nullptr;
        std::vector<std::pair<std::string, std::string>> values;
    };

    bool Matches(const Route& rt, const std::vector<std::string>& segs, bool trailing,
                 Match* m) const;
    static bool MoreSpecific(const Route& a, const Route& b);
    // The route a request of this method and path is served by, or redirected to when cleaned.
    const Route* RouteOf(std::string_view method, std::string_view path) const;
    // The best route for the path among those accepting method (any when empty).
    Match Find(std::string_view method, const std::vector<std::string>& segs, bool trailing,
               bool anyMethod) const;

    std::vector<std::unique_ptr<Route>> routes_;
};

}  // namespace kvirn::http
