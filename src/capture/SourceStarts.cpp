/*
 * Keeps the start stamps of the two sources in a small JSON file, read leniently and rewritten one
 * member at a time.
 */
#include "capture/SourceStarts.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/Files.h"

namespace kt {

using nlohmann::json;

static const char* key(AudioSource source) {
  return source == AudioSource::System ? "system" : "mic";
}

// A member that is not a finite number counts as absent, so it cannot upset later offset sums.
static std::optional<double> member(const json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  double v = it->get<double>();
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

SourceStarts SourceStarts::read(const std::filesystem::path& folder) {
  auto j = files::readJson(folder / FILE_NAME);
  if (!j || !j->is_object()) return {};
  return {member(*j, "system"), member(*j, "mic")};
}

// Reads the whole object, changes one member and writes all of it back; without a usable object it
// starts from an empty one.
void SourceStarts::write(const std::filesystem::path& folder, AudioSource source, double seconds) {
  auto j = files::readJson(folder / FILE_NAME);
  if (!j || !j->is_object()) j = json::object();
  (*j)[key(source)] = seconds;
  (void)files::writeAtomic(folder / FILE_NAME, j->dump(), 0600);
}

}  // namespace kt
