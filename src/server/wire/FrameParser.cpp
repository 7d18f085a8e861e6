/*
 * Cuts a link's byte stream into frames, wherever the reads happen to split it. Both feed and
 * resume run parse, which checks each header, takes the frame straight from the input or from the
 * assembly buffer, and passes it to deliver for the copy and the hand-over to the sink. A partial
 * frame lives in _assembly between calls, while unparsed bytes behind a saturated sink wait in
 * _held. After a false result the parser must be reset before it is fed or resumed again.
 */
#include "server/wire/FrameParser.h"

#include <algorithm>

#include "server/wire/WireFrame.h"
#include "shared/BufferPool.h"
#include "shared/ILogger.h"
#include "shared/LogBudget.h"

namespace
{

constexpr const char* kTag = "Connection";

// Reads the payload length in network order, so it must see the header before deliver swaps it:
// bytes 0x01 0x2C give 300.
uint16_t bigEndianLength(const unsigned char* header)
{
    return static_cast<uint16_t>((header[8] << 8) | header[9]);
}

} // namespace

FrameParser::FrameParser(BufferPool* pool, const void* logOwner) : _pool(pool), _logOwner(logOwner)
{
    expectHeader();
}

// _bytesNeeded counts down to the end of the current part, header or payload, while _frameBytes
// counts up over both.
void FrameParser::expectHeader()
{
    _expectingHeader = true;
    _bytesNeeded = ProtocolUtils::kFrameHeaderSize;
    _frameBytes = 0;
    _assembly.setSize(0);
}

void FrameParser::reset()
{
    expectHeader();
    _holding = false;
    _held.reset();
}

FrameParser::Parsed FrameParser::failHeader(const char* error)
{
    _lastError = error;
    // A far end causes this at will, once per link it opens (an HTTP request
    // to the TLS port is one): all links share one budget.
    static LogBudget budget(kTag, "lines about refused frame headers", LOG_LEVEL_ERROR);
    if (budget.admit(&budget))
        CV_LOGE(kTag, "{%p} %s", _logOwner, error);
    return Parsed::failed;
}

bool FrameParser::deliver(const unsigned char* frame, size_t length, IFrameSink& sink)
{
    ReferencedBuffer* buffer = _pool->allocate(frame, length);
    if (buffer == nullptr)
    {
        // Parsing goes on although the frame is lost: its length is known, so the next header is
        // still found and a shortage of buffers does not end the link.
        ++_droppedFrames;
        return true;
    }
    ProtocolUtils::swapHeaderByteOrder(buffer->payload().data());
    return sink.onFrame(buffer);
}

bool FrameParser::feed(const void* bytes, size_t count, IFrameSink& sink)
{
    const unsigned char* in = static_cast<const unsigned char*>(bytes);
    if (_holding)
    {
        if (count > 0)
        {
            if (!_held)
                _held.reset(new std::vector<unsigned char>());
            _held->insert(_held->end(), in, in + count);
        }
        return true;
    }
    size_t consumed = 0;
    const Parsed parsed = parse(in, count, sink, consumed);
    if (parsed == Parsed::failed)
        return false;
    if (parsed == Parsed::saturated)
    {
        // Held even when nothing is left: what is fed next must wait too.
        _holding = true;
        if (consumed < count)
            _held.reset(new std::vector<unsigned char>(in + consumed, in + count));
    }
    return true;
}

bool FrameParser::resume(IFrameSink& sink)
{
    if (!_holding)
        return true;
    if (!sink.acceptsMoreFrames())
        return true;
    size_t consumed = 0;
    const Parsed parsed = _held && !_held->empty() ? parse(_held->data(), _held->size(), sink, consumed) : Parsed::all;
    if (parsed == Parsed::failed)
        return false;
    if (parsed == Parsed::saturated)
    {
        // Parsing stopped right behind a delivered frame, so what stays held begins with a header.
        _held->erase(_held->begin(), _held->begin() + static_cast<std::ptrdiff_t>(consumed));
        return true;
    }
    _holding = false;
    _held.reset();
    return true;
}

FrameParser::Parsed FrameParser::parse(const unsigned char* in, size_t count, IFrameSink& sink, size_t& consumed)
{
    const unsigned char* const start = in;
    size_t remaining = count;

    while (remaining > 0)
    {
        // Whole frames lying in the input go straight into a pooled buffer,
        // without passing through the assembly buffer.
        if (_expectingHeader && _frameBytes == 0 && remaining >= ProtocolUtils::kFrameHeaderSize)
        {
            if (in[0] != ProtocolUtils::kProtocolVersion)
                return failHeader("invalid protocol version");
            const uint16_t length = bigEndianLength(in);
            if (length > ProtocolUtils::kMaxFramePayload)
                return failHeader("invalid payload size");
            const size_t frameSize = ProtocolUtils::kFrameHeaderSize + length;
            if (remaining >= frameSize)
            {
                const bool keepGoing = deliver(in, frameSize, sink);
                in += frameSize;
                remaining -= frameSize;
                if (!keepGoing)
                    return Parsed::failed;
                if (saturated(sink))
                {
                    consumed = static_cast<size_t>(in - start);
                    return Parsed::saturated;
                }
                continue;
            }
        }

        // A frame that is not wholly in the input is gathered here in two rounds, header first.
        // With a payload length of 100 and only 40 payload bytes at hand, _bytesNeeded becomes
        // 100, then 60, and the loop ends until the next call brings more.
        const size_t take = std::min(_bytesNeeded, remaining);
        if (_assembly.capacity() == 0)
            _assembly.reserve(kInitialAssemblyBytes);
        _assembly.append(in, take);
        in += take;
        remaining -= take;
        _frameBytes += take;
        _bytesNeeded -= take;
        if (_bytesNeeded > 0)
            break;

        if (_expectingHeader)
        {
            _expectingHeader = false;
            const unsigned char* header = _assembly.data();
            if (header[0] != ProtocolUtils::kProtocolVersion)
                return failHeader("invalid protocol version");
            const uint16_t length = bigEndianLength(header);
            if (length > ProtocolUtils::kMaxFramePayload)
                return failHeader("invalid payload size");
            _bytesNeeded = length;
            // A frame without payload is already complete and is delivered now; going round again
            // would leave it waiting whenever the input ends with its header.
            if (length != 0)
                continue;
        }

        const bool keepGoing = deliver(_assembly.data(), _frameBytes, sink);
        // Must follow deliver, which reads _assembly and _frameBytes, and must precede the returns
        // below, so that the next bytes are taken as a new header.
        expectHeader();
        if (!keepGoing)
            return Parsed::failed;
        if (saturated(sink))
        {
            consumed = static_cast<size_t>(in - start);
            return Parsed::saturated;
        }
    }
    // The bytes of an unfinished frame count as consumed too, because _assembly keeps them.
    consumed = count;
    return Parsed::all;
}
