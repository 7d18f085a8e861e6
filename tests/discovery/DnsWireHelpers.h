#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Building DNS test messages by hand and reading built ones back, written
// independently of the codec under test.
namespace DnsWire
{

using Bytes = std::vector<uint8_t>;

// "a.b." or "a.b" as uncompressed labels with the zero label.
Bytes name(const std::string& dotted);
Bytes u16(uint16_t value);
Bytes u32(uint32_t value);
Bytes header(uint16_t id, uint16_t flags, uint16_t questions, uint16_t answers, uint16_t authority,
             uint16_t additional);
Bytes question(const std::string& dotted, uint16_t type, uint16_t rclass);
Bytes concat(std::initializer_list<Bytes> parts);

struct Question
{
    std::string name;
    uint16_t type = 0;
    uint16_t rclass = 0;
};

struct Record
{
    std::string name;
    uint16_t type = 0;
    uint16_t rclass = 0;
    uint32_t ttl = 0;
    Bytes data;
    // PTR and SRV target, decoded; SRV priority, weight, port.
    std::string target;
    uint16_t priority = 0;
    uint16_t weight = 0;
    uint16_t port = 0;
    // TXT strings.
    std::vector<std::string> strings;
};

struct Message
{
    bool ok = false;
    uint16_t id = 0;
    uint16_t flags = 0;
    std::vector<Question> questions;
    std::vector<Record> answers;
    std::vector<Record> authority;
    std::vector<Record> additional;
};

// Decodes a whole message (pointers followed); ok false on any fault.
Message decode(const uint8_t* bytes, size_t length);
inline Message decode(const Bytes& bytes)
{
    return decode(bytes.data(), bytes.size());
}

} // namespace DnsWire
