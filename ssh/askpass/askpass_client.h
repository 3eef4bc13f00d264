// AskpassClient: the executable's askpass mode. ssh starts the program with the prompt as its
// argument; the helper relays it to the running program's socket and prints the answer for ssh.
#pragma once

namespace pelmar::AskpassClient {

// True exactly when PELMAR_ASKPASS is "1" in this process's environment.
bool isRequested();

// The helper: 0 when an answer was printed, 1 otherwise. Entry points return it from main.
int run(int argc, char **argv);

} // namespace pelmar::AskpassClient
