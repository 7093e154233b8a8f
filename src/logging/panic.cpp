// g++ ships libbacktrace, which gives source lines; other compilers use the plain backend.
#if defined(__GNUC__) && !defined(__clang__)
#define BOOST_STACKTRACE_USE_BACKTRACE
#endif
#include "logging/panic.hpp"

#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <string_view>

#include <boost/stacktrace.hpp>

namespace kvirn::logging {

namespace {

std::string Demangle(const char* name) {
    int status = 0;
    // __cxa_demangle allocates with malloc, so the owner must release it with free, not delete. On
    // failure the mangled name is returned unchanged.
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

}  // namespace

std::string PanicText(std::exception_ptr e) {
    if (!e) return "<nil>";
    try {
        // Rethrowing is how the stored exception's type is recovered: the handlers below pick the
        // text by type, and what none of them matches falls to the catch-all.
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (const char* s) {
        // A thrown char pointer may be null, and building a std::string from null is undefined.
        return s ? s : "<nil>";
    } catch (const std::string& s) {
        return s;
    } catch (int v) {
        return std::to_string(v);
    } catch (long v) {
        return std::to_string(v);
    } catch (...) {
        auto* t = abi::__cxa_current_exception_type();
        return t ? "exception of type " + Demangle(t->name()) : "unknown exception";
    }
}

std::string CurrentPanic() { return PanicText(std::current_exception()); }

std::string StackText() {
    try {
        // Skips one frame, the innermost, and keeps at most 64.
        return boost::stacktrace::to_string(boost::stacktrace::stacktrace(1, 64));
    } catch (...) {
        return "";
    }
}

std::string TypeName(const std::type_info& t) {
    std::string name = Demangle(t.name());
    constexpr std::string_view root = "kvirn::";
    if (name.starts_with(root)) name.erase(0, root.size());
    // Each pass removes one "::", so searching again from the start still ends.
    for (size_t p; (p = name.find("::")) != std::string::npos;) name.replace(p, 2, ".");
    return name;
}

}  // namespace kvirn::logging
