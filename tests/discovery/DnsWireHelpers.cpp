/*
 * Builds DNS messages from small byte vectors and decodes whole messages into plain structs, both
 * in network byte order. The builders for header and question only line up the integer and name
 * encoders and let concat join the results. For decoding, a Reader walks a cursor over the
 * caller's buffer, and each field starts where the one before it ended, so reads must follow wire
 * order. Reader reports running past the end by throwing, which decode turns into ok being false.
 */
#include "discovery/DnsWireHelpers.h"

#include <stdexcept>

namespace DnsWire
{

// Each label becomes a length byte followed by its characters: "a.bc" and "a.bc." both give 1 a 2
// b c 0, and an empty string gives just the 0. Labels must stay within 63 bytes, because a larger
// length byte does not mark a plain label in DNS.
Bytes name(const std::string& dotted)
{
    Bytes out;
    size_t pos = 0;
    while (pos < dotted.size())
    {
        size_t dot = dotted.find('.', pos);
        if (dot == std::string::npos)
            dot = dotted.size();
        out.push_back(static_cast<uint8_t>(dot - pos));
        out.insert(out.end(), dotted.begin() + static_cast<long>(pos), dotted.begin() + static_cast<long>(dot));
        pos = dot + 1;
    }
    out.push_back(0);
    return out;
}

Bytes u16(uint16_t value)
{
    // High byte first: 0x1234 gives 0x12, 0x34, the cast dropping the bits above the low byte.
    return Bytes{static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

Bytes u32(uint32_t value)
{
    return Bytes{static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
                 static_cast<uint8_t>(value)};
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes header(uint16_t id, uint16_t flags, uint16_t questions, uint16_t answers, uint16_t authority, uint16_t additional)
{
    return concat({u16(id), u16(flags), u16(questions), u16(answers), u16(authority), u16(additional)});
}

Bytes question(const std::string& dotted, uint16_t type, uint16_t rclass)
{
    return concat({name(dotted), u16(type), u16(rclass)});
}

namespace
{

struct Reader
{
    const uint8_t* m;
    size_t length;
    size_t pos = 0;

    uint8_t byte(size_t at) const
    {
        if (at >= length)
            throw std::runtime_error("past end");
        return m[at];
    }
    uint16_t read16()
    {
        // Both bytes are bounds-checked before pos moves, so a throw here leaves the cursor in
        // place.
        uint16_t v = static_cast<uint16_t>((byte(pos) << 8) | byte(pos + 1));
        pos += 2;
        return v;
    }
    uint32_t read32()
    {
        // The high half is read in its own statement because the two operands of | have no fixed
        // evaluation order, and the other order would swap the halves.
        uint32_t v = (static_cast<uint32_t>(read16()) << 16);
        return v | read16();
    }
    // Decodes the name at *at and moves *at past it in its own stream.
    std::string nameAt(size_t& at) const
    {
        std::string text;
        size_t p = at;
        bool jumped = false;
        // Every label and every pointer uses up one pass, so a pointer leading back to itself ends
        // in the throw below instead of looping forever.
        for (int guard = 0; guard < 200; ++guard)
        {
            uint8_t b = byte(p);
            if (b >= 0xC0)
            {
                // The low six bits and the next byte form an offset from the start of the message:
                // C0 0C gives 12. Only the first pointer moves at, to just behind its two bytes,
                // since later labels lie elsewhere.
                size_t target = static_cast<size_t>((b & 0x3F) << 8) | byte(p + 1);
                if (!jumped)
                    at = p + 2;
                jumped = true;
                p = target;
                continue;
            }
            if (b == 0)
            {
                if (!jumped)
                    at = p + 1;
                return text.empty() ? "." : text;
            }
            for (size_t i = 0; i < b; ++i)
                text.push_back(static_cast<char>(byte(p + 1 + i)));
            text.push_back('.');
            p += 1 + b;
        }
        throw std::runtime_error("name loop");
    }
    std::string name() { return nameAt(pos); }

    Record record()
    {
        Record r;
        r.name = name();
        r.type = read16();
        r.rclass = read16();
        r.ttl = read32();
        uint16_t dataLength = read16();
        size_t dataStart = pos;
        // Checked before the copy, which uses raw pointers and so bypasses byte().
        if (dataStart + dataLength > length)
            throw std::runtime_error("data past end");
        r.data.assign(m + dataStart, m + dataStart + dataLength);
        if (r.type == 12)
        {
            // The name is decoded from the whole message and not from r.data, because a pointer in
            // it counts from the message start.
            size_t at = dataStart;
            r.target = nameAt(at);
        }
        else if (r.type == 33)
        {
            pos = dataStart;
            r.priority = read16();
            r.weight = read16();
            r.port = read16();
            r.target = name();
        }
        else if (r.type == 16)
        {
            // Data is a run of length-prefixed strings: 1 a 2 b c gives "a" and "bc", a zero
            // length gives an empty string, and empty data gives none.
            size_t at = 0;
            while (at < r.data.size())
            {
                size_t n = r.data[at];
                if (at + 1 + n > r.data.size())
                    throw std::runtime_error("txt past end");
                r.strings.emplace_back(r.data.begin() + static_cast<long>(at) + 1,
                                       r.data.begin() + static_cast<long>(at + 1 + n));
                at += 1 + n;
            }
        }
        // The record's stated length decides where the next record begins, however much of the
        // data the branches above consumed.
        pos = dataStart + dataLength;
        return r;
    }
};

} // namespace

Message decode(const uint8_t* bytes, size_t length)
{
    Message message;
    Reader reader{bytes, length};
    try
    {
        message.id = reader.read16();
        message.flags = reader.read16();
        uint16_t counts[4];
        for (uint16_t& count : counts)
            count = reader.read16();
        for (uint16_t i = 0; i < counts[0]; ++i)
        {
            Question q;
            q.name = reader.name();
            q.type = reader.read16();
            q.rclass = reader.read16();
            message.questions.push_back(q);
        }
        for (uint16_t i = 0; i < counts[1]; ++i)
            message.answers.push_back(reader.record());
        for (uint16_t i = 0; i < counts[2]; ++i)
            message.authority.push_back(reader.record());
        for (uint16_t i = 0; i < counts[3]; ++i)
            message.additional.push_back(reader.record());
        // Bytes left over after the last counted record also make the message not ok.
        message.ok = reader.pos == length;
    }
    catch (const std::exception&)
    {
        // What was decoded before the fault stays in the message, so callers must look at ok
        // first.
        message.ok = false;
    }
    return message;
}

} // namespace DnsWire
