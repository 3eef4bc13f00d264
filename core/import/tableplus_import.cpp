// The TablePlus import: property lists, connection dictionaries, the RNCryptor v3 container,
// matching and conversion into library records.
#include "core/import/tableplus_import.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "core/base/ascii.h"
#include "core/base/openssl_library.h"
#include "core/import/outside_record_check.h"
#include "core/import/plist_library.h"
#include "core/library/library_store.h"
#include "core/paths/app_paths.h"
#include "core/paths/path_text.h"
#include "core/secrets/keychain.h"

namespace pelmar {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t maxDepth = 128;
// Objects of a binary property list may share references: a few hundred bytes can stand for a
// tree of billions of nodes once libplist copies every shared object into each place.
constexpr std::uint64_t maxExpandedNodes = std::uint64_t{1} << 20;
// Keys of one dictionary in an XML property list (a connection has a few dozen).
constexpr std::size_t maxDictionaryKeys = 65536;

bool equalIgnoringCase(std::string_view left, std::string_view right)
{
    const icu::UnicodeString l =
        icu::UnicodeString::fromUTF8(icu::StringPiece(left.data(), static_cast<int32_t>(left.size())));
    const icu::UnicodeString r =
        icu::UnicodeString::fromUTF8(icu::StringPiece(right.data(), static_cast<int32_t>(right.size())));
    return l.caseCompare(r, U_FOLD_CASE_DEFAULT) == 0;
}

// Outside dictionaries can hold hundreds of thousands of keys, and an ordered JSON object finds a
// key by walking all of them: members are appended to the object's list directly, and keys are
// looked up in a hash index.
struct KeyIndex {
    std::unordered_map<std::string, const OrderedJson *> values;

    // The keys lowered; the first of several that lower alike wins.
    static KeyIndex lowered(const OrderedJson &dictionary)
    {
        KeyIndex index;
        if (!dictionary.is_object())
            return index;
        index.values.reserve(dictionary.size());
        for (const auto &item : dictionary.items())
            index.values.emplace(asciiLowercased(item.key()), &item.value());
        return index;
    }
    const OrderedJson *find(std::string_view key) const
    {
        auto it = values.find(asciiLowercased(key));
        return it == values.end() ? nullptr : it->second;
    }
};

void appendMember(OrderedJson &object, std::string key, OrderedJson value)
{
    auto &members = object.get_ref<OrderedJson::object_t &>();
    members.OrderedJson::object_t::Container::emplace_back(std::move(key), std::move(value));
}

// Builds an ordered JSON value from the parser's events without looking keys up in the objects
// being built; a repeated key keeps its first place and takes the last value.
class OrderedBuilder : public nlohmann::json_sax<OrderedJson> {
public:
    explicit OrderedBuilder(std::size_t depthLimit) : m_depthLimit(depthLimit) {}

    bool null() override { return add(OrderedJson()); }
    bool boolean(bool value) override { return add(OrderedJson(value)); }
    bool number_integer(number_integer_t value) override { return add(OrderedJson(value)); }
    bool number_unsigned(number_unsigned_t value) override { return add(OrderedJson(value)); }
    bool number_float(number_float_t value, const string_t &) override { return add(OrderedJson(value)); }
    bool string(string_t &value) override { return add(OrderedJson(std::move(value))); }
    bool binary(binary_t &) override { return add(OrderedJson()); }
    bool start_object(std::size_t) override { return open(OrderedJson::object()); }
    bool key(string_t &value) override
    {
        m_stack.back().key = std::move(value);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(OrderedJson::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override { return false; }

    std::optional<OrderedJson> take() { return m_done ? std::optional<OrderedJson>(std::move(m_root)) : std::nullopt; }

private:
    struct Level {
        OrderedJson *container;
        std::unordered_map<std::string, std::size_t> positions;
        std::string key;
    };

    // Places `value` in the open container (or as the whole document); the placed value.
    OrderedJson *place(OrderedJson value)
    {
        if (m_stack.empty()) {
            m_root = std::move(value);
            m_done = true;
            return &m_root;
        }
        Level &level = m_stack.back();
        if (level.container->is_array()) {
            level.container->push_back(std::move(value));
            return &level.container->back();
        }
        auto &members =
            static_cast<OrderedJson::object_t::Container &>(level.container->get_ref<OrderedJson::object_t &>());
        if (auto it = level.positions.find(level.key); it != level.positions.end()) {
            members[it->second].second = std::move(value);
            return &members[it->second].second;
        }
        level.positions.emplace(level.key, members.size());
        appendMember(*level.container, std::move(level.key), std::move(value));
        return &members.back().second;
    }
    bool add(OrderedJson value)
    {
        place(std::move(value));
        return true;
    }
    bool open(OrderedJson container)
    {
        if (m_stack.size() >= m_depthLimit)
            return false;
        m_done = false;
        OrderedJson *placed = place(std::move(container));
        m_done = false;
        m_stack.push_back({placed, {}, {}});
        return true;
    }
    bool close()
    {
        m_stack.pop_back();
        m_done = m_stack.empty();
        return true;
    }

    std::size_t m_depthLimit;
    std::vector<Level> m_stack;
    OrderedJson m_root;
    bool m_done = false;
};

// Only the two forms libplist reads: "bplist" binary, or XML starting with "<".
bool inPropertyListForm(std::string_view bytes)
{
    const std::size_t start = bytes.find_first_not_of(" \t\r\n");
    return bytes.starts_with("bplist") || (start != std::string_view::npos && bytes[start] == '<');
}

// A property list that cannot be read because libplist is missing.
bool unreadableForLibrary(std::string_view bytes)
{
    return inPropertyListForm(bytes) && !plistLibrary();
}

std::optional<OrderedJson> convert(const PlistLibrary &plist, plist_t node, std::size_t depth)
{
    if (!node || depth > maxDepth)
        return std::nullopt;
    switch (plist.get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t value = 0;
        plist.get_bool_val(node, &value);
        return OrderedJson(value != 0);
    }
    case PLIST_UINT: {
        uint64_t value = 0;
        plist.get_uint_val(node, &value);
        // Negative integers come back in two's complement.
        return OrderedJson(static_cast<std::int64_t>(value));
    }
    case PLIST_REAL: {
        double value = 0;
        plist.get_real_val(node, &value);
        return OrderedJson(value);
    }
    case PLIST_STRING: {
        uint64_t length = 0;
        const char *text = plist.get_string_ptr(node, &length);
        return OrderedJson(std::string(text ? text : "", text ? length : 0));
    }
    case PLIST_ARRAY: {
        OrderedJson array = OrderedJson::array();
        const uint32_t size = plist.array_get_size(node);
        for (uint32_t i = 0; i < size; ++i) {
            auto item = convert(plist, plist.array_get_item(node, i), depth + 1);
            array.push_back(item ? std::move(*item) : OrderedJson());
        }
        return array;
    }
    case PLIST_DICT: {
        OrderedJson object = OrderedJson::object();
        std::unordered_set<std::string> seen;
        plist_dict_iter iterator = nullptr;
        plist.dict_new_iter(node, &iterator);
        for (;;) {
            char *key = nullptr;
            plist_t value = nullptr;
            plist.dict_next_item(node, iterator, &key, &value);
            if (!key) {
                break;
            }
            if (seen.insert(key).second) {
                auto converted = convert(plist, value, depth + 1);
                appendMember(object, key, converted ? std::move(*converted) : OrderedJson());
            }
            std::free(key);
        }
        std::free(iterator);
        return object;
    }
    default: return OrderedJson();
    }
}

std::optional<OrderedJson> parseJSONValue(std::string_view bytes)
{
    OrderedBuilder builder(maxDepth + 1);
    if (!OrderedJson::sax_parse(bytes.begin(), bytes.end(), &builder, nlohmann::detail::input_format_t::json, true))
        return std::nullopt;
    return builder.take();
}

std::optional<OrderedJson> parseDocument(std::string_view bytes)
{
    if (auto json = parseJSONValue(bytes))
        return json;
    return TablePlusImport::parsePropertyList(bytes);
}

// libplist parses and frees containers recursively: a deeply nested file from outside would
// exhaust the stack. These checks bound the nesting before libplist sees the bytes. The XML reader
// of libplist also compares each key of a dictionary with the ones before it, so the keys of one
// dictionary are bounded too.
bool xmlShapeWithin(std::string_view xml, std::size_t limit, std::size_t keyLimit)
{
    std::vector<std::size_t> keys; // per open container
    for (std::size_t i = xml.find('<'); i != std::string_view::npos; i = xml.find('<', i + 1)) {
        const std::string_view rest = xml.substr(i);
        if (rest.starts_with("<!--")) {
            i = xml.find("-->", i);
            if (i == std::string_view::npos)
                return false;
            continue;
        }
        if (rest.starts_with("<![CDATA[")) {
            i = xml.find("]]>", i);
            if (i == std::string_view::npos)
                return false;
            continue;
        }
        const bool closing = rest.starts_with("</");
        const std::string_view name = rest.substr(closing ? 2 : 1);
        if (!closing && name.starts_with("key") && name.size() > 3 &&
            (name[3] == '>' || name[3] == '/' || name[3] == ' ' || name[3] == '\t' || name[3] == '\n' ||
             name[3] == '\r')) {
            if (!keys.empty() && ++keys.back() > keyLimit)
                return false;
            continue;
        }
        if (!name.starts_with("array") && !name.starts_with("dict"))
            continue;
        const std::size_t end = rest.find('>');
        if (end == std::string_view::npos)
            return false;
        if (closing) {
            if (!keys.empty())
                keys.pop_back();
        } else if (rest[end - 1] != '/') {
            keys.push_back(0);
            if (keys.size() > limit)
                return false;
        }
    }
    return true;
}

std::uint64_t readBigEndian(std::string_view bytes, std::size_t offset, std::size_t size)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i)
        value = value << 8 | static_cast<std::uint8_t>(bytes[offset + i]);
    return value;
}

// The longest chain of containers below the top object of a binary property list and the number
// of nodes the tree has once every shared reference is copied, found over the object table without
// recursion; false for a malformed table, a cycle, a chain above `limit` or more than
// `nodeLimit` nodes.
bool binaryShapeWithin(std::string_view bytes, std::size_t limit, std::uint64_t nodeLimit)
{
    if (bytes.size() < 8 + 32)
        return false;
    const std::size_t trailer = bytes.size() - 32;
    const std::size_t offsetSize = static_cast<std::uint8_t>(bytes[trailer + 6]);
    const std::size_t refSize = static_cast<std::uint8_t>(bytes[trailer + 7]);
    const std::uint64_t objectCount = readBigEndian(bytes, trailer + 8, 8);
    const std::uint64_t top = readBigEndian(bytes, trailer + 16, 8);
    const std::uint64_t tableOffset = readBigEndian(bytes, trailer + 24, 8);
    if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8 || objectCount == 0 ||
        objectCount > bytes.size() || top >= objectCount || tableOffset >= trailer ||
        (trailer - tableOffset) / offsetSize < objectCount)
        return false;
    const auto objectOffset = [&](std::uint64_t index) {
        return readBigEndian(bytes, static_cast<std::size_t>(tableOffset + index * offsetSize), offsetSize);
    };
    // The references of a container object, or none for a scalar; false when malformed.
    const auto references = [&](std::uint64_t index, std::vector<std::uint64_t> &out) {
        out.clear();
        const std::uint64_t offset = objectOffset(index);
        if (offset >= trailer)
            return false;
        const auto marker = static_cast<std::uint8_t>(bytes[offset]);
        const unsigned kind = marker >> 4;
        if (kind != 0xA && kind != 0xC && kind != 0xD)
            return true;
        std::uint64_t count = marker & 0x0F;
        std::size_t position = static_cast<std::size_t>(offset) + 1;
        if (count == 0x0F) {
            if (position >= trailer)
                return false;
            const auto intMarker = static_cast<std::uint8_t>(bytes[position]);
            const std::size_t intSize = std::size_t{1} << (intMarker & 0x0F);
            if ((intMarker >> 4) != 0x1 || intSize > 8 || position + 1 + intSize > trailer)
                return false;
            count = readBigEndian(bytes, position + 1, intSize);
            position += 1 + intSize;
        }
        const std::uint64_t refs = kind == 0xD ? count * 2 : count;
        if (count > trailer || refs > (trailer - position) / refSize)
            return false;
        for (std::uint64_t r = 0; r < refs; ++r) {
            const std::uint64_t child = readBigEndian(bytes, position + static_cast<std::size_t>(r) * refSize, refSize);
            if (child >= objectCount)
                return false;
            out.push_back(child);
        }
        return true;
    };

    enum : std::uint8_t { unseen, open, done };
    std::vector<std::uint8_t> state(static_cast<std::size_t>(objectCount), unseen);
    std::vector<std::uint32_t> height(static_cast<std::size_t>(objectCount), 0);
    // Nodes of the expanded tree under each object (itself included), never above nodeLimit + 1.
    std::vector<std::uint64_t> nodes(static_cast<std::size_t>(objectCount), 0);
    struct Frame {
        std::uint64_t object;
        std::vector<std::uint64_t> children;
        std::size_t next = 0;
    };
    std::vector<Frame> stack;
    stack.push_back({top, {}, 0});
    if (!references(top, stack.back().children))
        return false;
    state[static_cast<std::size_t>(top)] = open;
    while (!stack.empty()) {
        Frame &frame = stack.back();
        if (frame.next == frame.children.size()) {
            std::uint32_t tallest = 0;
            std::uint64_t expanded = 1;
            for (std::uint64_t child : frame.children) {
                tallest = std::max(tallest, height[static_cast<std::size_t>(child)]);
                expanded += nodes[static_cast<std::size_t>(child)];
                if (expanded > nodeLimit)
                    return false;
            }
            nodes[static_cast<std::size_t>(frame.object)] = expanded;
            const bool container = !frame.children.empty() || [&] {
                const auto marker = static_cast<std::uint8_t>(bytes[objectOffset(frame.object)]) >> 4;
                return marker == 0xA || marker == 0xC || marker == 0xD;
            }();
            height[static_cast<std::size_t>(frame.object)] = tallest + (container ? 1 : 0);
            if (height[static_cast<std::size_t>(frame.object)] > limit)
                return false;
            state[static_cast<std::size_t>(frame.object)] = done;
            stack.pop_back();
            continue;
        }
        const std::uint64_t child = frame.children[frame.next++];
        if (state[static_cast<std::size_t>(child)] == open)
            return false; // a cycle
        if (state[static_cast<std::size_t>(child)] == done)
            continue; // shared: its expanded size is counted again by every parent
        Frame next{child, {}, 0};
        if (!references(child, next.children))
            return false;
        state[static_cast<std::size_t>(child)] = open;
        stack.push_back(std::move(next));
    }
    return true;
}

void collect(const OrderedJson &value, std::vector<TablePlusConnection> &found, std::size_t depth)
{
    if (depth > maxDepth)
        return;
    if (value.is_array()) {
        for (const OrderedJson &element : value)
            collect(element, found, depth + 1);
        return;
    }
    if (!value.is_object())
        return;
    if (auto connection = TablePlusConnection::fromDictionary(value)) {
        found.push_back(std::move(*connection));
        return;
    }
    for (const auto &element : value.items())
        collect(element.value(), found, depth + 1);
}

std::string numberText(const OrderedJson &number)
{
    if (number.is_number_integer())
        return number.is_number_unsigned() ? std::to_string(number.get<std::uint64_t>())
                                           : std::to_string(number.get<std::int64_t>());
    const double value = number.get<double>();
    if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 9e15)
        return std::to_string(static_cast<std::int64_t>(value));
    std::ostringstream out;
    out.precision(15);
    out << value;
    return out.str();
}

std::optional<std::string> normalizedColor(const std::string &text)
{
    std::string color = trimmingSpacesAndTabs(text);
    std::erase(color, '#');
    if (color.size() < 6)
        return std::nullopt;
    color.resize(6);
    for (char &c : color) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return "#" + color;
}

std::string standardizedPath(const std::string &path)
{
    std::string standard = fs::path(expandingTilde(path)).lexically_normal().string();
    while (standard.size() > 1 && standard.back() == '/')
        standard.pop_back();
    return standard;
}

bool isFileEngine(DatabaseEngine engine)
{
    return engine == DatabaseEngine::sqlite || engine == DatabaseEngine::duckdb;
}

DatabaseEngine mysqlAsOne(DatabaseEngine engine)
{
    return engine == DatabaseEngine::mariadb ? DatabaseEngine::mysql : engine;
}

std::string hostForComparison(std::string_view host)
{
    std::string lower = asciiLowercased(host);
    return lower == "localhost" ? "127.0.0.1" : lower;
}

Bytes bytesOf(std::string_view text, std::size_t offset, std::size_t length)
{
    return Bytes(reinterpret_cast<const std::uint8_t *>(text.data()) + offset,
                 reinterpret_cast<const std::uint8_t *>(text.data()) + offset + length);
}

std::optional<std::string> indexedText(std::initializer_list<std::string_view> keys, const KeyIndex &dictionary)
{
    for (std::string_view key : keys) {
        const OrderedJson *value = dictionary.find(key);
        if (!value)
            continue;
        if (value->is_string() && !value->get_ref<const std::string &>().empty())
            return value->get<std::string>();
        if (value->is_number())
            return numberText(*value);
    }
    return std::nullopt;
}

bool indexedFlag(std::string_view key, const KeyIndex &dictionary)
{
    const OrderedJson *value = dictionary.find(key);
    if (!value)
        return false;
    if (value->is_boolean())
        return value->get<bool>();
    if (value->is_number())
        return value->get<double>() != 0;
    if (value->is_string()) {
        const std::string lower = asciiLowercased(value->get_ref<const std::string &>());
        return lower == "1" || lower == "true" || lower == "yes";
    }
    return false;
}

} // namespace

std::string TablePlusImportError::errorDescription() const
{
    switch (kind) {
    case Kind::wrongPassword: return "La password non apre questo file di TablePlus.";
    case Kind::unreadable: return "Il file non contiene database di TablePlus leggibili.";
    case Kind::tooLarge: return "Il file supera i 16 MiB e non viene importato.";
    case Kind::missingLibrary: {
        const auto library = plistLibrary();
        return library ? std::string("Il file non contiene database di TablePlus leggibili.") : library.error();
    }
    case Kind::missingOpenSsl: {
        const auto library = openSsl();
        return library ? std::string("La password non apre questo file di TablePlus.") : library.error();
    }
    }
    return {};
}

namespace TablePlusImport {

std::optional<std::string> text(std::initializer_list<std::string_view> keys, const OrderedJson &dictionary)
{
    return indexedText(keys, KeyIndex::lowered(dictionary));
}

bool flag(std::string_view key, const OrderedJson &dictionary)
{
    return indexedFlag(key, KeyIndex::lowered(dictionary));
}

std::optional<DatabaseEngine> engineForDriver(std::string_view driver)
{
    using E = DatabaseEngine;
    const std::string name = asciiLowercased(driver);
    static const std::pair<std::string_view, DatabaseEngine> rows[] = {
        {"cockroach", E::cockroachdb}, {"redshift", E::redshift},     {"maria", E::mariadb},
        {"mysql", E::mysql},           {"postgres", E::postgresql},   {"greenplum", E::postgresql},
        {"libsql", E::libsql},         {"turso", E::libsql},          {"sqlite", E::sqlite},
        {"duckdb", E::duckdb},         {"sql server", E::sqlserver},  {"sqlserver", E::sqlserver},
        {"mssql", E::sqlserver},       {"clickhouse", E::clickhouse}, {"cassandra", E::cassandra},
        {"scylla", E::cassandra},      {"cloudflare", E::d1},         {"snowflake", E::snowflake},
        {"bigquery", E::bigquery},     {"redis", E::redis},           {"mongo", E::mongodb},
    };
    for (const auto &[text, engine] : rows) {
        if (name.find(text) != std::string::npos)
            return engine;
        if (engine == E::d1 && name == "d1")
            return engine;
    }
    return std::nullopt;
}

std::optional<OrderedJson> parsePropertyList(std::string_view bytes)
{
    const bool binary = bytes.starts_with("bplist");
    if (!inPropertyListForm(bytes) || bytes.size() > UINT32_MAX)
        return std::nullopt;
    const auto library = plistLibrary();
    if (!library)
        return std::nullopt;
    const PlistLibrary &plist = **library;
    if (binary ? !binaryShapeWithin(bytes, maxDepth, maxExpandedNodes)
               : !xmlShapeWithin(bytes, maxDepth, maxDictionaryKeys))
        return std::nullopt;
    plist_t root = nullptr;
    if (binary)
        plist.from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    else
        plist.from_xml(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    if (!root)
        return std::nullopt;
    auto value = convert(plist, root, 0);
    plist.free(root);
    return value;
}

std::vector<TablePlusConnection> collectConnections(const OrderedJson &value)
{
    std::vector<TablePlusConnection> found;
    collect(value, found, 0);
    return found;
}

std::vector<fs::path> connectionFiles(const fs::path &applicationData)
{
    std::vector<fs::path> files;
    std::error_code error;
    for (const char *folder : {"com.tinyapp.TablePlus", "com.tinyapp.TablePlus-setapp"}) {
        const fs::path file = applicationData / folder / "Data" / "Connections.plist";
        if (fs::exists(file, error))
            files.push_back(file);
    }
    return files;
}

std::vector<TablePlusConnection> localConnections()
{
    const char *data = std::getenv("XDG_DATA_HOME");
    const fs::path folder = data && data[0] == '/' ? fs::path(data) : fs::path(homeFolder()) / ".local" / "share";
    return localConnections(folder);
}

std::vector<TablePlusConnection> localConnections(const fs::path &applicationData)
{
    std::vector<TablePlusConnection> all;
    for (const fs::path &file : connectionFiles(applicationData)) {
        const auto bytes = AppPaths::readOutsideFile(file);
        if (!bytes)
            continue;
        if (auto value = parsePropertyList(*bytes)) {
            std::vector<TablePlusConnection> found = collectConnections(*value);
            all.insert(all.end(), found.begin(), found.end());
        }
    }
    return all;
}

Bytes deriveKey(const OpenSslLibrary &openssl, std::string_view password, std::span<const std::uint8_t> salt)
{
    Bytes key(32);
    openssl.PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                              static_cast<int>(salt.size()), 10000, openssl.EVP_sha1(), static_cast<int>(key.size()),
                              key.data());
    return key;
}

Result<std::string, TablePlusImportError> decryptPayload(std::string_view bytes, std::string_view password)
{
    using Kind = TablePlusImportError::Kind;
    if (bytes.size() < 82 || bytes[0] != 3 || bytes[1] != 1)
        return unexpected(TablePlusImportError{Kind::unreadable});
    const std::size_t n = bytes.size();
    const Bytes encryptionSalt = bytesOf(bytes, 2, 8);
    const Bytes authenticationSalt = bytesOf(bytes, 10, 8);
    const Bytes iv = bytesOf(bytes, 18, 16);
    const Bytes cipherText = bytesOf(bytes, 34, n - 66);
    const auto library = openSsl();
    if (!library)
        return unexpected(TablePlusImportError{Kind::missingOpenSsl});
    const OpenSslLibrary &openssl = **library;

    const Bytes authenticationKey = deriveKey(openssl, password, authenticationSalt);
    std::uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    openssl.HMAC(openssl.EVP_sha256(), authenticationKey.data(), static_cast<int>(authenticationKey.size()),
                 reinterpret_cast<const unsigned char *>(bytes.data()), n - 32, mac, &macLength);
    // Constant-time comparison over all 32 bytes.
    if (macLength != 32 || openssl.CRYPTO_memcmp(mac, bytes.data() + n - 32, 32) != 0)
        return unexpected(TablePlusImportError{Kind::wrongPassword});

    const Bytes encryptionKey = deriveKey(openssl, password, encryptionSalt);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(openssl.EVP_CIPHER_CTX_new(),
                                                                            openssl.EVP_CIPHER_CTX_free);
    std::string plain(cipherText.size() + 16, '\0');
    int written = 0;
    int finalWritten = 0;
    if (!context ||
        openssl.EVP_DecryptInit_ex(context.get(), openssl.EVP_aes_256_cbc(), nullptr, encryptionKey.data(),
                                   iv.data()) != 1 ||
        openssl.EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char *>(plain.data()), &written,
                                  cipherText.data(), static_cast<int>(cipherText.size())) != 1 ||
        openssl.EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char *>(plain.data()) + written,
                                    &finalWritten) != 1)
        return unexpected(TablePlusImportError{Kind::wrongPassword});
    plain.resize(static_cast<std::size_t>(written + finalWritten));
    return plain;
}

Result<std::vector<TablePlusConnection>, TablePlusImportError> decryptExport(std::string_view bytes,
                                                                             const std::optional<std::string> &password)
{
    using Kind = TablePlusImportError::Kind;
    if (bytes.size() > AppPaths::outsideFileLimit)
        return unexpected(TablePlusImportError{Kind::tooLarge});
    if (auto value = parseDocument(bytes)) {
        std::vector<TablePlusConnection> found = collectConnections(*value);
        if (!found.empty())
            return found;
    } else if (unreadableForLibrary(bytes)) {
        return unexpected(TablePlusImportError{Kind::missingLibrary});
    }
    if (!password)
        return unexpected(TablePlusImportError{Kind::wrongPassword});
    auto plain = decryptPayload(bytes, *password);
    if (!plain)
        return unexpected(plain.error());
    auto value = parseDocument(*plain);
    if (!value)
        return unexpected(TablePlusImportError{unreadableForLibrary(*plain) ? Kind::missingLibrary : Kind::unreadable});
    std::vector<TablePlusConnection> found = collectConnections(*value);
    if (found.empty())
        return unexpected(TablePlusImportError{Kind::unreadable});
    return found;
}

TablePlusImportPlan importPlan(const std::vector<TablePlusConnection> &chosen,
                               const std::vector<SSHHostProfile> &existing)
{
    TablePlusImportPlan plan;
    const Timestamp now = Timestamp::now().wholeSeconds();
    const auto sameAddress = [](const SSHHostProfile &host, const TablePlusConnection::SSH &ssh) {
        return asciiLowercased(host.hostname) == asciiLowercased(ssh.host) &&
               host.port.value_or(22) == ssh.port.value_or(22) && host.username == ssh.username;
    };
    for (const TablePlusConnection &source : chosen) {
        if (!source.engine)
            continue;
        ConnectionProfile profile;
        profile.id = Uuid::random();
        profile.name = source.name;
        profile.engine = *source.engine;
        profile.host = source.ssh && source.host == "localhost" ? "127.0.0.1" : source.host;
        profile.port = source.port;
        profile.username = source.username;
        profile.database = source.database;
        if (isFileEngine(*source.engine))
            profile.filePath = source.filePath;
        profile.tls = source.tlsCertificate ? TLSMode::required : TLSMode::preferred;
        profile.environment = source.environment;
        profile.color = source.color;
        profile.notes = "Importata da TablePlus";
        profile.createdAt = now;
        profile.tlsCertificatePath = source.tlsCertificate;
        profile.tlsKeyPath = source.tlsKey;
        profile.tlsCAPath = source.tlsCA;
        if (auto reason = refusalReason(profile)) {
            plan.refused.push_back({source.name, *reason});
            continue;
        }

        std::optional<SSHHostProfile> newServer;
        if (source.ssh) {
            const TablePlusConnection::SSH &ssh = *source.ssh;
            std::optional<Uuid> serverID;
            const std::vector<SSHHostProfile> *made = &plan.hosts;
            for (const std::vector<SSHHostProfile> *list : {&existing, made}) {
                for (const SSHHostProfile &host : *list)
                    if (!serverID && sameAddress(host, ssh))
                        serverID = host.id;
            }
            if (!serverID) {
                SSHHostProfile host;
                host.id = Uuid::random();
                host.name = ssh.host;
                host.hostname = ssh.host;
                host.port = ssh.port;
                host.username = ssh.username;
                if (ssh.privateKey && (ssh.privateKey->starts_with("/") || ssh.privateKey->starts_with("~")))
                    host.identityFile = ssh.privateKey;
                host.environment = source.environment;
                host.createdAt = now;
                if (auto reason = refusalReason(host)) {
                    plan.refused.push_back({source.name, *reason});
                    continue;
                }
                serverID = host.id;
                newServer = std::move(host);
            }
            profile.sshHostID = serverID;
        }
        if (newServer) {
            if (source.ssh->password && !source.ssh->password->empty())
                plan.secrets.emplace_back(KeychainItem::sshPassword(newServer->id), *source.ssh->password);
            plan.hosts.push_back(std::move(*newServer));
        }
        plan.connections.push_back(profile);
        if (source.password && !source.password->empty())
            plan.secrets.emplace_back(KeychainItem::connectionPassword(profile.id), *source.password);
    }
    return plan;
}

} // namespace TablePlusImport

std::optional<TablePlusConnection> TablePlusConnection::fromDictionary(const OrderedJson &dictionary)
{
    if (!dictionary.is_object())
        return std::nullopt;
    const KeyIndex lowered = KeyIndex::lowered(dictionary);
    const auto text = indexedText;
    const auto flag = indexedFlag;
    const auto driver = text({"Driver"}, lowered);
    if (!driver ||
        !(text({"ConnectionName"}, lowered) || text({"DatabaseHost"}, lowered) || text({"DatabasePath"}, lowered)))
        return std::nullopt;

    TablePlusConnection connection;
    connection.id = Uuid::random();
    connection.driver = *driver;
    connection.engine = TablePlusImport::engineForDriver(*driver);
    connection.host = text({"DatabaseHost"}, lowered).value_or("127.0.0.1");
    connection.name = text({"ConnectionName"}, lowered).value_or(connection.host);
    if (auto port = text({"DatabasePort"}, lowered))
        connection.port = readDecimalInteger(*port);
    connection.username = text({"DatabaseUser"}, lowered).value_or("");
    connection.password = text({"DatabasePassword"}, lowered);
    connection.database = text({"DatabaseName"}, lowered).value_or("");
    connection.filePath = text({"DatabasePath"}, lowered);
    if (auto environment = text({"Enviroment", "Environment"}, lowered);
        environment && asciiLowercased(*environment).find("prod") != std::string::npos)
        connection.environment = ConnectionEnvironment::production;
    if (auto color = text({"statusColor", "StatusColor"}, lowered))
        connection.color = normalizedColor(*color);
    if (flag("isOverSSH", lowered) || flag("OverSSH", lowered)) {
        if (auto address = text({"ServerAddress"}, lowered)) {
            SSH ssh;
            ssh.host = *address;
            if (auto port = text({"ServerPort"}, lowered))
                ssh.port = readDecimalInteger(*port);
            ssh.username = text({"ServerUser"}, lowered).value_or("");
            ssh.password = text({"ServerPassword"}, lowered);
            ssh.privateKey = text({"ServerPrivateKeyName", "ServerPrivateKey"}, lowered);
            connection.ssh = std::move(ssh);
        }
    }
    if (const OrderedJson *paths = lowered.find("tlskeypaths"); paths && paths->is_array()) {
        const auto element = [&](std::size_t index) -> std::optional<std::string> {
            if (index >= paths->size() || !(*paths)[index].is_string() ||
                (*paths)[index].get_ref<const std::string &>().empty())
                return std::nullopt;
            return (*paths)[index].get<std::string>();
        };
        connection.tlsKey = element(0);
        connection.tlsCertificate = element(1);
        connection.tlsCA = element(2);
    }
    return connection;
}

std::optional<ConnectionProfile> TablePlusConnection::profile(const std::vector<ConnectionProfile> &connections,
                                                              const std::vector<SSHHostProfile> &hosts) const
{
    if (!engine)
        return std::nullopt;
    for (const ConnectionProfile &candidate : connections) {
        if (mysqlAsOne(candidate.engine) != mysqlAsOne(*engine))
            continue;
        if (isFileEngine(*engine)) {
            const auto standard = [](const std::optional<std::string> &path) {
                return path ? std::optional<std::string>(standardizedPath(*path)) : std::nullopt;
            };
            if (standard(candidate.filePath) == standard(filePath))
                return candidate;
            continue;
        }
        if (hostForComparison(candidate.host) != hostForComparison(host))
            continue;
        std::optional<std::int64_t> wanted = port;
        if (!wanted && defaultPort(*engine))
            wanted = *defaultPort(*engine);
        if (candidate.effectivePort() != wanted)
            continue;
        if (candidate.username != username || !equalIgnoringCase(candidate.database, database))
            continue;
        const SSHHostProfile *server = nullptr;
        if (candidate.sshHostID)
            for (const SSHHostProfile &h : hosts)
                if (h.id == *candidate.sshHostID) {
                    server = &h;
                    break;
                }
        if (!ssh) {
            if (server)
                continue;
        } else if (!server || !equalIgnoringCase(server->hostname, ssh->host) ||
                   server->port.value_or(22) != ssh->port.value_or(22)) {
            continue;
        }
        return candidate;
    }
    return std::nullopt;
}

Status TablePlusImportPlan::apply(LibraryStore &store, const Keychain &keychain) const
{
    store.batch([&] {
        for (const SSHHostProfile &host : hosts)
            store.saveHost(host);
        for (const ConnectionProfile &profile : connections)
            store.saveConnection(profile);
    });
    Status result;
    for (const auto &[item, secret] : secrets) {
        auto saved = keychain.save(secret, item);
        if (!saved && result)
            result = unexpected(Error(saved.error().text()));
    }
    return result;
}

} // namespace pelmar
