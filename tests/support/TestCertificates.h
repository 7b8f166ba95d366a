#pragma once
// Certificates made on the fly for TLS tests: a fresh authority and a server certificate it signed.
#include <string>
#include <vector>

namespace kt::test {

struct TlsIdentity {
  std::string certChainPem;  // the server certificate (PEM)
  std::string keyPem;        // its private key (PEM)
};

struct TestCertificates {
  std::string caPem;  // the authority to trust
  TlsIdentity server;
};

// A new authority and a server certificate for the given DNS names and IP addresses (subjectAltName),
// valid from an hour ago for a day. P-256 keys, SHA-256 signatures.
TestCertificates makeTestCertificates(const std::vector<std::string>& dnsNames,
                                      const std::vector<std::string>& ipAddresses);

}  // namespace kt::test
