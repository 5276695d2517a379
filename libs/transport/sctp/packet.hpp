#pragma once
// Structural check of an inbound SCTP packet before usrsctp parses it.
#include <cstdint>
#include <span>

namespace transport::sctp {

// True when the chunks tile the packet (each at least a header long, inside
// it, padding only at the end), INIT, INIT ACK and SHUTDOWN COMPLETE travel
// alone, and the parameters or causes of the chunks that carry them tile
// their chunk. usrsctp 0.9.5 loops forever on an INIT with a zero-length
// parameter for an established association, so such packets never reach it.
bool well_formed(std::span<const std::uint8_t> packet);

}  // namespace transport::sctp
