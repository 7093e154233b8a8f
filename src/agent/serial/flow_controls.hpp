// Serial transport of ESC/POS receipt printers.
#pragma once

#include <span>
#include <string_view>

namespace kvirn::agent::serial {

// The flow-control modes a serial printer connection supports, in the order offered:
// "none", "rts-cts", "dtr-dsr", "xon-xoff".
std::span<const std::string_view> FlowControls();

}  // namespace kvirn::agent::serial
