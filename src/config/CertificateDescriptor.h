#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/ConfigurationObjectBase.h"

namespace ConfigurationObjects
{

// One element of a certificate's subject or issuer name.
class CertificateSubjectElement : public ConfigurationObjectBase
{
  public:
    CertificateSubjectElement() = default;
    CertificateSubjectElement(std::string name, std::string value) : name(std::move(name)), value(std::move(value)) {}

    std::string name; // short name ("CN") or the attribute's OID in dotted form
    std::string value;
};

// Description of one certificate, filled by the crypto helpers; no JSON form.
class CertificateDescriptor : public ConfigurationObjectBase
{
  public:
    CertificateDescriptor() { clear(); }
    void clear();

    std::string subject;
    std::string issuer;
    bool selfSigned;
    int32_t version;
    std::string notBefore;
    std::string notAfter;
    std::string serial;
    std::string fingerprint;
    std::vector<CertificateSubjectElement> subjectElements;
    std::vector<CertificateSubjectElement> issuerElements;
    std::string certificatePem;
    std::string publicKeyPem;
};

} // namespace ConfigurationObjects
