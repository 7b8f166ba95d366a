/*
 * Signs local users in by e-mail address and password and later resolves the bearer tokens they
 * were given. signIn() normalises the address, finds or creates the account, checks the password
 * and ends in issueToken(); byToken() and signOut() work from the token's SHA-256, the form in
 * which it is stored. Statements run under the database lock, while password hashing and checking
 * happen before it is taken or after it is released, so a slow hash does not hold up other
 * threads' queries.
 */
#include "server/accounts/Accounts.h"

#include <algorithm>

#include "server/accounts/Crypto.h"
#include "server/http/HttpError.h"

namespace kt::server {

namespace {

// The password and address limits count bytes, not characters: a letter that takes two bytes in
// UTF-8 counts twice.
constexpr size_t MIN_PASSWORD = 8;
constexpr size_t MAX_PASSWORD = 1024;
constexpr size_t MAX_EMAIL = 254;
constexpr size_t TOKEN_BYTES = 32;

struct StoredAccount {
  Accounts::Account account;
  crypto::PasswordHash password;
};

// An error means the lookup failed; an empty optional means that no account has the address.
// `email` must already be normalised, as the statement compares it as it is.
Result<std::optional<StoredAccount>> findByEmail(Database& db, const std::string& email) {
  auto held = db.lock();
  auto q = db.query("SELECT id, salt, hash, iterations FROM accounts WHERE email = ?");
  q.bind(email);
  std::optional<StoredAccount> found;
  if (q.next()) {
    found = StoredAccount{{q.integer(0), email}, {q.text(1), q.text(2), static_cast<int>(q.integer(3))}};
  }
  // next() yields no row both at the end and on a failure, so the status is read before "not
  // found" is believed.
  if (auto s = q.status(); !s) return s.error();
  return found;
}

}  // namespace

Accounts::Accounts(Database& db, WallClock clock, int iterations, std::chrono::milliseconds tokenIdle)
    : db_(db), clock_(std::move(clock)), iterations_(iterations), tokenIdleMs_(tokenIdle.count()) {}

std::optional<std::string> Accounts::normaliseEmail(std::string_view email) {
  auto notSpace = [](char c) { return c != ' ' && c != '\t' && c != '\r' && c != '\n'; };
  auto first = std::find_if(email.begin(), email.end(), notSpace);
  auto last = std::find_if(email.rbegin(), email.rend(), notSpace).base();
  // Blank input ends here: the forward search stops at the end and the backward one at the
  // beginning.
  if (first >= last) return std::nullopt;
  std::string out(first, last);
  if (out.size() > MAX_EMAIL) return std::nullopt;
  for (char& c : out) {
    // Where char is signed, UTF-8 bytes are negative and would count as control characters without
    // this cast.
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return std::nullopt;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Exactly one '@' with something on both sides: "a@b" passes; "@b", "a@" and "a@b@c" do not.
  auto at = out.find('@');
  if (at == std::string::npos || at == 0 || at + 1 == out.size() ||
      out.find('@', at + 1) != std::string::npos) {
    return std::nullopt;
  }
  return out;
}

Result<Accounts::SignedIn> Accounts::signIn(std::string_view emailIn, std::string_view password,
                                            std::optional<uint32_t> localUser) {
  auto email = normaliseEmail(emailIn);
  if (!email) return httpError(400, "Enter a valid e-mail address.");
  if (password.size() < MIN_PASSWORD) return httpError(400, "The password needs at least 8 characters.");
  if (password.size() > MAX_PASSWORD) return httpError(400, "The password is too long.");

  auto found = findByEmail(db_, *email);
  if (!found) return found.error();
  std::optional<StoredAccount> existing = *found;
  bool created = false;
  if (!existing) {
    auto hashed = crypto::hashPassword(password, iterations_);
    if (!hashed) return hashed.error();
    auto held = db_.lock();
    // Two first sign-ins of one address can both get here, as the lookup's lock is long released.
    // The loser's insert changes no row, so changes() tells who made the account. It and
    // lastInsertId() are read under the same lock as the insert, before another thread's statement
    // can alter them.
    auto insert = db_.query(
        "INSERT INTO accounts(email, salt, hash, iterations, created_ms) VALUES(?, ?, ?, ?, ?) "
        "ON CONFLICT(email) DO NOTHING");
    insert.bind(*email, hashed->salt, hashed->hash, hashed->iterations, clock_());
    if (auto r = insert.run(); !r) return r.error();
    if (db_.changes() == 1) {
      existing = StoredAccount{{db_.lastInsertId(), *email}, *hashed};
      created = true;
    }
  }
  if (!existing) {  // another sign-in created it meanwhile: check against what it stored
    auto again = findByEmail(db_, *email);
    if (!again) return again.error();
    if (!*again) return recorderError("The account vanished while signing in.");
    existing = *again;
  }
  if (!created && !crypto::verifyPassword(password, existing->password)) {
    return httpError(401, "Wrong e-mail or password.");
  }
  // The hash can only be remade here, where the plain password is at hand and has just been
  // verified. Lowering the configured rounds leaves stronger hashes alone.
  if (!created && existing->password.iterations < iterations_) {
    if (auto r = upgradeHash(existing->account.id, password); !r) return r.error();
  }
  auto token = issueToken(existing->account.id, localUser);
  if (!token) return token.error();
  return SignedIn{existing->account, *token, created};
}

Result<bool> Accounts::exists(const std::string& email) {
  auto found = findByEmail(db_, email);
  if (!found) return found.error();
  return found->has_value();
}

Result<void> Accounts::upgradeHash(int64_t accountId, std::string_view password) {
  auto hashed = crypto::hashPassword(password, iterations_);
  if (!hashed) return hashed.error();
  auto held = db_.lock();
  auto update = db_.query("UPDATE accounts SET salt = ?, hash = ?, iterations = ? WHERE id = ?");
  update.bind(hashed->salt, hashed->hash, hashed->iterations, accountId);
  return update.run();
}

Result<std::string> Accounts::issueToken(int64_t accountId, std::optional<uint32_t> localUser) {
  auto token = crypto::randomHex(TOKEN_BYTES);
  if (!token) return token.error();
  int64_t now = clock_();
  auto held = db_.lock();
  // The exact complement of the test in byToken(): a token idle for exactly the limit is refused
  // there and deleted here.
  auto purge = db_.query("DELETE FROM tokens WHERE used_ms <= ?");
  purge.bind(now - tokenIdleMs_);
  if (auto r = purge.run(); !r) return r.error();
  auto insert =
      db_.query("INSERT INTO tokens(hash, account_id, created_ms, used_ms, uid) VALUES(?, ?, ?, ?, ?)");
  // Without a known local user the column stays NULL, which byToken() accepts from every
  // connection.
  std::optional<int64_t> uid;
  if (localUser) uid = *localUser;
  insert.bind(crypto::sha256Hex(*token), accountId, now, now, uid);
  if (auto r = insert.run(); !r) return r.error();
  return *token;
}

Result<std::optional<Accounts::Account>> Accounts::byToken(std::string_view token,
                                                           std::optional<uint32_t> localUser) {
  if (token.empty()) return std::optional<Account>();
  const std::string hash = crypto::sha256Hex(token);
  const int64_t now = clock_();
  auto held = db_.lock();
  std::optional<Account> found;
  int64_t usedMs = 0;
  {
    auto q = db_.query(
        "SELECT accounts.id, accounts.email, tokens.used_ms FROM tokens "
        "JOIN accounts ON accounts.id = tokens.account_id WHERE tokens.hash = ? AND tokens.used_ms > ? "
        "AND (tokens.uid IS NULL OR tokens.uid = ?)");
    // An unknown user is bound as NULL, and in SQL "uid = NULL" is never true, so a tied token
    // does not match.
    std::optional<int64_t> uid;
    if (localUser) uid = *localUser;
    q.bind(hash, now - tokenIdleMs_, uid);
    if (q.next()) {
      found = Account{q.integer(0), q.text(1)};
      usedMs = q.integer(2);
    }
    if (auto s = q.status(); !s) return s.error();
  }
  // The lifetime slides with use; written at most once a minute so that reads stay reads.
  if (found && now - usedMs >= 60000) {
    // A use 59,999 ms after the stored time writes nothing. A token can therefore expire up to a
    // minute sooner than its real last use would give.
    auto touch = db_.query("UPDATE tokens SET used_ms = ? WHERE hash = ?");
    touch.bind(now, hash);
    if (auto r = touch.run(); !r) return r.error();
  }
  return found;
}

Result<void> Accounts::signOut(std::string_view token) {
  auto held = db_.lock();
  auto q = db_.query("DELETE FROM tokens WHERE hash = ?");
  q.bind(crypto::sha256Hex(token));
  return q.run();
}

}  // namespace kt::server
