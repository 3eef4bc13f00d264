// Asking the user on the controlling terminal, with or without echo (passwords, ssh's prompts).
#pragma once

#include <optional>
#include <string>

namespace pelmar::cli {

// Writes the prompt on /dev/tty and reads one line from it; absent without a terminal or at its
// end. With `echo` false the typed characters are not shown, and the terminal's echo is put back
// also when the user interrupts with Ctrl-C.
std::optional<std::string> askOnTerminal(const std::string &prompt, bool echo);

// The prompt with every control character removed, so that a text from outside (a server's
// keyboard-interactive prompt) cannot drive the terminal.
std::string printablePrompt(const std::string &prompt);

} // namespace pelmar::cli
