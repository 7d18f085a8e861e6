#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects
{
class CorvaneUdpStreaming;
}

// The rules of the UDP media path that depend on nothing but their inputs:
// datagram layouts, the receive counter check, the frame check of a media
// datagram, the use window and the settings start accepts. No state, no
// thread of its own; every function may run anywhere.
//
// Inner message (the plaintext of every datagram this server reads or
// writes), all fields big-endian:
//   0 version (1)   1 zero   2 op   3..10 session id   11..14 counter   15.. body
// On the wire it is preceded by the clear IV field (16 bytes, or a 2-byte
// offset into the IV table) and encrypted.
namespace MediaDatagram
{

constexpr uint8_t kVersion = 1;
constexpr uint8_t kOpMedia = 0;
constexpr uint8_t kOpKeepalive = 1;
constexpr uint8_t kOpKeepaliveResponse = 2;

constexpr size_t kInnerHeaderSize = 15;
// The smallest datagram worth decrypting: a 2-byte IV offset and a 15-byte
// inner header (ChaCha20 adds nothing to the length).
constexpr size_t kMinEncryptedDatagram = 17;
// One receive; a longer datagram is dropped, never cut.
constexpr size_t kMaxDatagram = 8192;
// Room the send buffer needs beyond the frame: IV field, inner header and a
// full block of padding.
constexpr size_t kSendOverhead = 47;

// Session ids are drawn below this bound so that every client's JSON reader
// holds them exactly.
constexpr uint64_t kSessionIdLimit = uint64_t(1) << 53;

struct InnerHeader
{
    uint8_t version = 0;
    uint8_t op = 0;
    uint64_t sessionId = 0;
    uint32_t counter = 0;
};

void writeInnerHeader(uint8_t* out, uint8_t op, uint64_t sessionId, uint32_t counter);
// False when fewer than kInnerHeaderSize bytes are given.
bool readInnerHeader(const uint8_t* data, size_t length, InnerHeader& header);

// A session id from 64 random bits: below kSessionIdLimit; 0 when the bits
// give 0, which the caller draws again.
inline uint64_t sessionIdFromRandom(uint64_t bits)
{
    return bits & (kSessionIdLimit - 1);
}

// The transmit counter after counter: 1, 2, ... 4294967295, 1 (never 0).
inline uint32_t nextCounter(uint32_t counter)
{
    return counter == UINT32_MAX ? 1 : counter + 1;
}

enum class CounterVerdict
{
    accept,
    // Accepted, but more than kResyncGap ahead of the last counter.
    acceptAfterGap,
    // A replay, a datagram older than the last accepted one, or one so far
    // ahead that it can only be a forgery.
    drop,
};
constexpr uint32_t kResyncGap = 24;

// The receive check of counter against the link's last accepted counter
// (0: none yet). The sequence skips 0 when it wraps.
CounterVerdict checkCounter(uint32_t lastCounter, uint32_t counter);

// Whether a media datagram's body is a stream message fit to hand to other
// links: a whole frame of at least a header and a stream token, version 1,
// opcode 9, its length field equal to the payload that follows, within the
// frame size every link accepts.
bool isForwardableFrame(const uint8_t* frame, size_t length);

// How long after a client's last report that its UDP reception works the
// server keeps sending it media over UDP (ms).
uint64_t usabilityWindowMs(int keepaliveSecs);
// lastOkMs 0: no report yet, usable. A report stamped in the future is not.
bool isWithinUsabilityWindow(uint64_t lastOkMs, uint64_t nowMs, int keepaliveSecs);

// The transformer cipher (Crypto::kCipher*) of a configured crypto type, 0
// for a type this server does not support.
int cipherForCryptoType(int cryptoType);
bool usesIvTable(int cryptoType);

// What start accepts of the configuration, with every correction it made.
struct Settings
{
    bool enabled = false;
    int cryptoType = 0;
    int listenPort = 0;
    int keepaliveSecs = 0;
    bool ipv4 = false;
    bool ipv6 = false;
    int ipv4ExternalPort = 0;
    int ipv6ExternalPort = 0;
};
constexpr int kDefaultKeepaliveSecs = 15;
constexpr int kMinKeepaliveSecs = 5;
constexpr int kMaxKeepaliveSecs = 60;

// The settings start runs with, and the warning lines (the system's own
// texts, formatted) in the order start writes them.
Settings resolveSettings(const ConfigurationObjects::CorvaneUdpStreaming& configuration, int ipFamily,
                         std::vector<std::string>& warnings);

} // namespace MediaDatagram
