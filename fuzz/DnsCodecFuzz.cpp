// The DNS message codec, as the mDNS advertiser meets datagrams from the link.
//
// Input: one byte choosing the case, then either a whole received message
// (every entry's name is read, skipped and compared with itself) or a dotted
// name to write and read back.

#include <netinet/in.h>

#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "discovery/DnsCodec.h"

namespace
{

// Reports the full length as sent without touching a socket, so a codec call that takes a send
// function runs without a network.
int discardSend(int, const uint8_t*, size_t length, int, const sockaddr*, socklen_t, void*)
{
    return static_cast<int>(length);
}

// Runs once per entry handed over by parseMessage; context is the size_t counter owned by
// parseWholeMessage.
int checkEntry(DnsCodec::SendFunction, const sockaddr*, socklen_t, const DnsCodec::Entry& entry, const uint8_t* message,
               size_t length, void* context)
{
    ++*static_cast<size_t*>(context);
    // Strictly less, since even the root name takes one byte, while empty data may start right at
    // the end of the message.
    FuzzSupport::check(entry.nameOffset < length, "an entry's name starts outside the message");
    // The offset is checked first so that the subtraction cannot wrap; adding offset and length
    // instead could overflow and pass.
    FuzzSupport::check(entry.dataOffset <= length && entry.dataLength <= length - entry.dataOffset,
                       "an entry's data lies outside the message");

    size_t offset = entry.nameOffset;
    char text[300];
    const size_t written = DnsCodec::extractName(message, length, offset, text, sizeof(text));
    FuzzSupport::check(written <= sizeof(text), "a name's text ran past its buffer");

    size_t skipped = entry.nameOffset;
    const bool valid = DnsCodec::skipName(message, length, skipped);
    FuzzSupport::check(valid, "a handed-over entry has a name that does not read");
    FuzzSupport::check(skipped <= length, "skipping a name left the message");

    // Each side gets its own offset because the comparison moves both, and they must land on the
    // same place.
    size_t left = entry.nameOffset;
    size_t right = entry.nameOffset;
    FuzzSupport::check(DnsCodec::namesEqual(message, length, left, message, length, right),
                       "a name differs from itself");
    FuzzSupport::check(left == right, "comparing a name with itself moved the offsets apart");
    return 0;
}

void parseWholeMessage(const uint8_t* data, size_t size)
{
    sockaddr_in from{};
    from.sin_family = AF_INET;
    size_t entries = 0;
    const size_t handed = DnsCodec::parseMessage(discardSend, data, size, checkEntry, &entries,
                                                 reinterpret_cast<const sockaddr*>(&from), sizeof(from));
    // Not an equality: the callback may run more often than the returned count says, but never
    // less.
    FuzzSupport::check(handed <= entries, "more entries counted than handed over");
}

void writeAndReadBack(const uint8_t* data, size_t size)
{
    // Built with an explicit size, so zero bytes inside the input stay part of the name.
    const std::string name(reinterpret_cast<const char*>(data), size);
    uint8_t message[600];
    DnsCodec::CompressionTable table;
    uint8_t* end = DnsCodec::writeName(message, sizeof(message), message, name.data(), name.size(), table);
    // A name the codec declines to write is a valid outcome, with nothing to read back.
    if (end == nullptr)
        return;
    FuzzSupport::check(end > message && end <= message + sizeof(message), "a written name ran past its buffer");
    const size_t length = static_cast<size_t>(end - message);

    size_t offset = 0;
    FuzzSupport::check(DnsCodec::skipName(message, length, offset), "a written name does not read back");
    FuzzSupport::check(offset == length, "a written name reads back to another length");

    offset = 0;
    char text[600];
    const size_t written = DnsCodec::extractName(message, length, offset, text, sizeof(text));
    // The root name reads back as no text at all, any other with its final dot.
    std::string expected = name;
    // Both "a.b" and "a.b." are expected as "a.b.", while "" and "." both end up empty.
    if (!expected.empty() && expected.back() == '.')
        expected.pop_back();
    if (!expected.empty())
        expected += '.';
    // The sizes are compared first, so memcmp never reads past the expected text.
    FuzzSupport::check(written == expected.size() && std::memcmp(text, expected.data(), written) == 0,
                       "a written name reads back as another text");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSupport::installDiscardingLogger();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Without a first byte there is no case to choose, and size - 1 would wrap.
    if (size == 0)
        return 0;
    // Only the lowest bit counts: 0x00 and 0x02 parse a message, 0x01 writes a name.
    if ((data[0] & 1) == 0)
        parseWholeMessage(data + 1, size - 1);
    else
        writeAndReadBack(data + 1, size - 1);
    return 0;
}
