#pragma once
// Shows a file selected in the desktop's file manager.
// Threads: main thread; returns at once, the request completes in the background.
#include <filesystem>

namespace kt {

class FileManager {
 public:
  virtual ~FileManager() = default;
  virtual void showItem(const std::filesystem::path& file) = 0;
};

}  // namespace kt
