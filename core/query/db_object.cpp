// Object kinds' labels and raw values, and DBObjectRef's identity text and JSON form.
#include "core/query/db_object.h"

#include <nlohmann/json.hpp>

#include "core/base/raw_value.h"

namespace pelmar {

namespace {

struct KindTexts {
    std::string_view raw;
    const char *singular;
    const char *plural;
    std::string_view symbol;
};

const KindTexts &textsOf(DBObjectKind kind)
{
    static const KindTexts texts[] = {
        {"table", "Tabella", "Tabelle", "tablecells"},
        {"view", "Vista", "Viste", "eye"},
        {"materializedView", "Vista materializzata", "Viste materializzate", "eye.square"},
        {"foreignTable", "Tabella esterna", "Tabelle esterne", "tablecells.badge.ellipsis"},
        {"function", "Funzione", "Funzioni", "function"},
        {"procedure", "Procedura", "Procedure", "gearshape"},
        {"sequence", "Sequenza", "Sequenze", "number"},
        {"trigger", "Trigger", "Trigger", "bolt"},
        {"event", "Evento", "Eventi", "calendar.badge.clock"},
    };
    return texts[static_cast<int>(kind)];
}

} // namespace

std::string_view rawValue(DBObjectKind kind)
{
    return textsOf(kind).raw;
}

std::optional<DBObjectKind> dbObjectKindFromRawValue(std::string_view text)
{
    return enumFromRawValue<DBObjectKind>(allDBObjectKinds, text);
}

std::string singularLabel(DBObjectKind kind)
{
    return textsOf(kind).singular;
}
std::string pluralLabel(DBObjectKind kind)
{
    return textsOf(kind).plural;
}
std::string_view symbolName(DBObjectKind kind)
{
    return textsOf(kind).symbol;
}

std::string DBObjectRef::id() const
{
    std::string text(rawValue(kind));
    text += ':';
    text += schema.value_or(std::string());
    text += ':';
    text += name;
    return text;
}

std::string DBObjectRef::displayName() const
{
    if (schema && !schema->empty())
        return *schema + "." + name;
    return name;
}

nlohmann::json toJson(const DBObjectRef &ref)
{
    nlohmann::json json = nlohmann::json::object();
    if (ref.schema)
        json["schema"] = *ref.schema;
    json["name"] = ref.name;
    json["kind"] = std::string(rawValue(ref.kind));
    return json;
}

Result<DBObjectRef, Error> dbObjectRefFromJson(const nlohmann::json &json)
{
    const auto fail = [](std::string reason) {
        return unexpected(Error("Il riferimento all'oggetto del database non è leggibile.", std::move(reason)));
    };
    if (!json.is_object())
        return fail("Non è un oggetto JSON.");
    DBObjectRef ref;
    auto schema = json.find("schema");
    if (schema != json.end() && !schema->is_null()) {
        if (!schema->is_string())
            return fail("Lo schema non è un testo.");
        ref.schema = schema->get<std::string>();
    }
    auto name = json.find("name");
    if (name == json.end() || !name->is_string())
        return fail("Manca il nome.");
    ref.name = name->get<std::string>();
    auto kind = json.find("kind");
    if (kind == json.end() || !kind->is_string())
        return fail("Manca il tipo di oggetto.");
    std::optional<DBObjectKind> parsed = dbObjectKindFromRawValue(kind->get<std::string>());
    if (!parsed)
        return fail("Tipo di oggetto sconosciuto: " + kind->get<std::string>());
    ref.kind = *parsed;
    return ref;
}

void to_json(nlohmann::json &json, DBObjectKind kind)
{
    json = std::string(rawValue(kind));
}

void from_json(const nlohmann::json &json, DBObjectKind &kind)
{
    std::optional<DBObjectKind> read =
        json.is_string() ? dbObjectKindFromRawValue(json.get<std::string>()) : std::nullopt;
    if (!read)
        throw nlohmann::json::other_error::create(501, "Tipo di oggetto sconosciuto: " + json.dump(), &json);
    kind = *read;
}

void to_json(nlohmann::json &json, const DBObjectRef &ref)
{
    json = toJson(ref);
}

void from_json(const nlohmann::json &json, DBObjectRef &ref)
{
    Result<DBObjectRef, Error> read = dbObjectRefFromJson(json);
    if (!read)
        throw nlohmann::json::other_error::create(501, read.error().message.failureReason, &json);
    ref = std::move(read).value();
}

} // namespace pelmar
