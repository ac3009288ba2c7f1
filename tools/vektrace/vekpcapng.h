// Writing a capture as pcapng: one section, one interface, one enhanced
// packet block per frame (microsecond time stamps), in the host's byte
// order, which the format records. Readers such as libpcap, tshark and
// vektrace -r read it back.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace vektrace {

class PcapngWriter {
public:
    PcapngWriter() = default;
    PcapngWriter(const PcapngWriter &) = delete;
    PcapngWriter &operator=(const PcapngWriter &) = delete;
    ~PcapngWriter() { close(); }

    // Creates the file with its section and interface (link type and snap
    // length as pcap names them); false with errno set when it cannot.
    bool open(const std::string &path, int link_type, uint32_t snap_len);
    // One frame captured at sec.usec, of orig_len bytes of which frame holds
    // the captured part; false when the write failed.
    bool write(int64_t sec, int64_t usec, std::span<const uint8_t> frame, uint32_t orig_len);
    // Flushes and closes; false when a write or the close failed.
    bool close();

private:
    bool block(uint32_t type, std::span<const uint8_t> body);
    FILE *out_ = nullptr;
    bool ok_ = true;
};

}  // namespace vektrace
