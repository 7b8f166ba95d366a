#pragma once
// Random secrets and hashing for the local backend, on OpenSSL.
//
// Secrets handed out (bearer tokens, upload links, speech keys) are random and only their SHA-256 is kept;
// passwords are kept as PBKDF2-HMAC-SHA256 with a random salt. All functions are thread-safe.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/Result.h"

namespace kt::server::crypto {

// `bytes` random bytes from the system's generator, as lower-case hex (2 × bytes characters).
Result<std::string> randomHex(size_t bytes);

// SHA-256 of `data`, lower-case hex.
std::string sha256Hex(std::string_view data);
// SHA-256 of a file's content, lower-case hex, read in blocks.
Result<std::string> fileSha256Hex(const std::filesystem::path& file);

struct PasswordHash {
  std::string salt;  // hex
  std::string hash;  // hex
  int iterations = 0;
};

Result<PasswordHash> hashPassword(std::string_view password, int iterations);
bool verifyPassword(std::string_view password, const PasswordHash& stored);

// Equality that takes the same time wherever the first difference is.
bool equalConstantTime(std::string_view a, std::string_view b);

}  // namespace kt::server::crypto
