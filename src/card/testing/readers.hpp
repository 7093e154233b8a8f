// The readers of the rig's pcscd, for rig tests.
#pragma once

#include <chrono>

#include "lib/error/error.hpp"

namespace kvirn::card::testing {

// Waits until no reader holds a card. A card that the test before took out is still
// reported until pcscd's next look at the reader, so every rig test starts with this.
// Fails naming the readers that still hold one when the deadline has passed.
Result<void> WaitReadersEmpty(std::chrono::seconds deadline = std::chrono::seconds(20));

}  // namespace kvirn::card::testing
