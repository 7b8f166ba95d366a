#pragma once
// Presigned upload links: each is bound to one storage path, works for one PUT of "audio/mp4", and expires.
//
// A link is "<public base>/upload/<64 hex>"; only the SHA-256 of the secret part is stored. The storage path
// and the file name under the audio folder are made by the server, never taken from a request.
// States of an upload: open → receiving (claimed by a PUT) → stored | failed; stored → filed | discarded
// (by the filing, see Library). A stored upload keeps the SHA-256 of its content.
//
// Threads: every method may be called from any thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/Result.h"
#include "server/Database.h"
#include "server/WallClock.h"

namespace kt::server {

class Uploads {
 public:
  struct Link {
    std::string secret;  // the last component of the upload URL
    std::string path;    // the storage path to name in "finish"
  };
  struct Claim {
    int64_t id = 0;
    std::filesystem::path partial;  // where the body is written while it arrives
    std::filesystem::path file;     // where a complete upload ends up
  };

  Uploads(Database& db, std::filesystem::path audioDir, std::filesystem::path partialDir, WallClock clock,
          std::chrono::seconds ttl);

  Result<Link> create(int64_t accountId);
  // Takes the link for the PUT that is arriving. Errors: 404 unknown link, 415 content type other than
  // "audio/mp4" (the link stays usable), 410 used or expired.
  Result<Claim> claim(std::string_view secret, std::string_view contentType);
  // The body is complete in claim.partial: checks it is audio, hashes it and moves it into place. Error 415
  // when it is not audio.
  Result<void> complete(const Claim& claim, uint64_t bytes);
  // The PUT did not complete: the partial file goes, the link stays used.
  void abandon(const Claim& claim);

  const std::filesystem::path& audioDir() const { return audioDir_; }
  static bool isAudioMp4(std::string_view contentType);

 private:
  Result<void> setState(int64_t id, const char* state, std::optional<int64_t> bytes = std::nullopt,
                        std::optional<std::string> sha256 = std::nullopt);

  Database& db_;
  std::filesystem::path audioDir_;
  std::filesystem::path partialDir_;
  WallClock clock_;
  std::chrono::seconds ttl_;
};

}  // namespace kt::server
