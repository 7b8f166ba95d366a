#pragma once
// Length of an audio file as the media library reports it. Only MPEG-4 (.m4a) files of AAC audio are read,
// only from the local file system, and only their headers: no decoder runs on the file.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace kt {

enum class MediaCheck {
  Header,        // what the header says
  SamplesThere,  // and every sample its index names lies within the file (none cut off at the end)
};

// Milliseconds of the audio track, truncated toward zero; nullopt when the file cannot be opened, is not
// MPEG-4, has a track other than AAC audio or none, or its audio has no finite length. With
// MediaCheck::SamplesThere also when its index names no sample or a sample past the file's end: a file
// cut short (the first kilobytes of a longer recording) declares audio it does not hold.
std::optional<int64_t> mediaDurationMs(const std::filesystem::path& file,
                                       MediaCheck check = MediaCheck::Header);

}  // namespace kt
