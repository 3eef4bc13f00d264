// Page, sort and command rules of the MongoDB window.
#include "app/mongo/mongo_page.h"

#include <bson/bson.h>

#include <charconv>
#include <cmath>
#include <string_view>
#include <unordered_set>

#include "core/base/json.h"
#include "core/document/extended_json.h"
#include "core/safety/mongo_command_safety.h"

namespace pelmar::app {

// Turns fetched documents into a grid page and translates between sort text and the header's sort.
// makePage takes over the documents, asks columnUnion for the columns and types the present fields
// through cellValue. gridSortOf and sortTextFor go in opposite directions, while pagedSort
// completes the order used for fetching and commandDanger words the warning for a risky command.
// No state is kept between calls.
std::vector<std::string> columnUnion(const std::vector<DocumentRow> &documents)
{
    std::vector<std::string> columns;
    std::unordered_set<std::string_view> seen;
    for (const DocumentRow &document : documents)
        for (const std::string &name : document.fieldOrder)
            if (seen.insert(name).second)
                columns.push_back(name);
    return columns;
}

namespace {

// The whole text reads as a floating-point number in the C locale. from_chars never follows the
// program's locale (a Qt program runs in the user's, where strtod may want a comma).
bool isCNumber(const std::string &text)
{
    std::string_view digits = text;
    // from_chars refuses a leading plus, so one is dropped first: "+5" is a number, while "+-5"
    // and "++5" are not.
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    if (digits.empty() || (digits.front() == '-' && text.front() == '+'))
        return false;
    double value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // An out-of-range value such as "1e999" is still written as a number, so it counts. The end
    // check refuses trailing text: "12 kg" stops after 12.
    return (error == std::errc() || error == std::errc::result_out_of_range) && end == digits.data() + digits.size();
}

} // namespace

// The order of the tests matters only through the first character or whole text: "12" in quotes
// fails the number test on its quote and becomes the text 12, while a bare 12 becomes a number.
// Text with no closing quote falls through to the last line unchanged.
DBValue cellValue(const std::string &text)
{
    if (!text.empty() && (text.front() == '{' || text.front() == '['))
        return DBValue::json(text);
    if (isCNumber(text))
        return DBValue::number(text);
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        return DBValue::text(std::string_view(text).substr(1, text.size() - 2));
    if (text == "null")
        return DBValue::null();
    if (text == "true" || text == "false")
        return DBValue::boolean(text == "true");
    return DBValue::text(text);
}

MongoPage makePage(std::vector<DocumentRow> documents)
{
    MongoPage page;
    page.documents = std::move(documents);
    page.columns = columnUnion(page.documents);
    page.cells.resize(page.documents.size() * page.columns.size());
    page.missing.resize(page.cells.size());
    for (std::size_t row = 0; row < page.documents.size(); ++row) {
        const DocumentRow &document = page.documents[row];
        for (std::size_t column = 0; column < page.columns.size(); ++column) {
            const auto field = document.fields.find(page.columns[column]);
            const std::size_t at = page.index(row, column);
            if (field == document.fields.end()) {
                // An absent field gets an empty text and its flag, which tells it apart from a
                // stored empty string or null.
                page.cells[at] = DBValue::text("");
                page.missing[at] = true;
            } else {
                page.cells[at] = cellValue(field->second);
            }
        }
    }
    return page;
}

std::optional<GridSort> gridSortOf(std::string_view sortText)
{
    // Parsing without exceptions yields a discarded value for bad text, such as a sort still being
    // typed.
    const Json sort = Json::parse(sortText, nullptr, false);
    if (sort.is_discarded() || !sort.is_object() || sort.size() != 1)
        return std::nullopt;
    const auto member = sort.begin();
    bool descending = false;
    if (member->is_number_integer())
        descending = member->get<std::int64_t>() < 0;
    else if (member->is_number_float()) {
        const double value = member->get<double>();
        // -1.0 is descending; -0.5 has a fraction and counts as ascending, as does a value that is
        // no number.
        descending = value < 0 && std::floor(value) == value;
    }
    return GridSort{member.key(), !descending};
}

std::string sortTextFor(const GridSort &sort)
{
    std::string escaped;
    for (char c : sort.column) {
        if (c == '\\' || c == '"')
            escaped += '\\';
        escaped += c;
    }
    return "{ \"" + escaped + "\": " + (sort.ascending ? "1" : "-1") + " }";
}

std::string pagedSort(std::string_view sortText)
{
    auto sort = extjson::parseDocument(sortText);
    if (!sort)
        return std::string(sortText);
    bson_iter_t it;
    // _id is unique in a collection, so a sort that already names it leaves no ties to break.
    if (bson_iter_init_find(&it, sort->get(), "_id"))
        return std::string(sortText);
    BSON_APPEND_INT32(sort->get(), "_id", 1);
    return extjson::render(*sort, extjson::Style::compact);
}

std::optional<std::string> commandDanger(std::string_view command)
{
    if (!MongoCommandSafety::isDangerous(command))
        return std::nullopt;
    return "«" + MongoCommandSafety::commandName(command).value_or("") + "» può eliminare una collezione, un database o tutti i documenti.";
}

} // namespace pelmar::app
