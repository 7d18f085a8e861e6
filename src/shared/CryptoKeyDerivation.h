#pragma once

#include <cstddef>
#include <cstdint>

namespace Crypto
{

constexpr int kDerivedKeyLength = 32;
constexpr int kKeyPbkdf2Iterations = 15000;
constexpr int kKeyStreamSeedLength = 512;
constexpr int kKeyStreamSeedPbkdf2Iterations = 10000;

// Room beyond streamLength in every array generateKeyStream hands out.
constexpr size_t kKeyStreamSlack = 1024;

// The salt of every PBKDF2 derivation of this unit. Part of the key material
// shared with certificate stores already written and with every client of the
// UDP media path: never change it.
constexpr char kPbkdf2Salt[] = "71e7da02-00c2-4448-96f9-b591c6cda1cf";
constexpr size_t kPbkdf2SaltLength = sizeof(kPbkdf2Salt) - 1;

// On success *keyOut is a new 32-byte array owned by the caller (delete[]).
bool keyFromHexPassword(const char* hexPassword, uint8_t** keyOut);

// PBKDF2-HMAC-SHA1 over the bytes with the fixed salt into 32 bytes.
// Returns 32, or 0 on failure.
int deriveKeyFromBytes(const uint8_t* data, int length, uint8_t* key32);

bool isValidHexPassword(const char* text);

// On success *streamOut is a new array of streamLength + kKeyStreamSlack bytes
// (caller deletes[]) whose first streamLength bytes are a deterministic key
// stream; on failure it is null. The certificate and key texts count only when
// both are non-empty; they may be references.
bool generateKeyStream(const uint8_t* key, size_t keyLength, size_t streamLength, uint8_t** streamOut,
                       const char* certificateText, const char* privateKeyText);

} // namespace Crypto
