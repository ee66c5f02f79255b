// The bench's current chip, shared by the two faces of the C shim.
#pragma once

#include <memory>

#include "strix/sim/virtual_chip.hpp"

// A fresh chip with the bench's short boot time.
std::shared_ptr<strix::sim::VirtualChip> benchNewChip();
// The chip that the bench_ functions act on from now on.
void benchSetCurrent(std::shared_ptr<strix::sim::VirtualChip> chip);
