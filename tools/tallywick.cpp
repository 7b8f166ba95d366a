// tallywick: see and file this user's recordings from a terminal.
//
//   tallywick list      the recordings not yet filed, as {"sessions": [...]}
//
// Unknown subcommands or bad arguments: a one-line usage message on stderr, exit 2.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "app/Constants.h"
#include "tools/Commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return kt::tool::run(args, std::cout, std::cerr);
}
