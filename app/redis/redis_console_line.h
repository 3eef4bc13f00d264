// The console's reading of a typed line: its split into arguments (quotes, backslash escapes
// inside them) and the commands the console refuses because they would change or hold the
// connection that the window's own reads share.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <string>
#include <vector>

namespace pelmar::app {

// Arguments of a console line, read by user-perceived characters: whitespace outside quotes
// separates, "…" and '…' quote (a backslash inside makes the next character literal, \n a line
// feed), quoted and bare parts without whitespace between them form one argument, and a quote
// left open at the end still gives its argument.
QStringList splitConsoleLine(const QString &line);

// The arguments as the server receives them: each as its UTF-8 bytes.
std::vector<std::string> consoleWords(const QStringList &arguments);

// The refusal text of a command the console does not run on the window's shared connection:
// transactions, subscriptions, protocol and user switches, reply modes and blocking reads. SELECT
// runs: the window follows the database it selects. None for every other command.
std::optional<QString> consoleRefusal(const std::vector<std::string> &words);

} // namespace pelmar::app
