// pcapng blocks: type, total length, body padded to 4 bytes, total length again.
#include "vekpcapng.h"

#include <cstring>
#include <vector>

namespace vektrace {
namespace {

constexpr uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr uint32_t kInterface = 1;
constexpr uint32_t kEnhancedPacket = 6;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;

// Appends v as it lies in memory, so fields take the host's byte order; readers learn that order
// from the magic written the same way. The type of v sets the field's width, hence the casts at
// the calls.
template <typename T>
void put(std::vector<uint8_t> &b, T v) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&v);
    b.insert(b.end(), p, p + sizeof v);
}

}  // namespace

bool PcapngWriter::block(uint32_t type, std::span<const uint8_t> body) {
    std::vector<uint8_t> b;
    // Rounds up to a multiple of 4: a 33-byte body pads to 36, giving a total of 48 with the 12
    // bytes of type and two lengths.
    size_t padded = (body.size() + 3) & ~size_t(3);
    uint32_t total = uint32_t(12 + padded);
    put(b, type);
    put(b, total);
    b.insert(b.end(), body.begin(), body.end());
    b.resize(8 + padded, 0);
    put(b, total);
    // One failed write is remembered: later blocks are skipped and close() still reports it.
    ok_ = ok_ && std::fwrite(b.data(), 1, b.size(), out_) == b.size();
    return ok_;
}

bool PcapngWriter::open(const std::string &path, int link_type, uint32_t snap_len) {
    out_ = std::fopen(path.c_str(), "wb");
    if (!out_) return false;
    std::vector<uint8_t> shb;
    put(shb, kByteOrderMagic);
    put(shb, uint16_t(1));          // version 1.0
    put(shb, uint16_t(0));
    put(shb, int64_t(-1));          // section length: not given
    std::vector<uint8_t> idb;
    put(idb, uint16_t(link_type));
    put(idb, uint16_t(0));
    put(idb, snap_len);             // no options: time stamps in microseconds
    return block(kSectionHeader, shb) && block(kInterface, idb);
}

bool PcapngWriter::write(int64_t sec, int64_t usec, std::span<const uint8_t> frame, uint32_t orig_len) {
    if (!out_) return false;
    // Microseconds since the epoch in 64 bits, stored as two 32-bit halves, high half first
    // whatever the byte order.
    uint64_t stamp = uint64_t(sec) * 1000000u + uint64_t(usec);
    std::vector<uint8_t> epb;
    put(epb, uint32_t(0));          // interface 0
    put(epb, uint32_t(stamp >> 32));
    put(epb, uint32_t(stamp));
    // The unpadded length, which lets a reader tell frame bytes from the padding block() adds.
    put(epb, uint32_t(frame.size()));
    put(epb, orig_len);
    epb.insert(epb.end(), frame.begin(), frame.end());
    return block(kEnhancedPacket, epb);
}

bool PcapngWriter::close() {
    if (!out_) return ok_;
    // fclose comes first so that the file is closed even after a failed write; its flush can
    // itself fail.
    ok_ = std::fclose(out_) == 0 && ok_;
    out_ = nullptr;
    return ok_;
}

}  // namespace vektrace
