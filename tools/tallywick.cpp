// tallywick: see and file this user's recordings from a terminal.
//
//   tallywick list      the recordings not yet filed, as {"sessions": [...]}
//   tallywick mix <id-or-folder> [--mic-only] [--sys-start S] [--mic-start S]
//                       writes meeting.m4a and prints its length in whole seconds; on failure the
//                       message on stderr, exit 1
//   tallywick levels <id-or-folder> [--sys-start S] [--mic-start S]
//                       prints the loudness series as JSON; nothing and exit 1 when there is none
//   tallywick file <id-or-folder>
//                       files the recording with the stored session (mixing it first when needed),
//                       printing each "upload" event as a JSON line; exit 0 once saved or not kept
//   tallywick remove <id>
//                       deletes the recording, unless a recorder is still capturing into it
//
// mix, levels and file refuse a recording still in progress ("This recording is still in progress."
// for mix and levels). A folder that does not exist: "No recording <id-or-folder>." from mix and file;
// levels prints nothing and exits 1.
//
// An id is looked up in the recordings folder; anything with a "/" is taken as a folder path. Without
// start times mix and levels use the source start stamps kept in the folder.
//
// Unknown subcommands or bad arguments: a one-line usage message on stderr, exit 2.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "core/Constants.h"
#include "tools/Commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return kt::tool::run(args, std::cout, std::cerr);
}
