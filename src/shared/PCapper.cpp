/*
 * Appends payloads to a capture file as records that packet tools can read. open stores the path
 * and cap and leaves the file work to reopen; write makes up the frame headers and calls reopen
 * again when the cap would be passed. Both kinds of header are built in _scratch, so it is zeroed
 * before each use.
 */
#include "shared/PCapper.h"

#include <cstring>
#include <ctime>

namespace
{

void putHost32(unsigned char* p, uint32_t v)
{
    std::memcpy(p, &v, sizeof(v));
}
void putHost16(unsigned char* p, uint16_t v)
{
    std::memcpy(p, &v, sizeof(v));
}
void putBig16(unsigned char* p, uint16_t v)
{
    // Packet headers need network order; the pcap headers stay in host order, which readers detect
    // from the magic.
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v & 0xff);
}

} // namespace

PCapper::~PCapper()
{
    close();
}

bool PCapper::open(const char* path, bool create, unsigned maxMb)
{
    close();
    _sizeCap = static_cast<uint64_t>(maxMb) * kPcapBytesPerMb;
    _path = path != nullptr ? path : "";
    return reopen(create);
}

void PCapper::close()
{
    if (_file != nullptr)
    {
        std::fclose(_file);
        _file = nullptr;
    }
}

bool PCapper::reopen(bool create)
{
    _written = 0;
    if (_path.empty())
        return false;
    if (create)
    {
        _file = std::fopen(_path.c_str(), "wb");
    }
    else
    {
        // "r+" rather than "a": a missing file is an error here, not a new
        // capture without a global header.
        _file = std::fopen(_path.c_str(), "r+b");
        // An "r+" stream starts at offset 0, where new records would overwrite the old ones.
        if (_file != nullptr && std::fseek(_file, 0, SEEK_END) != 0)
            close();
    }
    if (_file != nullptr && create)
    {
        unsigned char* h = _scratch;
        std::memset(h, 0, kPcapGlobalHeaderSize);
        putHost32(h + 0, kPcapMagic);
        putHost16(h + 4, kPcapVersionMajor);
        putHost16(h + 6, kPcapVersionMinor);
        putHost32(h + 16, kPcapSnapLength);
        putHost32(h + 20, kPcapLinkTypeEthernet);
        std::fwrite(h, 1, kPcapGlobalHeaderSize, _file);
        std::fflush(_file);
    }
    return _file != nullptr;
}

void PCapper::write(const void* payload, size_t length)
{
    // With a cap of 1 MB and 999000 bytes written, a 1000-byte payload adds 1058, which makes
    // 1000058 and restarts the file. A record larger than the whole cap is still written after the
    // restart.
    if (_sizeCap != 0 && _written + length + kPcapRecordHeaderSize > _sizeCap)
    {
        _written = 0;
        close();
        if (!reopen(true))
            return;
    }
    if (_file == nullptr || payload == nullptr || length == 0)
        return;

    struct timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    // 42 is Ethernet 14, IPv4 20 and UDP 8: a 1000-byte payload gives a frame of 1042, an IPv4
    // length of 1028 and a UDP length of 1008.
    const uint32_t frameLength = static_cast<uint32_t>(length + 42);

    unsigned char* h = _scratch;
    std::memset(h, 0, kPcapRecordHeaderSize);
    putHost32(h + 0, static_cast<uint32_t>(now.tv_sec));
    putHost32(h + 4, static_cast<uint32_t>(now.tv_nsec / 1000));
    putHost32(h + 8, frameLength);
    putHost32(h + 12, frameLength);
    // Ethernet: both addresses zero, then the IPv4 EtherType.
    putBig16(h + 28, 0x0800);
    // IPv4: lengths keep their low 16 bits only; checksum left 0.
    h[30] = 0x45;
    putBig16(h + 32, static_cast<uint16_t>(length + 28));
    h[38] = kPcapIpTtl;
    h[39] = 17;
    // UDP
    putBig16(h + 50, kPcapUdpSourcePort);
    putBig16(h + 52, kPcapUdpDestinationPort);
    putBig16(h + 54, static_cast<uint16_t>(length + 8));

    std::fwrite(h, 1, kPcapRecordHeaderSize, _file);
    std::fwrite(payload, 1, length, _file);
    std::fflush(_file);
    _written += kPcapRecordHeaderSize + length;
}
