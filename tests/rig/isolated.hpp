// Guards for tests that start the program or anything that may probe public addresses.
#pragma once

#include <gtest/gtest.h>
#include <net/if.h>

#include <cstdlib>
#include <string>

namespace rig {

// True when this process runs inside the rig: only loopback and KVIRN_RIG=1.
inline bool Isolated() {
    const char* inRig = std::getenv("KVIRN_RIG");
    if (!inRig || std::string(inRig) != "1") return false;
    struct if_nameindex* list = if_nameindex();
    if (!list) return false;
    bool onlyLo = true;
    for (auto* p = list; p->if_index != 0; ++p)
        if (std::string(p->if_name) != "lo") onlyLo = false;
    if_freenameindex(list);
    return onlyLo;
}

inline bool Required() {
    const char* r = std::getenv("KVIRN_RIG_REQUIRED");
    return r && std::string(r) == "1";
}

}  // namespace rig

// Skips the test outside the rig (fails instead where the rig is required).
#define RIG_REQUIRE_ISOLATED_NETWORK()                                                   \
    do {                                                                                 \
        if (!::rig::Isolated()) {                                                        \
            if (::rig::Required()) FAIL() << "rig: not inside the isolated test network"; \
            GTEST_SKIP() << "needs the test rig (tests/rig/run)";                        \
        }                                                                                \
    } while (0)

// Skips the test when a peer it needs is missing (fails instead where the rig is required).
#define RIG_REQUIRE_PEER(ok, what)                                               \
    do {                                                                         \
        if (!(ok)) {                                                             \
            if (::rig::Required()) FAIL() << "rig: missing peer: " << (what);   \
            GTEST_SKIP() << "missing peer: " << (what);                          \
        }                                                                        \
    } while (0)
