// Fuzz target: the page markup reader on any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/layout/layout.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto r = kvirn::agent::layout::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)r;  // only crashes and leaks matter
    return 0;
}
