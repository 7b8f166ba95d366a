#pragma once
// Length of an audio file as the media library reports it. Only MPEG-4 (.m4a) files are read, and only
// from the local file system.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace kt {

// Milliseconds, truncated toward zero; nullopt when the file cannot be opened, is not MPEG-4 or has no
// finite length.
std::optional<int64_t> mediaDurationMs(const std::filesystem::path& file);

}  // namespace kt
