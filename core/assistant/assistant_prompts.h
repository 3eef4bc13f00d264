// The assistant's English texts: the system prompt (rules and the current schema, its table list
// kept within a character budget), the user message of each task and the word for the reply's
// language.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/assistant/assistant_chat.h"
#include "core/query/db_object.h"
#include "core/query/table_structure.h"
#include "core/sql/sql_flavor.h"

namespace pelmar {

enum class AssistantTask { write, explain, error };

struct AssistantPrompts {
    struct Schema {
        std::string engineName; // the saved engine's display name
        SQLFlavor flavor = SQLFlavor::postgresql;
        std::string database;
        std::optional<std::string> schema;
        std::vector<DBObject> objects; // as the catalogue lists them, all of them
        std::string today;             // YYYY-MM-DD, UTC
    };
    // The columns of a table or view, absent when they cannot be read. Called in list order, one
    // table at a time, and never again once the budget is spent.
    using ColumnsReader = std::function<std::optional<std::vector<ColumnInfo>>(const DBObjectRef &)>;

    // 5000 characters for the system model, 24000 for the others.
    static std::size_t budget(AssistantEngineKind engine);
    // 60 objects under a budget of at most 5000, else 200.
    static std::size_t objectCap(std::size_t budget);
    // "Italian" when the first preferred language begins with "it", else "English".
    static std::string replyLanguage(const std::vector<std::string> &preferredLanguages);
    // Names from the server are written as the flavour writes them (quoted where a bare name would
    // read otherwise) with control characters escaped; the tables left out by the object cap or
    // the budget are counted on a last line.
    static std::string systemPrompt(const Schema &schema, std::size_t budget, const ColumnsReader &columns);
    static std::string userMessage(AssistantTask task, std::string_view request, const std::optional<std::string> &purpose,
                                   std::string_view text, const std::optional<std::string> &lastError,
                                   std::string_view language);
    // Today's date in UTC, as the system prompt writes it.
    static std::string todayUTC();
};

} // namespace pelmar
