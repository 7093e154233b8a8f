// What the client decodes from TaxCore: the token answer and its expiry, command lists and
// audit answers. The first byte picks the decoder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "taxcore/client/client.hpp"
#include "taxcore/client/expiry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    using namespace kvirn::taxcore;
    switch (data[0] % 4) {
        case 0:
            if (auto t = DecodeToken(body)) (void)ParseExpiresAt(t->ExpiresAt);
            break;
        case 1:
            if (auto c = DecodeCommands(body))
                for (const auto& cmd : *c) (void)cmd.String();
            break;
        case 2:
            if (auto s = DecodeAuditStatus(body)) (void)s->String();
            break;
        default:
            (void)ParseExpiresAt(body);
    }
    return 0;
}
