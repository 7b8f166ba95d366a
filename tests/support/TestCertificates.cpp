/*
 * Makes a certificate authority and a server certificate signed by it, both in memory, and returns
 * them as PEM text. The authority comes first, because its name, key identifier and private key go
 * into the server certificate. makeCert() builds both kinds, and pem() turns OpenSSL objects into
 * strings. Failures caught by check() become exceptions, and the unique_ptr types then free what
 * was made so far.
 */
#include "support/TestCertificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <memory>
#include <stdexcept>

namespace kt::test {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

Key newKey() {
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr, "key");
  return key;
}

void addExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // The certificate takes a copy, so `ext` is still ours to free; -1 appends it at the end.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Signs with `issuerKey`; a null `issuer` makes the certificate self-signed.
Cert makeCert(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey, bool authority,
              const std::string& altNames) {
  Cert cert(X509_new(), X509_free);
  X509* x = cert.get();
  // The field counts from zero: 2 means version 3, which extensions require.
  X509_set_version(x, 2);
  unsigned char serial[8];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // With the top bit clear the serial fits eight bytes in DER without a leading zero: a first byte
  // of 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  // Seconds relative to now: valid from an hour ago, which allows for a clock somewhat behind,
  // until a day ahead.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // The name is copied, so the subject must be complete before a self-signed certificate takes it
  // as its issuer.
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Tells the extension code which certificates to draw on: "hash" needs the subject's public key,
  // set above, and "keyid:always" the issuer's key identifier. The authority therefore has to
  // carry that identifier itself.
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  addExtension(x, &ctx, NID_subject_key_identifier, "hash");
  if (authority) {
    addExtension(x, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(x, &ctx, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(x, &ctx, NID_key_usage, "critical,digitalSignature");
    addExtension(x, &ctx, NID_ext_key_usage, "serverAuth");
    addExtension(x, &ctx, NID_authority_key_identifier, "keyid:always");
    // Without names the extension is left out, as an empty value would not parse.
    if (!altNames.empty()) addExtension(x, &ctx, NID_subject_alt_name, altNames);
  }
  // Signing comes last because the signature covers all the fields set above. X509_sign returns
  // the signature's size, or 0 on failure.
  check(X509_sign(x, issuerKey, EVP_sha256()) > 0, "sign");
  return cert;
}

std::string pem(const std::function<int(BIO*)>& write) {
  Bio bio(BIO_new(BIO_s_mem()), BIO_free);
  check(write(bio.get()) == 1, "PEM");
  char* data = nullptr;
  // `data` points into the buffer of `bio`, so the text is copied out before `bio` is freed.
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace

TestCertificates makeTestCertificates(const std::vector<std::string>& dnsNames,
                                      const std::vector<std::string>& ipAddresses) {
  Key caKey = newKey();
  Cert ca = makeCert(caKey.get(), "Test Authority", nullptr, caKey.get(), true, "");
  std::string altNames;
  // The names "a" and "b" give "DNS:a,DNS:b"; the addresses follow in the same list with "IP:".
  for (const auto& d : dnsNames) altNames += (altNames.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ipAddresses) altNames += (altNames.empty() ? "" : ",") + std::string("IP:") + ip;
  Key serverKey = newKey();
  Cert server = makeCert(serverKey.get(), "Test Server", ca.get(), caKey.get(), false, altNames);
  TestCertificates out;
  out.caPem = pem([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); });
  // Holds the server certificate alone; a client gets the authority from caPem.
  out.server.certChainPem = pem([&](BIO* b) { return PEM_write_bio_X509(b, server.get()); });
  out.server.keyPem = pem([&](BIO* b) {
    // No cipher is given, so the key is written unencrypted and loads without a passphrase.
    return PEM_write_bio_PrivateKey(b, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return out;
}

}  // namespace kt::test
