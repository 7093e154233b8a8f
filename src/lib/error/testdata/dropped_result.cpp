// Compiled by nodiscard_check.cmake: with DROP defined it must fail to build.
#include "lib/error/error.hpp"

namespace {
kvirn::Result<void> Save() { return {}; }
}  // namespace

int main() {
#ifdef DROP
    Save();
#else
    (void)Save();
#endif
    return 0;
}
