#pragma once
// Small-file helpers shared by every subsystem. Reads are tolerant (a missing file is nullopt), writes
// replace the file as a whole through a temporary file in the same folder that is created with its final
// permissions before any byte is written.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/Result.h"

namespace kt::files {

std::optional<std::string> readAll(const std::filesystem::path& file);

// Parses a file as JSON without throwing; nullopt when the file is missing or is not JSON.
std::optional<nlohmann::json> readJson(const std::filesystem::path& file);

// Writes `data` to `file` through "<file>.tmp-XXXXXX" created with `mode`, then renames it into place.
Result<void> writeAtomic(const std::filesystem::path& file, std::string_view data, unsigned mode = 0644);

// Creates `dir` (and missing parents) with `mode`; an existing folder keeps its permissions.
Result<void> makeDirs(const std::filesystem::path& dir, unsigned mode = 0700);

bool exists(const std::filesystem::path& p);

// The system's text for errno value `err`; "unknown" for 0, which a short write may leave behind
// without saying why (never "Success" in a failure).
std::string errnoText(int err);

}  // namespace kt::files
