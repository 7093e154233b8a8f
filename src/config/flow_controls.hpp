// The flow-control modes of a serial printer connection, as the settings name them.
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace kvirn::config {

// In the order offered: "none", "rts-cts", "dtr-dsr", "xon-xoff".
inline std::span<const std::string_view> FlowControls() {
    static constexpr std::array<std::string_view, 4> modes = {"none", "rts-cts", "dtr-dsr", "xon-xoff"};
    return modes;
}

}  // namespace kvirn::config
