// PasswordMask: a statement with the passwords it carries replaced by "•••", decided from the SQL
// lexer's tokens of the flavour, so that comments between a keyword and its literal, every
// quoting (E'…', $$…$$, $tag$…$tag$, N'…', U&'…', "…" where it is a string, charset introducers)
// and the password of a connection string inside a literal (dblink_connect('… password=…'))
// are all seen. What stays in the clear is what no reading of the text takes for a password.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/sql/sql_flavor.h"

namespace pelmar {

struct MaskedPasswords {
    std::string text;
    // The passwords found, as they appear in the text (without their quotes), so that a server
    // message quoting the statement can be masked too.
    std::vector<std::string> secrets;
};

// Passwords that follow PASSWORD (ENCRYPTED PASSWORD, PASSWORD = , PASSWORD(…), SET PASSWORD FOR
// user = …), IDENTIFIED BY, IDENTIFIED WITH plugin BY|AS, IDENTIFIED VIA plugin USING, and the
// password=… of a connection string inside any literal. An unclosed literal is masked to its end.
MaskedPasswords maskPasswords(std::string_view statement, SQLFlavor flavor, const SQLTextRules &rules = {});

// maskPasswords() under every reading an engine of unknown flavour may give the text
// (PostgreSQL's, MySQL's, SQL Server's): what any of them takes for a password is masked.
MaskedPasswords maskPasswordsInAnyReading(std::string_view statement);

} // namespace pelmar
