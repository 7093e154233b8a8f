// The check a service's factory makes of its collaborators before it builds the service.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "lib/error/error.hpp"

namespace kvirn {

// One collaborator: its name in the Deps struct and whether it was given.
struct Need {
    std::string_view Name;
    bool Given;
};

// Fails with "<service>: missing <name>[, <name>...]" when a required collaborator is absent.
inline Result<void> RequireDeps(std::string_view service, std::initializer_list<Need> needs) {
    std::string missing;
    for (const auto& n : needs) {
        if (n.Given) continue;
        if (!missing.empty()) missing += ", ";
        missing += n.Name;
    }
    if (missing.empty()) return {};
    return Fail(Error::New(std::string(service) + ": missing " + missing));
}

}  // namespace kvirn
