#pragma once
// FileManager over D-Bus: org.freedesktop.FileManager1.ShowItems on the session bus; when no file
// manager answers, the containing folder is opened with its default application instead. No shell.
#include "platform/FileManager.h"

namespace kt {

class GioFileManager final : public FileManager {
 public:
  void showItem(const std::filesystem::path& file) override;
};

}  // namespace kt
