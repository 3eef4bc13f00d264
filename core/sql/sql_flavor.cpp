// Quoting of names per flavour.
#include "core/sql/sql_flavor.h"

namespace pelmar {

namespace {

// `text` with a `prefix` put before every character found in `special`.
std::string escaped(std::string_view text, std::string_view special, char prefix, bool doubleInstead = false)
{
    std::string out;
    out.reserve(text.size() + 2);
    for (char c : text) {
        if (special.find(c) != std::string_view::npos)
            out += doubleInstead ? c : prefix;
        out += c;
    }
    return out;
}

} // namespace

std::string quoteIdentifier(SQLFlavor flavor, std::string_view name)
{
    switch (flavor) {
    case SQLFlavor::postgresql:
    case SQLFlavor::sqlite:
    case SQLFlavor::cql: return "\"" + escaped(name, "\"", 0, true) + "\"";
    case SQLFlavor::mysql: return "`" + escaped(name, "`", 0, true) + "`";
    case SQLFlavor::clickhouse: {
        // Quoted names read backslash escapes like string literals.
        std::string out = "`";
        for (char c : name) {
            if (c == '\\' || c == '`')
                out += c;
            out += c;
        }
        return out + "`";
    }
    case SQLFlavor::bigquery: return "`" + escaped(name, "\\`", '\\') + "`";
    case SQLFlavor::sqlserver: return "[" + escaped(name, "]", 0, true) + "]";
    }
    return std::string(name);
}

} // namespace pelmar
