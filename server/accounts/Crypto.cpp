/*
 * Makes random secrets, digests and password hashes with OpenSSL and gives them out as lower-case
 * hex. hashPassword() draws a salt through randomHex() and decodes it to bytes for pbkdf2();
 * verifyPassword() repeats that derivation with the stored salt and iteration count and compares
 * the hex texts. Stored hashes therefore verify only as long as the encoding, digest and output
 * length stay as they are.
 */
#include "server/accounts/Crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <fstream>
#include <memory>
#include <vector>

namespace kt::server::crypto {

namespace {

constexpr size_t SALT_BYTES = 16;
constexpr size_t HASH_BYTES = 32;

// High nibble first: the byte 0x3f gives "3f".
std::string toHex(const unsigned char* data, size_t n) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = DIGITS[data[i] >> 4];
    out[2 * i + 1] = DIGITS[data[i] & 0xf];
  }
  return out;
}

// Reads only what toHex() writes: an odd length or an upper-case digit fails. After a failure out
// may hold the bytes decoded so far; an empty text succeeds with no bytes.
bool fromHex(std::string_view hex, std::vector<unsigned char>& out) {
  if (hex.size() % 2 != 0) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<unsigned char>(hi << 4 | lo));
  }
  return true;
}

bool pbkdf2(std::string_view password, const std::vector<unsigned char>& salt, int iterations,
            unsigned char (&out)[HASH_BYTES]) {
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                           static_cast<int>(salt.size()), iterations, EVP_sha256(), HASH_BYTES, out) == 1;
}

}  // namespace

Result<std::string> randomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
    return recorderError("The server could not make a random secret.");
  }
  return toHex(buf.data(), buf.size());
}

std::string sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return toHex(digest, sizeof digest);
}

Result<std::string> fileSha256Hex(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return recorderError("The server could not read " + file.filename().string() + ".");
  // The deleter frees the context on every return below.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return recorderError("The server could not hash a file.");
  }
  std::vector<char> block(1 << 16);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    // The last, short read sets eof and fail together, yet its bytes still count, hence gcount()
    // and not the stream's state. A file of 100000 bytes is hashed as 65536 and then 34464.
    if (in.gcount() > 0 && EVP_DigestUpdate(ctx.get(), block.data(), static_cast<size_t>(in.gcount())) != 1) {
      return recorderError("The server could not hash a file.");
    }
  }
  // The loop also ends on a read error; only eof shows that the whole file went into the digest.
  if (!in.eof()) return recorderError("The server could not read " + file.filename().string() + ".");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1)
    return recorderError("The server could not hash a file.");
  return toHex(digest, size);
}

Result<PasswordHash> hashPassword(std::string_view password, int iterations) {
  auto saltHex = randomHex(SALT_BYTES);
  if (!saltHex) return saltHex.error();
  std::vector<unsigned char> salt;
  // Cannot fail here, since the text comes from toHex().
  fromHex(*saltHex, salt);
  unsigned char out[HASH_BYTES];
  if (!pbkdf2(password, salt, iterations, out))
    return recorderError("The server could not hash the password.");
  return PasswordHash{*saltHex, toHex(out, sizeof out), iterations};
}

bool verifyPassword(std::string_view password, const PasswordHash& stored) {
  std::vector<unsigned char> salt;
  // An unreadable salt or a count of zero, as in a default PasswordHash, is answered like a wrong
  // password.
  if (stored.iterations <= 0 || !fromHex(stored.salt, salt)) return false;
  unsigned char out[HASH_BYTES];
  if (!pbkdf2(password, salt, stored.iterations, out)) return false;
  return equalConstantTime(toHex(out, sizeof out), stored.hash);
}

bool equalConstantTime(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes one length for both sides, so different sizes have to be told apart first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kt::server::crypto
