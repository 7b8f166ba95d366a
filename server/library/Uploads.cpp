/*
 * Takes in recordings through links that work once: a link is created, claimed by an arriving
 * upload, then completed or abandoned. A database row carries the state from 'open' through
 * 'receiving' to 'stored' or 'failed', and conditional updates on that state settle races between
 * requests and instances. The bytes wait in a partial file, which is checked, hashed and moved to
 * the audio folder before its row says 'stored'. Rows that are 'receiving' or 'stored' count
 * against the account's allowance.
 */
#include "server/library/Uploads.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "backend/MediaInfo.h"
#include "server/accounts/Crypto.h"
#include "server/http/HttpError.h"

namespace kt::server {

namespace fs = std::filesystem;

namespace {

// Both count random bytes, which are written as hex: a secret has 64 characters, and a file name
// has 32 before its extension.
constexpr size_t SECRET_BYTES = 32;
constexpr size_t NAME_BYTES = 16;

// Tests only the shape, so that malformed text is turned away before any hashing or query.
// Upper-case hex is refused.
bool isSecret(std::string_view s) {
  return s.size() == SECRET_BYTES * 2 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

Uploads::Uploads(Database& db, fs::path audioDir, fs::path partialDir, WallClock clock,
                 std::chrono::seconds ttl, Limits limits)
    : db_(db),
      audioDir_(std::move(audioDir)),
      partialDir_(std::move(partialDir)),
      clock_(std::move(clock)),
      ttl_(ttl),
      limits_(limits) {}

Uploads::Uploads(Database& db, fs::path audioDir, fs::path partialDir, WallClock clock,
                 std::chrono::seconds ttl)
    : Uploads(db, std::move(audioDir), std::move(partialDir), std::move(clock), ttl, Limits{}) {}

namespace {

Error posixError(const fs::path& path) {
  return platformError("POSIX", errno, path.string() + ": " + std::strerror(errno));
}

// Serves files and, with O_DIRECTORY, folders: a rename is sure to survive a crash only once the
// folder that holds the name is synced too.
Result<void> syncPath(const fs::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return posixError(path);
  int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) return posixError(path);
  return {};
}

}  // namespace

Result<void> Uploads::placeDurably(const fs::path& from, const fs::path& to) {
  // The contents are synced before the rename; otherwise a crash could leave the final name on a
  // file whose data never reached the disk.
  if (auto r = syncPath(from, O_RDONLY); !r) return r;
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec == std::errc::cross_device_link) {
    // The audio folder is on another file system (a network share): copied beside its final name, made
    // durable there, then renamed, so that no reader ever sees half a file under the final name.
    fs::path temporary = to.parent_path() / ("." + to.filename().string() + ".part");
    ec.clear();
    fs::copy_file(from, temporary, fs::copy_options::overwrite_existing, ec);
    if (!ec) {
      if (auto r = syncPath(temporary, O_RDONLY); !r) {
        fs::remove(temporary, ec);
        return r;
      }
      fs::rename(temporary, to, ec);
    }
    if (ec) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
    } else {
      // The copy is already under its final name, so a source that cannot be removed is no
      // failure; the error is cleared to keep the check below from reporting it.
      fs::remove(from, ec);
      ec.clear();
    }
  }
  if (ec) return platformError("POSIX", ec.value(), to.string() + ": " + ec.message());
  return syncPath(to.parent_path(), O_RDONLY | O_DIRECTORY);
}

Result<void> Uploads::createPartial(const fs::path& partial) {
  // O_TRUNC empties a leftover of the same name, O_NOFOLLOW refuses a symbolic link in its place,
  // and the mode gives access to the owner alone.
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return platformError("POSIX", errno, partial.string() + ": " + std::strerror(errno));
  ::close(fd);
  return {};
}

// Expects a statement that returns file names in its first column. All rows are read before the
// first file is removed, and a failed statement removes nothing. Removal errors are ignored, as
// the file may be gone already.
Result<void> Uploads::removeMarked(Statement& mark, const fs::path& audioDir) {
  std::vector<std::string> marked;
  while (mark.next()) marked.push_back(mark.text(0));
  if (auto s = mark.status(); !s) return s;
  std::error_code ec;
  for (const auto& file : marked) fs::remove(audioDir / file, ec);
  return {};
}

Result<void> Uploads::removeStale(int64_t now) {
  const int64_t ttlMs = std::chrono::duration_cast<std::chrono::milliseconds>(ttl_).count();
  // An upload that another instance is filing holds its row until that filing ends, and is then no longer
  // 'stored'.
  auto mark = db_.query(
      "UPDATE uploads SET state = 'expired' WHERE state = 'stored' AND expires_ms <= ? RETURNING file");
  // create() sets expires_ms to its own time plus the ttl, so a stored upload is given up two ttls
  // after its link was made: with a ttl of one hour, a link made at 10:00 expires at 11:00 and its
  // recording can go from 12:00 on.
  mark.bind(now - ttlMs);
  return removeMarked(mark, audioDir_);
}

Result<void> Uploads::failBrokenOff(Database& db, const fs::path& audioDir, int64_t before) {
  // Takes the database lock itself and leaves the choice of the cut-off time to the caller.
  auto held = db.lock();
  auto mark = db.query(
      "UPDATE uploads SET state = 'failed' WHERE state = 'receiving' AND expires_ms <= ? RETURNING file");
  mark.bind(before);
  return removeMarked(mark, audioDir);
}

bool Uploads::isAudioMp4(std::string_view contentType) {
  auto semi = contentType.find(';');
  std::string_view type = contentType.substr(0, semi);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  static constexpr std::string_view WANTED = "audio/mp4";
  // The lengths are compared as well, so "audio/mp4a" fails, while "Audio/MP4; codecs=x" passes
  // because parameters and case are set aside.
  return std::equal(type.begin(), type.end(), WANTED.begin(), WANTED.end(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
}

// The row lock lasts until the surrounding transaction ends, so this must be called inside one,
// before the sums it protects are read. On any engine but Postgres it does nothing.
Result<void> Uploads::holdAccount(int64_t accountId) {
  if (db_.engine() != Database::Engine::Postgres) return {};
  return db_.query("SELECT id FROM accounts WHERE id = ? FOR UPDATE").bind(accountId).run();
}

Result<Uploads::Link> Uploads::create(int64_t accountId) {
  auto secret = crypto::randomHex(SECRET_BYTES);
  auto name = crypto::randomHex(NAME_BYTES);
  if (!secret) return secret.error();
  if (!name) return name.error();
  std::string file = *name + ".m4a";
  std::string path = "audio/" + file;
  int64_t now = clock_();
  return db_.transaction<Link>([&]() -> Result<Link> {
    if (auto r = holdAccount(accountId); !r) return r.error();
    // The clean-ups come before the counts below, so that dead links and uploads given up no
    // longer use the account's limits. They cover the rows of all accounts.
    auto purge = db_.query("DELETE FROM uploads WHERE state = 'open' AND expires_ms <= ?");
    purge.bind(now);
    if (auto r = purge.run(); !r) return r.error();
    if (auto r = removeStale(now); !r) return r.error();
    // Uploads broken off (their instance stopped under them) give their allowance back.
    auto brokenOff = db_.query(
        "UPDATE uploads SET state = 'failed' WHERE state = 'receiving' AND expires_ms <= ? RETURNING file");
    // A link can only be claimed before it expires, so a row that passes this test has been
    // arriving for longer than RECEIVING_LIMIT_MS.
    brokenOff.bind(now - RECEIVING_LIMIT_MS);
    if (auto r = removeMarked(brokenOff, audioDir_); !r) return r.error();
    {
      auto q = db_.query(
          "SELECT (SELECT COUNT(*) FROM uploads WHERE account_id = ?1 AND state = 'open'), "
          "(SELECT COALESCE(SUM(bytes), 0) FROM uploads WHERE account_id = ?1 AND state IN ('stored', "
          "'receiving'))");
      q.bind(accountId);
      int64_t open = 0, unfiled = 0;
      if (q.next()) {
        open = q.integer(0);
        unfiled = q.integer(1);
      }
      if (auto s = q.status(); !s) return s.error();
      // Reaching a limit is enough to be refused: with three links allowed, the fourth request
      // fails while three are open.
      if (static_cast<uint64_t>(open) >= limits_.maxOpenLinks) {
        return httpError(429, "Too many upload links are waiting to be used.");
      }
      if (static_cast<uint64_t>(unfiled) >= limits_.maxUnfiledBytes) {
        return httpError(429, "Too many uploaded recordings are waiting to be filed.");
      }
    }
    auto insert = db_.query(
        "INSERT INTO uploads(link_hash, account_id, path, file, expires_ms, state) VALUES(?, ?, ?, ?, ?, "
        "'open')");
    // Only the secret's hash is stored. The secret itself leaves in the returned link and cannot
    // be read back from the table.
    insert.bind(crypto::sha256Hex(*secret), accountId, path, file,
                now + std::chrono::duration_cast<std::chrono::milliseconds>(ttl_).count());
    if (auto r = insert.run(); !r) return r.error();
    return Link{*secret, path};
  });
}

Result<Uploads::Claim> Uploads::claim(std::string_view secret, std::string_view contentType,
                                      std::optional<uint64_t> declaredBytes) {
  if (!isSecret(secret)) return httpError(404, "Unknown upload link.");
  return db_.transaction<Claim>([&]() -> Result<Claim> {
    auto q = db_.query("SELECT id, file, expires_ms, state, account_id FROM uploads WHERE link_hash = ?");
    q.bind(crypto::sha256Hex(secret));
    if (!q.next()) {
      if (auto s = q.status(); !s) return s.error();
      return httpError(404, "Unknown upload link.");
    }
    Claim claim{q.integer(0), partialDir_ / (q.text(1) + ".part"), audioDir_ / q.text(1)};
    int64_t expires = q.integer(2);
    std::string state = q.text(3);
    const int64_t accountId = q.integer(4);
    // These checks come before any change, so a request with the wrong content type leaves the
    // link open for another try.
    if (!isAudioMp4(contentType)) return httpError(415, "Uploads must be sent as audio/mp4.");
    if (state != "open") return httpError(410, "This upload link was already used.");
    if (clock_() >= expires) return httpError(410, "This upload link has expired.");
    // What the account holds is counted with its row held, so that uploads arriving side by side on any
    // instance are counted one after the other.
    if (auto r = holdAccount(accountId); !r) return r.error();
    auto held = db_.query(
        "SELECT COALESCE(SUM(bytes), 0) FROM uploads WHERE account_id = ? AND state IN ('stored', "
        "'receiving')");
    held.bind(accountId);
    uint64_t unfiled = held.next() ? static_cast<uint64_t>(held.integer(0)) : 0;
    if (auto s = held.status(); !s) return s.error();
    // With an allowance of 100 and 60 in use, 40 are left; an upload that declares 30 reserves 30,
    // and the next claim finds 10. The comparison comes first because the unsigned subtraction
    // would wrap round.
    claim.maxBytes = unfiled >= limits_.maxUnfiledBytes ? 0 : limits_.maxUnfiledBytes - unfiled;
    // Taken with a conditional update, so two PUTs racing for one link cannot both win. While it arrives
    // the upload holds what it declared (or all that is left, when it declares nothing) of the allowance,
    // so that uploads arriving side by side cannot each be given the whole of it.
    const uint64_t reserved = std::min(declaredBytes.value_or(claim.maxBytes), claim.maxBytes);
    auto take =
        db_.query("UPDATE uploads SET state = 'receiving', bytes = ? WHERE id = ? AND state = 'open'");
    take.bind(static_cast<int64_t>(std::min<uint64_t>(reserved, INT64_MAX)), claim.id);
    if (auto r = take.run(); !r) return r.error();
    // No changed row means that another claim took the link after its state was read above.
    if (db_.changes() != 1) return httpError(410, "This upload link was already used.");
    return claim;
  });
}

Result<void> Uploads::setState(int64_t id, const char* state, std::optional<int64_t> bytes,
                               std::optional<std::string> sha256) {
  auto held = db_.lock();
  // Sets the state whatever it was before, and overwrites bytes and sha256 with it. A 'failed' row
  // is left out of the allowance sums, so setting that state frees what the upload had reserved.
  auto q = db_.query("UPDATE uploads SET state = ?, bytes = ?, sha256 = ? WHERE id = ?");
  q.bind(state, bytes, sha256, id);
  return q.run();
}

Result<void> Uploads::complete(const Claim& claim, uint64_t bytes) {
  std::error_code ec;
  if (!mediaDurationMs(claim.partial)) {
    fs::remove(claim.partial, ec);
    (void)setState(claim.id, "failed");
    return httpError(415, "The upload is not an MPEG-4 audio file.");
  }
  // Kept apart from the check above so that the sender can tell a wrong kind of file from a
  // recording that was cut off and is worth sending again.
  if (!mediaDurationMs(claim.partial, MediaCheck::SamplesThere)) {
    fs::remove(claim.partial, ec);
    (void)setState(claim.id, "failed");
    return httpError(400, "The upload ends before the audio it declares: send the whole recording.");
  }
  auto digest = crypto::fileSha256Hex(claim.partial);
  if (!digest) {
    fs::remove(claim.partial, ec);
    (void)setState(claim.id, "failed");
    return digest.error();
  }
  fs::permissions(claim.partial, fs::perms::owner_read | fs::perms::owner_write, ec);
  // The move comes before the row's update, so that no row says 'stored' until its file is durable
  // under the final name.
  if (auto moved = placeDurably(claim.partial, claim.file); !moved) {
    fs::remove(claim.partial, ec);
    (void)setState(claim.id, "failed");
    return moved.error();
  }
  // Only an upload still arriving: one that took so long that it was taken as broken off is not kept.
  Result<void> stored = [&]() -> Result<void> {
    auto held = db_.lock();
    auto q = db_.query(
        "UPDATE uploads SET state = 'stored', bytes = ?, sha256 = ? WHERE id = ? AND state = 'receiving'");
    // The size given by the caller replaces the amount reserved by claim(), so the allowance is
    // then charged for that size.
    q.bind(static_cast<int64_t>(bytes), *digest, claim.id);
    if (auto r = q.run(); !r) return r;
    if (db_.changes() != 1) return httpError(408, "The upload took too long. Send it again.");
    return {};
  }();
  if (!stored) {
    // Not acknowledged: the program sends the recording again through a new link. (When even this does
    // not reach the database, the next start finds the upload still arriving and removes its file.)
    fs::remove(claim.file, ec);
    (void)setState(claim.id, "failed");
  }
  return stored;
}

// For a claim that will not be completed: drops the partial file and frees the reserved allowance.
// The link stays used, so another try needs a new one.
void Uploads::abandon(const Claim& claim) {
  std::error_code ec;
  fs::remove(claim.partial, ec);
  (void)setState(claim.id, "failed");
}

}  // namespace kt::server
