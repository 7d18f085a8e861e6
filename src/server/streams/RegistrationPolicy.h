#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/ssl.h>

// Bytes of each token in the signed data of a registration reply.
constexpr size_t kSignedTokenBytes = 2;

// The data a registration reply's "sig" covers: clientToken and serverToken,
// each little-endian, then the link's exported keying material.
std::vector<uint8_t> registrationSignedData(uint16_t clientToken, uint16_t serverToken, const uint8_t* keyingMaterial,
                                            size_t keyingMaterialLength);

// Signs the registration data with the certificate and private key of
// tlsContext (SHA-256); sigHex receives the signature as upper-case hex.
// False, with sigHex empty, when the context has no identity or signing fails.
bool signRegistration(SSL_CTX* tlsContext, uint16_t clientToken, uint16_t serverToken, const uint8_t* keyingMaterial,
                      size_t keyingMaterialLength, std::string& sigHex);
