#pragma once
#include <string>

namespace kt {

// Names the calling thread as process listings and profilers show it (the first 15 bytes).
void nameThisThread(const std::string& name);

}  // namespace kt
