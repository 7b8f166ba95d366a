#pragma once
// Local accounts and their bearer tokens.
//
// The first sign-in of an address creates its account; later sign-ins must give the same password.
// Passwords are kept as salted PBKDF2 hashes; a hash made with fewer rounds than `iterations` is made again
// at the next sign-in that gives the right password. A token is 256 random bits handed out once, of which
// only the SHA-256 is stored; it expires once unused for `tokenIdle` (each use moves that on), and expired
// tokens are deleted at the next sign-in. A token is tied to the local user it was signed in as (when the
// connection told it): a connection of any other user, or of one that cannot be told, cannot use it, so
// a token that reached another local user (a program that took the backend's port) is worth nothing to
// them.
//
// Threads: every method may be called from any thread. Password hashing runs outside the database lock;
// signIn() takes long (hashing) and belongs off the I/O threads.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/Result.h"
#include "server/WallClock.h"
#include "server/store/Database.h"

namespace kt::server {

class Accounts {
 public:
  struct Account {
    int64_t id = 0;
    std::string email;
  };
  struct SignedIn {
    Account account;
    std::string token;
    bool created = false;  // this sign-in made the account
  };

  Accounts(Database& db, WallClock clock, int iterations,
           std::chrono::milliseconds tokenIdle = std::chrono::hours(24 * 30));

  // Errors: 400 for a malformed address or a too short password, 401 for a wrong password. `localUser`:
  // the local user the client runs as, when known; the token is tied to it.
  Result<SignedIn> signIn(std::string_view email, std::string_view password,
                          std::optional<uint32_t> localUser = std::nullopt);
  // Whether an account has this (normalised) address.
  Result<bool> exists(const std::string& email);
  // The account a bearer token belongs to; nullopt for an unknown token, and for a token tied to a local
  // user other than `localUser` (the client's, when known).
  Result<std::optional<Account>> byToken(std::string_view token, std::optional<uint32_t> localUser);
  // Forgets the token (unknown tokens are ignored).
  Result<void> signOut(std::string_view token);

  // Lower-case, trimmed form of an address; nullopt when it is not an address.
  static std::optional<std::string> normaliseEmail(std::string_view email);

 private:
  Result<std::string> issueToken(int64_t accountId, std::optional<uint32_t> localUser);
  Result<void> upgradeHash(int64_t accountId, std::string_view password);

  Database& db_;
  WallClock clock_;
  int iterations_;
  int64_t tokenIdleMs_;
};

}  // namespace kt::server
