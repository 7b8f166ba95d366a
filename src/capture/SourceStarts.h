#pragma once
// The time stamps of each source's first buffer, kept in the recording folder ("starts.json",
// {"system": seconds, "mic": seconds} on CLOCK_MONOTONIC) so that a recording mixed later, after a
// crash for instance, still lines its two sources up. Each source's stamp is written once, when its file
// is opened. Only the difference between the two stamps has a meaning.
#include <filesystem>
#include <optional>

#include "platform/AudioCapture.h"

namespace kt {

struct SourceStarts {
  std::optional<double> system;
  std::optional<double> mic;

  static constexpr const char* FILE_NAME = "starts.json";

  // Tolerant: a missing or malformed file (or member) gives no stamp.
  static SourceStarts read(const std::filesystem::path& folder);
  // Sets one source's stamp, keeping the other's. Best effort: a failure is ignored.
  static void write(const std::filesystem::path& folder, AudioSource source, double seconds);
};

}  // namespace kt
