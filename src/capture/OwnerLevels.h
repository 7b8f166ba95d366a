#pragma once
// Loudness series of a finished recording: one dB value per half second for each source, on one time
// line, the content of "levels.json": {"step": 0.5, "sys": [...], "mic": [...]}.
//
// Threads: any; reads the two files once, front to back, through one reused half-second buffer.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace kt {

namespace OwnerLevels {

inline constexpr double step = 0.5;
inline constexpr size_t MIN_VALUES = 20;
inline constexpr float FLOOR_DB = -100.0f;

// RMS of each half second of `file` in dB full scale, one decimal, from frame skip × rate on; the short
// last piece counts. Empty when the file cannot be read; the values gathered before a read error.
std::vector<float> dbSeries(const std::filesystem::path& file, double skip = 0);

// The series of system.caf and mic.caf aligned on the earlier start time (the later source padded with
// FLOOR_DB values, offset / step rounded half away from zero) and cut to the shorter length. Nothing
// when either file is missing or fewer than MIN_VALUES values remain.
std::optional<nlohmann::json> compute(const std::filesystem::path& folder, std::optional<double> sysStart,
                                      std::optional<double> micStart);

}  // namespace OwnerLevels

}  // namespace kt
