#pragma once
// Presigned upload links: each is bound to one storage path, works for one PUT of "audio/mp4", and expires.
//
// A link is "<public base>/upload/<64 hex>"; only the SHA-256 of the secret part is stored. The storage path
// and the file name under the audio folder are made by the server, never taken from a request.
// States of an upload: open → receiving (claimed by a PUT) → stored | failed; stored → filed | discarded
// (by the filing, see Library) | expired (never filed, removed). A stored upload keeps the SHA-256 of its
// content.
//
// Per account at most `maxOpenLinks` links are open (not used, not expired) and at most `maxUnfiledBytes`
// are stored but not filed or still arriving; past either, create() answers 429 and a PUT is held to what
// is left (413).
// A stored upload never filed is removed once its link has been expired for another link lifetime.
// Several instances share the limits: create() and claim() count and take in one transaction that holds
// the account's row (FOR UPDATE on PostgreSQL; SQLite runs one writing transaction at a time), so no two
// can both pass the same limit. An upload still arriving RECEIVING_LIMIT_MS after its link expired was
// broken off (its instance stopped under it): create() marks it failed, so that it no longer holds the
// account's allowance, and a completion that comes later still is refused.
//
// Threads: every method may be called from any thread. complete() reads the whole file (probe and hash).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/Result.h"
#include "server/WallClock.h"
#include "server/store/Database.h"

namespace kt::server {

class Uploads {
 public:
  struct Link {
    std::string secret;  // the last component of the upload URL
    std::string path;    // the storage path to name in "finish"
  };
  struct Claim {
    int64_t id = 0;
    std::filesystem::path partial;   // where the body is written while it arrives
    std::filesystem::path file;      // where a complete upload ends up
    uint64_t maxBytes = UINT64_MAX;  // what the account may still store unfiled
  };
  struct Limits {
    size_t maxOpenLinks = 8;
    uint64_t maxUnfiledBytes = 4ull << 30;
  };

  Uploads(Database& db, std::filesystem::path audioDir, std::filesystem::path partialDir, WallClock clock,
          std::chrono::seconds ttl, Limits limits);
  // With the default limits.
  Uploads(Database& db, std::filesystem::path audioDir, std::filesystem::path partialDir, WallClock clock,
          std::chrono::seconds ttl);

  // Past the link's expiry: the PUT began before it, its body arrives within the upload time-out (15
  // minutes), and checking and moving it takes a few more.
  static constexpr int64_t RECEIVING_LIMIT_MS = 30 * 60 * 1000;

  // Error 429 when the account holds too many open links or too many unfiled bytes.
  Result<Link> create(int64_t accountId);
  // Takes the link for the PUT that is arriving, which declared `declaredBytes` (none: a chunked body).
  // Until it completes or is abandoned, the upload holds that much of the unfiled allowance (none
  // declared: all that is left). Errors: 404 unknown link, 415 content type other than "audio/mp4" (the
  // link stays usable), 410 used or expired.
  Result<Claim> claim(std::string_view secret, std::string_view contentType,
                      std::optional<uint64_t> declaredBytes = std::nullopt);
  // The body is complete in claim.partial: checks it is audio, hashes it and moves it into place. Error 415
  // when it is not audio.
  Result<void> complete(const Claim& claim, uint64_t bytes);
  // The PUT did not complete: the partial file goes, the link stays used.
  void abandon(const Claim& claim);

  const std::filesystem::path& audioDir() const { return audioDir_; }
  static bool isAudioMp4(std::string_view contentType);
  // Makes (or empties) a partial upload file, owner-only from the start; refuses to follow a link.
  static Result<void> createPartial(const std::filesystem::path& partial);
  // Moves a finished upload to its name in the audio folder so that it survives a crash: its data synced,
  // renamed (through a copy beside the name when the folder is on another file system), the folder synced.
  static Result<void> placeDurably(const std::filesystem::path& from, const std::filesystem::path& to);
  // At a start: uploads still arriving whose link expired before `before` were broken off (the server
  // stopped under them, or their PUT could not record them as stored): marked failed, and a file one of
  // them had already moved into `audioDir` removed. Holds the database's lock.
  static Result<void> failBrokenOff(Database& db, const std::filesystem::path& audioDir, int64_t before);

 private:
  // Removes stored uploads never filed whose link expired more than a link lifetime ago. Holds the lock.
  Result<void> removeStale(int64_t now);
  // Runs `mark` (an UPDATE of uploads bound to its value, "RETURNING file") and removes the files of the
  // rows it changed: only those, so a row another instance took first keeps its file.
  static Result<void> removeMarked(Statement& mark, const std::filesystem::path& audioDir);
  Result<void> setState(int64_t id, const char* state, std::optional<int64_t> bytes = std::nullopt,
                        std::optional<std::string> sha256 = std::nullopt);
  // Inside a transaction: holds the account's row until it ends (PostgreSQL; SQLite's writing
  // transaction holds the whole file already).
  Result<void> holdAccount(int64_t accountId);

  Database& db_;
  std::filesystem::path audioDir_;
  std::filesystem::path partialDir_;
  WallClock clock_;
  std::chrono::seconds ttl_;
  Limits limits_;
};

}  // namespace kt::server
