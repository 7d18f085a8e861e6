/*
 * Resets a certificate description to empty texts and lists, version 0 and not self-signed, which
 * also gives a new object's plain members their first values.
 */
#include "config/CertificateDescriptor.h"

namespace ConfigurationObjects
{

void CertificateDescriptor::clear()
{
    subject.clear();
    issuer.clear();
    selfSigned = false;
    version = 0;
    notBefore.clear();
    notAfter.clear();
    serial.clear();
    fingerprint.clear();
    subjectElements.clear();
    issuerElements.clear();
    certificatePem.clear();
    publicKeyPem.clear();
}

} // namespace ConfigurationObjects
