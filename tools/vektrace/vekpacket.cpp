// From a captured frame to its UDP datagram. Loopback datagrams of up to
// 4096 bytes are never fragmented, so a fragment is simply not a datagram here.
#include "vekpacket.h"

namespace vektrace {
namespace {

constexpr uint16_t kEtherIpv4 = 0x0800;
constexpr uint16_t kEtherVlan = 0x8100;
constexpr uint8_t kProtoUdp = 17;
constexpr size_t kUdpHeader = 8;

uint16_t be16(std::span<const uint8_t> b, size_t off) { return uint16_t(b[off] << 8 | b[off + 1]); }

uint32_t be32(std::span<const uint8_t> b, size_t off) { return uint32_t(be16(b, off)) << 16 | be16(b, off + 2); }

// Offset of the IPv4 header after the link header; nullopt when the frame
// carries something else.
std::optional<size_t> ipv4_offset(int link, std::span<const uint8_t> f) {
    switch (link) {
    case LINK_NULL:
        // The family is in the capturing host's byte order: AF_INET is 2 on every host.
        if (f.size() < 4 || !((f[0] == 2 && f[3] == 0) || (f[3] == 2 && f[0] == 0))) return std::nullopt;
        return 4;
    case LINK_ETHERNET: {
        size_t off = 12;
        if (f.size() >= off + 2 && be16(f, off) == kEtherVlan) off += 4;
        if (f.size() < off + 2 || be16(f, off) != kEtherIpv4) return std::nullopt;
        return off + 2;
    }
    case LINK_RAW:
    case LINK_RAW_FILE:
        return 0;
    case LINK_LINUX_SLL:
        if (f.size() < 16 || be16(f, 14) != kEtherIpv4) return std::nullopt;
        return 16;
    case LINK_LINUX_SLL2:
        if (f.size() < 20 || be16(f, 0) != kEtherIpv4) return std::nullopt;
        return 20;
    default:
        return std::nullopt;
    }
}

}  // namespace

std::optional<Datagram> udp_datagram(int link, std::span<const uint8_t> f, double time) {
    std::optional<size_t> ip = ipv4_offset(link, f);
    if (!ip || f.size() < *ip + 20) return std::nullopt;
    std::span<const uint8_t> h = f.subspan(*ip);
    size_t ihl = size_t(h[0] & 0x0f) * 4;
    if ((h[0] >> 4) != 4 || ihl < 20 || h.size() < ihl + kUdpHeader || h[9] != kProtoUdp) return std::nullopt;
    if ((be16(h, 6) & 0x3fff) != 0) return std::nullopt;  // a fragment: more follow, or not the first
    size_t total = be16(h, 2);
    std::span<const uint8_t> udp = h.subspan(ihl);
    size_t udp_len = be16(udp, 4);
    if (total < ihl + udp_len || udp_len < kUdpHeader || udp.size() < udp_len) return std::nullopt;
    Datagram d;
    d.time = time;
    d.src = {be32(h, 12), be16(udp, 0)};
    d.dst = {be32(h, 16), be16(udp, 2)};
    d.payload = udp.subspan(kUdpHeader, udp_len - kUdpHeader);
    return d;
}

}  // namespace vektrace
