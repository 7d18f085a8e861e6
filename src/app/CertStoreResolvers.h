#pragma once

#include <string>

// The "@certstore://" resolvers start-up hands to Crypto::init: the PEM of the
// certificate, or of its private key, with that id in the process's store.
// False, with pemOut untouched, when there is no record or no store.
bool lookupCertificateInCertStore(const char* id, std::string& pemOut);
bool lookupPrivateKeyInCertStore(const char* id, std::string& pemOut);
