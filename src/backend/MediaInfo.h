#pragma once
// Length of an audio file as the media library reports it.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace kt {

// Milliseconds, truncated toward zero; nullopt when the file cannot be opened or has no finite length.
std::optional<int64_t> mediaDurationMs(const std::filesystem::path& file);

}  // namespace kt
