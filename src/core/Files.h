#pragma once
// Small-file helpers shared by every subsystem. Reads are tolerant (a missing file is nullopt), writes
// replace the file as a whole through a temporary file in the same folder that is created with its final
// permissions before any byte is written, and is on the disk before it takes the final name: after a
// power cut the name holds the old content or the whole new one, never an empty or short file.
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

// Writes `data` to `file` through "<file>.tmp-XXXXXX" created with `mode`, then renames it into place
// (renameDurably).
Result<void> writeAtomic(const std::filesystem::path& file, std::string_view data, unsigned mode = 0644);

// Gives `from`, a finished file, the name `to` in the same folder, durably: `from`'s data is flushed to
// the disk first (fsync), the folder after the rename. On failure `from` is left where it was.
Result<void> renameDurably(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates `dir` (and missing parents) with `mode`; an existing folder keeps its permissions.
Result<void> makeDirs(const std::filesystem::path& dir, unsigned mode = 0700);

bool exists(const std::filesystem::path& p);

// Opens `file` with `flags` (O_RDONLY or O_RDWR) only when it is a regular file: a symbolic link is not
// followed and a FIFO or a device is not waited on. The descriptor (close-on-exec, blocking), or -1 with
// errno set (ELOOP for a link, EINVAL for anything else that is no regular file).
int openRegular(const std::filesystem::path& file, int flags);

// The system's text for errno value `err`; "unknown" for 0, which a short write may leave behind
// without saying why (never "Success" in a failure).
std::string errnoText(int err);

}  // namespace kt::files
