#pragma once
#include <string>
#include <vector>

namespace kt::test {

// Runs a program with an argument vector (no shell), its output dropped; true when it exits with status 0.
bool runProgram(const std::vector<std::string>& args);

}  // namespace kt::test
