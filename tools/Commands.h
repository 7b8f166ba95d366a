#pragma once
#include <ostream>
#include <string>
#include <vector>

namespace kt::tool {

inline constexpr const char* USAGE =
    "usage: tallywick list | mix <id-or-folder> [--mic-only] [--sys-start S] [--mic-start S] | "
    "levels <id-or-folder> [--sys-start S] [--mic-start S] | file <id-or-folder> | remove <id>";

// Runs one subcommand; returns the exit status.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace kt::tool
