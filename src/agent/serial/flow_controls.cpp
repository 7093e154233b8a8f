/*
 * Hands out a view of one static list, so the span stays valid throughout the program.
 */
#include "agent/serial/flow_controls.hpp"

#include <array>

namespace kvirn::agent::serial {

std::span<const std::string_view> FlowControls() {
    static constexpr std::array<std::string_view, 4> modes = {"none", "rts-cts", "dtr-dsr", "xon-xoff"};
    return modes;
}

}  // namespace kvirn::agent::serial
