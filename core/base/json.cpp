// JSON parsing, output forms and the field readers.
#include "core/base/json.h"

#include <cmath>
#include <limits>
#include <set>
#include <vector>

namespace pelmar {

JsonError JsonError::prefixed(std::string_view prefix) const
{
    JsonError copy = *this;
    if (copy.key.empty())
        copy.key = std::string(prefix);
    else if (copy.key.front() == '[')
        copy.key = std::string(prefix) + copy.key;
    else
        copy.key = std::string(prefix) + "." + copy.key;
    return copy;
}

ErrorText JsonError::text() const
{
    const std::string name = "«" + key + "»";
    std::string reason;
    switch (kind) {
    case Kind::notJSON: reason = "Il contenuto non è un documento JSON valido."; break;
    case Kind::notAnObject:
        reason = key.empty() ? "Il documento non è un oggetto JSON." : "Il campo " + name + " non è un oggetto JSON.";
        break;
    case Kind::missingKey: reason = "Manca il campo " + name + "."; break;
    case Kind::nullValue: reason = "Il campo " + name + " è vuoto (null)."; break;
    case Kind::wrongType: reason = "Il campo " + name + " ha un tipo di valore errato."; break;
    case Kind::invalidValue: reason = "Il campo " + name + " ha un valore non valido."; break;
    case Kind::tooLarge: reason = "Il file supera i 16 MiB e non viene letto."; break;
    }
    if (!detail.empty())
        reason += " (" + detail + ")";
    return {"I dati non sono leggibili.", reason, {}};
}

namespace {

// Builds the document from the parser's events while checking it: an element (a value, or an
// object's key) inside more than `maxDepth` open containers ends the parse, and a key given twice
// in one object is noted. Events instead of the parser's per-value callback, which copies every
// key into a value of its own and made reading the library twice as slow.
class CheckedBuilder {
public:
    CheckedBuilder(Json &root, std::size_t maxDepth, bool refuseRepeatedKeys)
        : m_root(root), m_maxDepth(maxDepth), m_refuseRepeatedKeys(refuseRepeatedKeys)
    {
    }

    bool tooDeep() const { return m_tooDeep; }
    const std::optional<std::string> &repeated() const { return m_repeated; }

    bool null() { return add(nullptr); }
    bool boolean(bool value) { return add(value); }
    bool number_integer(Json::number_integer_t value) { return add(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return add(value); }
    bool number_float(Json::number_float_t value, const Json::string_t &) { return add(value); }
    bool string(Json::string_t &value) { return add(std::move(value)); }
    bool binary(Json::binary_t &value) { return add(Json::binary(std::move(value))); }
    bool start_object(std::size_t) { return open(Json::value_t::object); }
    bool start_array(std::size_t) { return open(Json::value_t::array); }
    bool end_object()
    {
        m_open.pop_back();
        if (m_refuseRepeatedKeys)
            m_keys.pop_back();
        return true;
    }
    bool end_array()
    {
        m_open.pop_back();
        return true;
    }
    bool key(Json::string_t &name)
    {
        if (!withinDepth())
            return false;
        if (m_refuseRepeatedKeys && !m_keys.back().insert(name).second && !m_repeated)
            m_repeated = name;
        m_member = &(*m_open.back())[name];
        return true;
    }
    bool parse_error(std::size_t, const std::string &, const Json::exception &) { return false; }

private:
    // Elements of the innermost open container have as many containers around them as are open.
    bool withinDepth()
    {
        m_tooDeep = m_open.size() > m_maxDepth;
        return !m_tooDeep;
    }

    Json *place(Json value)
    {
        if (m_open.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        Json &container = *m_open.back();
        if (container.is_array()) {
            container.push_back(std::move(value));
            return &container.back();
        }
        *m_member = std::move(value);
        return m_member;
    }

    bool add(Json value)
    {
        if (!withinDepth())
            return false;
        place(std::move(value));
        return true;
    }

    bool open(Json::value_t kind)
    {
        if (!withinDepth())
            return false;
        m_open.push_back(place(Json(kind)));
        if (m_refuseRepeatedKeys && kind == Json::value_t::object)
            m_keys.emplace_back();
        return true;
    }

    Json &m_root;
    std::size_t m_maxDepth;
    bool m_refuseRepeatedKeys;
    bool m_tooDeep = false;
    std::optional<std::string> m_repeated;
    std::vector<Json *> m_open;  // the containers being filled, innermost last
    Json *m_member = nullptr;    // the member of the innermost object its last key named
    // The keys met so far in each open object, innermost last.
    std::vector<std::set<std::string, std::less<>>> m_keys;
};

Result<Json, JsonError> parseChecked(std::string_view text, std::size_t maxDepth, bool refuseRepeatedKeys)
{
    Json value;
    CheckedBuilder builder(value, maxDepth, refuseRepeatedKeys);
    const bool parsed = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json,
                                        true, false);
    if (builder.tooDeep())
        return unexpected(JsonError{JsonError::Kind::notJSON, {}, "annidamento troppo profondo"});
    if (!parsed)
        return unexpected(JsonError{JsonError::Kind::notJSON, {}, {}});
    if (builder.repeated())
        return unexpected(JsonError{JsonError::Kind::invalidValue, *builder.repeated(), "chiave ripetuta"});
    return value;
}

} // namespace

Result<Json, JsonError> parseJSON(std::string_view text, std::size_t maxDepth)
{
    return parseChecked(text, maxDepth, false);
}

Result<Json, JsonError> parseOutsideJSON(std::string_view text, std::size_t maxDepth)
{
    return parseChecked(text, maxDepth, true);
}

std::string prettyJSON(const Json &value)
{
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string compactJSON(const Json &value)
{
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string compactJSON(const OrderedJson &value)
{
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

Json toJson(const Uuid &uuid)
{
    return uuid.text();
}

Json toJson(const Timestamp &stamp, JsonDateForm form)
{
    if (form == JsonDateForm::referenceSeconds)
        return stamp.referenceSeconds();
    return stamp.iso8601();
}

JsonReader::JsonReader(const Json &value, JsonDateForm dates) : m_value(value), m_dates(dates)
{
    if (!m_value.is_object())
        m_error = JsonError{JsonError::Kind::notAnObject, {}, {}};
}

void JsonReader::fail(JsonError error)
{
    if (!m_error)
        m_error = std::move(error);
}

const Json *JsonReader::find(std::string_view key) const
{
    if (!m_value.is_object())
        return nullptr;
    auto it = m_value.find(std::string(key));
    if (it == m_value.end() || it->is_null())
        return nullptr;
    return &*it;
}

bool JsonReader::has(std::string_view key) const
{
    return find(key) != nullptr;
}

const Json *JsonReader::checkedFind(std::string_view key, Json::value_t type)
{
    if (!ok())
        return nullptr;
    const Json *found = find(key);
    if (found && found->type() != type) {
        fail({JsonError::Kind::wrongType, std::string(key), {}});
        return nullptr;
    }
    return found;
}

namespace {

std::optional<std::int64_t> integerOf(const Json &value)
{
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_float()) {
        // An integral number written with a fraction ("5.0") still reads as that integer.
        const double number = value.get<double>();
        if (std::isfinite(number) && std::trunc(number) == number && number >= -9.2233720368547758e18 &&
            number < 9.2233720368547758e18)
            return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
}

} // namespace

template <typename T> std::optional<T> JsonReader::convert(const Json &value, std::string_view key)
{
    auto wrongType = [&]() -> std::optional<T> {
        fail({JsonError::Kind::wrongType, std::string(key), {}});
        return std::nullopt;
    };
    if constexpr (std::is_same_v<T, std::string>) {
        if (!value.is_string())
            return wrongType();
        return value.get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!value.is_boolean())
            return wrongType();
        return value.get<bool>();
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        auto number = integerOf(value);
        if (!number)
            return wrongType();
        return number;
    } else if constexpr (std::is_same_v<T, int>) {
        auto number = integerOf(value);
        if (!number || *number < std::numeric_limits<int>::min() || *number > std::numeric_limits<int>::max())
            return wrongType();
        return static_cast<int>(*number);
    } else if constexpr (std::is_same_v<T, double>) {
        if (!value.is_number())
            return wrongType();
        return value.get<double>();
    } else if constexpr (std::is_same_v<T, Uuid>) {
        if (!value.is_string())
            return wrongType();
        auto uuid = Uuid::parse(value.get_ref<const std::string &>());
        if (!uuid)
            fail({JsonError::Kind::invalidValue, std::string(key), value.get<std::string>()});
        return uuid;
    } else if constexpr (std::is_same_v<T, Timestamp>) {
        if (m_dates == JsonDateForm::referenceSeconds) {
            if (!value.is_number())
                return wrongType();
            // Beyond some ten thousand years the clock's range would overflow.
            const double seconds = value.get<double>();
            if (!std::isfinite(seconds) || std::fabs(seconds) > 3e11) {
                fail({JsonError::Kind::invalidValue, std::string(key), {}});
                return std::nullopt;
            }
            return Timestamp::fromReferenceSeconds(seconds);
        }
        if (!value.is_string())
            return wrongType();
        auto stamp = Timestamp::parseISO8601(value.get_ref<const std::string &>());
        if (!stamp)
            fail({JsonError::Kind::invalidValue, std::string(key), value.get<std::string>()});
        return stamp;
    } else {
        static_assert(std::is_same_v<T, Json>, "unsupported JSON field type");
        return value;
    }
}

template std::optional<std::string> JsonReader::convert<std::string>(const Json &, std::string_view);
template std::optional<bool> JsonReader::convert<bool>(const Json &, std::string_view);
template std::optional<std::int64_t> JsonReader::convert<std::int64_t>(const Json &, std::string_view);
template std::optional<int> JsonReader::convert<int>(const Json &, std::string_view);
template std::optional<double> JsonReader::convert<double>(const Json &, std::string_view);
template std::optional<Uuid> JsonReader::convert<Uuid>(const Json &, std::string_view);
template std::optional<Timestamp> JsonReader::convert<Timestamp>(const Json &, std::string_view);
template std::optional<Json> JsonReader::convert<Json>(const Json &, std::string_view);

} // namespace pelmar
