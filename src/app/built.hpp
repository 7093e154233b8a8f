// The root's use of a service factory: the root chose every collaborator itself, so a refusal
// is a wiring fault and ends the process.
#pragma once

#include <cstdlib>
#include <memory>

#include "lib/error/error.hpp"
#include "logging/log.hpp"

namespace kvirn::app {

template <class P>
P Built(Result<P> made) {
    if (!made) {
        logging::Error("Couldn't build a service", {{"err", made.error()}});
        std::abort();
    }
    return std::move(*made);
}

}  // namespace kvirn::app
