// The assistant's prompt texts.
#include "core/assistant/assistant_prompts.h"

#include <algorithm>
#include <chrono>

#include <unicode/utf8.h>

#include <fmt/format.h>

#include "core/base/ascii.h"
#include "core/base/unicode.h"
#include "core/sqltext/sql_keywords.h"

namespace pelmar {

std::size_t AssistantPrompts::budget(AssistantEngineKind engine)
{
    return engine == AssistantEngineKind::apple ? 5000 : 24000;
}

std::size_t AssistantPrompts::objectCap(std::size_t budget) { return budget <= 5000 ? 60 : 200; }

std::string AssistantPrompts::replyLanguage(const std::vector<std::string> &preferredLanguages)
{
    return !preferredLanguages.empty() && preferredLanguages.front().starts_with("it") ? "Italian" : "English";
}

std::string AssistantPrompts::todayUTC()
{
    const auto days = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    const std::chrono::year_month_day date{days};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                       static_cast<unsigned>(date.day()));
}

namespace {

// Outside text as one line of the prompt: control characters, line and paragraph separators and
// bidi controls written as escapes, bytes that are no UTF-8 as their hex value, so that a name
// can never begin a line of its own ("Rules: …") or reorder the text around it.
std::string promptText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    const auto size = static_cast<std::int32_t>(text.size());
    for (std::int32_t at = 0; at < size;) {
        const std::int32_t start = at;
        UChar32 code = 0;
        U8_NEXT(text.data(), at, size, code);
        if (code < 0) {
            for (std::int32_t i = start; i < at; ++i)
                out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[static_cast<std::size_t>(i)]));
            continue;
        }
        const bool control = code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x2028 || code == 0x2029 ||
                             code == 0x061C || code == 0x200E || code == 0x200F || (code >= 0x202A && code <= 0x202E) ||
                             (code >= 0x2066 && code <= 0x2069);
        if (!control)
            out.append(text, static_cast<std::size_t>(start), static_cast<std::size_t>(at - start));
        else if (code == '\n')
            out += "\\n";
        else if (code == '\r')
            out += "\\r";
        else if (code == '\t')
            out += "\\t";
        else
            out += fmt::format("\\u{:04X}", static_cast<unsigned>(code));
    }
    return out;
}

// A name as the flavour writes it: bare when it is a plain word that is no keyword and reads the
// same unquoted (PostgreSQL folds unquoted names to lower case), else quoted as the flavour quotes.
std::string promptName(SQLFlavor flavor, std::string_view name)
{
    const bool lowerOnly = flavor == SQLFlavor::postgresql;
    bool plain = !name.empty() && !(name[0] >= '0' && name[0] <= '9');
    for (const char c : name)
        plain = plain && ((c >= 'a' && c <= 'z') || (!lowerOnly && c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '_');
    if (plain && !SQLKeywords::keywords().contains(asciiUppercased(name)))
        return std::string(name);
    return promptText(quoteIdentifier(flavor, name));
}

std::string joinedLines(const std::vector<std::string> &lines)
{
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i)
        text += (i ? "\n" : "") + lines[i];
    return text;
}

} // namespace

std::string AssistantPrompts::systemPrompt(const Schema &schema, std::size_t budget, const ColumnsReader &columns)
{
    const auto functions = SQLKeywords::functions(schema.flavor);
    std::string functionList;
    for (std::size_t i = 0; i < functions.size() && i < 30; ++i)
        functionList += (i ? ", " : "") + std::string(functions[i]);
    const auto &engine = schema.engineName;
    const auto name = [&](std::string_view text) { return promptName(schema.flavor, text); };
    std::vector<std::string> lines{
        "You are Pelmar' SQL assistant for " + engine + ". Today is " + schema.today + ".",
        "Rules:",
        "- Use only the tables and columns listed below; never invent names. If something is missing, say it in an "
        "SQL comment.",
        "- If the request needs data no table has (a date, an amount\u2026), don't take it from unrelated tables: write "
        "the closest query and say in an SQL comment what is missing.",
        "- Use only real " + engine + " functions, such as: " + functionList + ".",
        "- When joining, give each table an alias and qualify every column with it.",
        "- When writing SQL, answer with one statement in a ```sql block.",
        "Database: " + name(schema.database) + ". Schema: " + (schema.schema ? name(*schema.schema) : "-") + ".",
        "Tables:",
    };
    const auto isListed = [](const DBObject &object) {
        return object.ref.kind == DBObjectKind::table || object.ref.kind == DBObjectKind::view;
    };
    const auto tablesFrom = [&](std::size_t first) {
        return static_cast<std::size_t>(std::count_if(schema.objects.begin() + static_cast<std::ptrdiff_t>(first),
                                                      schema.objects.end(), isListed));
    };
    // What does not fit is said, with how much of it there is: the model must not take the list
    // for the whole schema.
    const auto markCut = [&](std::size_t left) {
        if (left > 0)
            lines.push_back("- \u2026 and " + std::to_string(left) + (left == 1 ? " more table or view" : " more tables or views") +
                            " not listed here.");
    };
    auto remaining = static_cast<std::int64_t>(budget);
    const auto cap = std::min(objectCap(budget), schema.objects.size());
    for (std::size_t i = 0; i < cap; ++i) {
        const auto &ref = schema.objects[i].ref;
        if (!isListed(schema.objects[i]))
            continue;
        std::string line = "- " + name(ref.name);
        if (auto read = columns(ref)) {
            line += "(";
            for (std::size_t c = 0; c < read->size(); ++c)
                line += (c ? ", " : "") + name((*read)[c].name) + " " + promptText((*read)[c].dataType);
            line += ")";
        }
        remaining -= static_cast<std::int64_t>(graphemeCount(line));
        if (remaining < 0) {
            markCut(tablesFrom(i));
            return joinedLines(lines);
        }
        lines.push_back(std::move(line));
    }
    markCut(tablesFrom(cap));
    return joinedLines(lines);
}

std::string AssistantPrompts::userMessage(AssistantTask task, std::string_view request,
                                          const std::optional<std::string> &purpose, std::string_view text,
                                          const std::optional<std::string> &lastError, std::string_view language)
{
    const std::string L(language);
    switch (task) {
    case AssistantTask::write: return "Request: " + std::string(request) + (purpose ? "\n" + *purpose : "");
    case AssistantTask::explain:
        return "Explain in " + L + ", briefly and clearly, what this query does and whether it has performance "
                                   "problems:\n" + std::string(text);
    case AssistantTask::error:
        return "This query:\n" + std::string(text) + "\nfailed with this error:\n" + lastError.value_or("") +
               "\nExplain in " + L + " the cause and how to fix it, with the corrected SQL.";
    }
    return {};
}

} // namespace pelmar
