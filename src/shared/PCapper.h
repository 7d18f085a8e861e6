#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// Classic pcap layout of the capture files (see docs/buffers-and-capture.md).
constexpr uint32_t kPcapMagic = 0xa1b2c3d4; // microsecond time stamps, host byte order
constexpr uint16_t kPcapVersionMajor = 2;
constexpr uint16_t kPcapVersionMinor = 4;
constexpr uint32_t kPcapSnapLength = 0x200000;
constexpr uint32_t kPcapLinkTypeEthernet = 1;
constexpr size_t kPcapGlobalHeaderSize = 24;
// 16 bytes of record header, then made-up Ethernet (14), IPv4 (20) and UDP (8) headers.
constexpr size_t kPcapRecordHeaderSize = 58;
constexpr uint16_t kPcapUdpSourcePort = 998;
constexpr uint16_t kPcapUdpDestinationPort = 999;
constexpr uint8_t kPcapIpTtl = 63;
// Capture caps are given in decimal megabytes.
constexpr uint64_t kPcapBytesPerMb = 1000000;

// Writes payloads into a pcap file, each wrapped in a made-up Ethernet/IPv4/
// UDP frame from 0.0.0.0:998 to 0.0.0.0:999. A record that would take the
// file past its size cap starts the same file over.
//
// Not thread-safe: one thread owns a capper and makes every call.
class PCapper
{
  public:
    PCapper() = default;
    PCapper(const PCapper&) = delete;
    PCapper& operator=(const PCapper&) = delete;
    virtual ~PCapper();

    // With create the file is truncated and gets a new global header; without
    // it an existing capture is continued (records appended, header neither
    // written nor checked). maxMb of 0 means no cap.
    bool open(const char* path, bool create, unsigned maxMb);
    void write(const void* payload, size_t length);
    void close();

  private:
    bool reopen(bool create);

    std::string _path;
    FILE* _file = nullptr;
    // 64-bit: a cap of 4295 MB or more does not fit 32 bits.
    uint64_t _sizeCap = 0;
    uint64_t _written = 0; // record bytes since the file was last opened; the global header is not counted
    unsigned char _scratch[kPcapRecordHeaderSize] = {};
};
