// Access to files linked into the binary with kvirn_embed(target symbol file).
#pragma once

#include <string_view>

// Use it at namespace scope, where extern "C" is allowed. The view's length is end minus begin, so
// symbols 16 bytes apart give 16 characters; do not count on a terminating zero.
#define KVIRN_EMBEDDED(symbol)                                                        \
    extern "C" const char kvirn_embed_##symbol##_begin[];                             \
    extern "C" const char kvirn_embed_##symbol##_end[];                               \
    inline std::string_view Embedded_##symbol() {                                     \
        return {kvirn_embed_##symbol##_begin,                                         \
                static_cast<size_t>(kvirn_embed_##symbol##_end - kvirn_embed_##symbol##_begin)}; \
    }
