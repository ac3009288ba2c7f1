// From a captured frame to the UDP datagram inside it: link header, IPv4,
// UDP. Pure functions over bytes, so captures of any source are testable.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "vekflow.h"

namespace vektrace {

// Link types of the frames read (pcap's DLT_ values on Linux).
enum LinkType : int {
    LINK_NULL = 0,       // 4-byte address family in host order (BSD loopback)
    LINK_ETHERNET = 1,   // Linux loopback captures look like Ethernet
    LINK_RAW = 12,       // the IPv4 header comes first
    LINK_RAW_FILE = 101, // the same, as some files name it
    LINK_LINUX_SLL = 113,
    LINK_LINUX_SLL2 = 276,
};

// The UDP datagram in an IPv4 frame; nullopt for anything else (other
// protocols, fragments after the first, frames cut short by the capture).
// The payload views the frame's bytes.
std::optional<Datagram> udp_datagram(int link, std::span<const uint8_t> frame, double time);

}  // namespace vektrace
