/*
 * Builds and searches error nodes held by shared pointers. A node is filled first and then handed
 * to its Error as const, so copies of an Error share one node and a further cause or sentinel
 * means a new node. FindPayload and Is walk from a node into its causes, while Text only returns
 * what was composed when the node was made.
 */
#include "lib/error/error.hpp"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kvirn {

namespace {
const std::string kNil = "<nil>";
}

Error Error::New(std::string text) {
    auto n = std::make_shared<Node>();
    n->text = std::move(text);
    return Error(std::move(n));
}

Error Error::WithCause(std::string text, Error cause) {
    auto n = std::make_shared<Node>();
    n->text = std::move(text);
    if (cause) n->causes.push_back(std::move(cause));
    return Error(std::move(n));
}

// Only the addresses of the other sentinels are kept, for comparison. This does not keep them
// alive, so they must live as long as errors are compared with them.
Error Error::Sentinel(std::string text, std::vector<Error> same) {
    auto n = std::make_shared<Node>();
    n->text = std::move(text);
    for (auto& s : same)
        if (s) n->same.push_back(s.node_.get());
    return Error(std::move(n));
}

// Nodes are shared and const, hence the copy: it keeps text, causes, payload and earlier
// equalities but has an identity of its own.
Error Error::AlsoIs(std::vector<Error> same) const {
    if (!node_) return {};
    auto n = std::make_shared<Node>(*node_);
    for (auto& s : same)
        if (s) n->same.push_back(s.node_.get());
    return Error(std::move(n));
}

Error Error::Join(std::vector<Error> errs) {
    std::vector<Error> set;
    std::string text;
    for (auto& e : errs) {
        if (!e) continue;
        // Tested on set, not on text, so that an error with an empty text still gets its
        // separator.
        if (!set.empty()) text += '\n';
        text += e.Text();
        set.push_back(std::move(e));
    }
    if (set.empty()) return {};
    auto n = std::make_shared<Node>();
    n->text = std::move(text);
    n->causes = std::move(set);
    return Error(std::move(n));
}

const std::string& Error::Text() const { return node_ ? node_->text : kNil; }

std::vector<Error> Error::Causes() const { return node_ ? node_->causes : std::vector<Error>{}; }

Error Error::Unwrap() const {
    if (!node_ || node_->causes.empty()) return {};
    return node_->causes.front();
}

const void* Error::FindPayload(const std::type_info& t, Error* at) const {
    if (!node_) return nullptr;
    // The type must match exactly; asking for a base class of the payload finds nothing. The
    // handle at is written only on a hit, so Find returns an empty one on a miss.
    if (node_->type && *node_->type == t) {
        if (at) *at = *this;
        return node_->payload.get();
    }
    for (const auto& c : node_->causes)
        if (const void* p = c.FindPayload(t, at)) return p;
    return nullptr;
}

bool Error::Is(const Error& target) const {
    if (!node_ || !target.node_) return !node_ && !target.node_;
    const Node* want = target.node_.get();
    if (node_.get() == want) return true;
    // One step only: the equalities listed by s itself are not followed.
    for (const Node* s : node_->same)
        if (s == want) return true;
    for (const auto& c : node_->causes)
        if (c.Is(target)) return true;
    return false;
}

Error Wrap(const Error& cause, std::string_view ctx) {
    std::string text(ctx);
    text += ": ";
    text += cause.Text();
    return Error::WithCause(std::move(text), cause);
}

std::string ErrnoText(int err) {
    char buf[256];
    // This form of strerror_r returns the text, which need not lie in buf, so s is read and not
    // buf.
    const char* s = strerror_r(err, buf, sizeof buf);
    std::string text = s ? s : "unknown error";
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

Error SysError(std::string_view op, std::string_view path, int err) {
    std::string text(op);
    if (!path.empty()) {
        text += ' ';
        text += path;
    }
    text += ": ";
    text += ErrnoText(err);
    return Error::WithPayload(std::move(text), Errno{err});
}

void MustFailed(const Error& err, const char* expr, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: MUST(%s): %s\n", file, line, expr, err.Text().c_str());
    std::fflush(stderr);
    std::abort();
}

bool IsNotExist(const Error& e) {
    const Errno* n = e.As<Errno>();
    return n && n->code == ENOENT;
}

}  // namespace kvirn
