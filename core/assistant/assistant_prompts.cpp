// The assistant's prompt texts.
#include "core/assistant/assistant_prompts.h"

#include <chrono>

#include <fmt/format.h>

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

std::string AssistantPrompts::systemPrompt(const Schema &schema, std::size_t budget, const ColumnsReader &columns)
{
    const auto functions = SQLKeywords::functions(schema.flavor);
    std::string functionList;
    for (std::size_t i = 0; i < functions.size() && i < 30; ++i)
        functionList += (i ? ", " : "") + std::string(functions[i]);
    const auto &engine = schema.engineName;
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
        "Database: " + schema.database + ". Schema: " + schema.schema.value_or("-") + ".",
        "Tables:",
    };
    auto remaining = static_cast<std::int64_t>(budget);
    const auto cap = std::min(objectCap(budget), schema.objects.size());
    for (std::size_t i = 0; i < cap; ++i) {
        const auto &ref = schema.objects[i].ref;
        if (ref.kind != DBObjectKind::table && ref.kind != DBObjectKind::view)
            continue;
        std::string line = "- " + ref.name;
        if (auto read = columns(ref)) {
            line += "(";
            for (std::size_t c = 0; c < read->size(); ++c)
                line += (c ? ", " : "") + (*read)[c].name + " " + (*read)[c].dataType;
            line += ")";
        }
        remaining -= static_cast<std::int64_t>(graphemeCount(line));
        if (remaining < 0) {
            lines.push_back("- \u2026");
            break;
        }
        lines.push_back(std::move(line));
    }
    std::string prompt;
    for (std::size_t i = 0; i < lines.size(); ++i)
        prompt += (i ? "\n" : "") + lines[i];
    return prompt;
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
