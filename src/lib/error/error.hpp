// Errors as values: an immutable chain of nodes (text, causes, optional typed payload),
// and Result<T>, a std::expected<T, Error> that may not be dropped unread.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kvirn {

class Error {
public:
    // The empty handle: "no error". Functions return it only where a Part says "absent".
    Error() = default;

    // A leaf error with the given text.
    static Error New(std::string text);
    // A node with the given full text whose chain continues at cause ("%w: %v" forms).
    static Error WithCause(std::string text, Error cause);
    // A node carrying a typed payload (a fiscal error, a PKCS#11 code, errno ...).
    template <class T>
    static Error WithPayload(std::string text, T payload, Error cause = {});
    // A sentinel: compared by identity with Is. `same` makes it equal to other sentinels too.
    static Error Sentinel(std::string text, std::vector<Error> same = {});
    // The non-empty errors joined; their texts separated by "\n". Empty when none is set.
    static Error Join(std::vector<Error> errs);

    // A copy of this error that Is also equal to the given sentinels.
    Error AlsoIs(std::vector<Error> same) const;

    explicit operator bool() const { return node_ != nullptr; }
    // The full text; "<nil>" for the empty handle.
    const std::string& Text() const;
    // The direct causes (one for a wrap, several for a join, none for a leaf).
    std::vector<Error> Causes() const;
    // The first cause, or the empty handle.
    Error Unwrap() const;

    // The first payload of type T along the chain (depth first), or nullptr.
    template <class T>
    const T* As() const;
    // Like As, together with the node that carries the payload (to go on below it).
    template <class T>
    std::pair<const T*, Error> Find() const;
    // Whether target's identity is found along the chain.
    bool Is(const Error& target) const;

    bool operator==(const Error& o) const { return node_ == o.node_; }

private:
    struct Node {
        std::string text;
        std::vector<Error> causes;
        std::shared_ptr<const void> payload;
        const std::type_info* type = nullptr;
        std::vector<const Node*> same;  // other sentinels this node equals
    };
    explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
    const void* FindPayload(const std::type_info& t, Error* at = nullptr) const;

    std::shared_ptr<const Node> node_;
};

// A value or the error that stands for it. Dropping one unread is a compile error (-Werror);
// where dropping is the intent, cast to void and say why.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
public:
    using std::expected<T, Error>::expected;
};

// Compares as std::expected does; without it the value comparison of std::expected would
// take a Result on the right for a value.
template <class T, class U>
bool operator==(const Result<T>& a, const Result<U>& b) {
    return static_cast<const std::expected<T, Error>&>(a) == static_cast<const std::expected<U, Error>&>(b);
}

// ctx + ": " + cause text, keeping the cause in the chain ("ctx: %w").
Error Wrap(const Error& cause, std::string_view ctx);

// A leaf error from a fmt format.
template <class... A>
Error Errorf(fmt::format_string<A...> f, A&&... args) {
    return Error::New(fmt::format(f, std::forward<A>(args)...));
}
// Formats the context, then wraps: Wrapf(err, "store: couldn't read {}", path).
template <class... A>
Error Wrapf(const Error& cause, fmt::format_string<A...> f, A&&... args) {
    return Wrap(cause, fmt::format(f, std::forward<A>(args)...));
}

// A failed Result of any type.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// The error number of a failed system call, kept along the chain.
struct Errno {
    int code = 0;
};
// "<op> <path>: <strerror with a lower-case first letter>", carrying Errno.
Error SysError(std::string_view op, std::string_view path, int err);
// The errno text as above, without operation and path.
std::string ErrnoText(int err);
// Whether the chain carries ENOENT.
bool IsNotExist(const Error& e);

namespace detail {
// The value of a checked Result, moved out as a prvalue. A statement expression that ends in
// the xvalue itself loses move-only values in g++ 12.
template <class R>
auto TakeValue(R&& r) {
    if constexpr (std::is_void_v<typename std::remove_cvref_t<R>::value_type>) {
        return;
    } else {
        return std::move(*r);
    }
}
}  // namespace detail

// Propagates a failed Result out of the enclosing function; yields the value otherwise.
#define TRY(...)                                                                  \
    ({                                                                            \
        auto&& kvirn_try_r_ = (__VA_ARGS__);                                      \
        if (!kvirn_try_r_) return ::kvirn::Fail(std::move(kvirn_try_r_).error()); \
        ::kvirn::detail::TakeValue(std::move(kvirn_try_r_));                      \
    })

// Yields the value of a Result, or ends the program with the error text on stderr. For start-up
// code, built-in constants and tests, where a failure is a programming error.
#define MUST(...)                                                                         \
    ({                                                                                    \
        auto&& kvirn_must_r_ = (__VA_ARGS__);                                             \
        if (!kvirn_must_r_)                                                               \
            ::kvirn::MustFailed(kvirn_must_r_.error(), #__VA_ARGS__, __FILE__, __LINE__); \
        ::kvirn::detail::TakeValue(std::move(kvirn_must_r_));                             \
    })

// Writes "<file>:<line>: MUST(<expr>): <error text>" to stderr and aborts.
[[noreturn]] void MustFailed(const Error& err, const char* expr, const char* file, int line);

template <class T>
Error Error::WithPayload(std::string text, T payload, Error cause) {
    auto n = std::make_shared<Node>();
    n->text = std::move(text);
    if (cause) n->causes.push_back(std::move(cause));
    n->payload = std::make_shared<const T>(std::move(payload));
    n->type = &typeid(T);
    return Error(std::move(n));
}

template <class T>
const T* Error::As() const {
    return static_cast<const T*>(FindPayload(typeid(T)));
}

template <class T>
std::pair<const T*, Error> Error::Find() const {
    Error at;
    const void* p = FindPayload(typeid(T), &at);
    return {static_cast<const T*>(p), at};
}

}  // namespace kvirn

// fmt support: an Error formats as its text.
template <>
struct fmt::formatter<kvirn::Error> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const kvirn::Error& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.Text(), ctx);
    }
};
