#pragma once
// Length of an audio file as the media library reports it. Only MPEG-4 (.m4a) files of AAC audio are read,
// only from the local file system, and only their headers: no decoder runs on the file.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace kt {

// Milliseconds of the audio track, truncated toward zero; nullopt when the file cannot be opened, is not
// MPEG-4, has a track other than AAC audio or none, or its audio has no finite length.
std::optional<int64_t> mediaDurationMs(const std::filesystem::path& file);

}  // namespace kt
