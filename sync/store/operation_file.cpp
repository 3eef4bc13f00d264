// Encoding and the hostile-input decoding of journal files. Every rule a reader relies on is
// checked here: format number, device and number against the path, sizes and counts, names,
// field shapes, digests.
#include "sync/store/operation_file.h"

#include <cmath>

#include "core/base/json.h"
#include "core/base/unicode.h"
#include "sync/store/store_encoding.h"
#include "sync/store/store_time.h"

namespace pelmar {

namespace {

// Turns journal operations and snapshots into compact JSON and back, handing out a decoded file
// only once its shape, ranges and identity have been checked. Both decoders pass the bytes through
// parseJournal, compare the header with the device and number the caller expects, and give each
// entry to decodeOperation, which uses decodeField for the values. An operation file keeps the
// ordering key once in its header, while a snapshot repeats it in each entry, so the withKey flag
// must agree between encoder and decoder. The first failure ends the decoding with a reason in
// Italian and no partial result.
constexpr int journalFormat = 1;
// Shared by the code that writes file names and the code that parses them: with another width,
// names already in a store would no longer be recognised.
constexpr std::size_t numberDigits = 12;

// The single key names the type, so an integer 3 and a double 3 stay distinct when read back. Only
// an asset has a second key, its size. A new alternative of the variant needs a case here and a
// matching branch in decodeField.
Json encodeField(const StoredFieldValue &value)
{
    struct Visitor {
        Json operator()(const CloudBytes &bytes) const { return {{"bytes", StoreEncoding::base64(bytes.data)}}; }
        Json operator()(const std::string &text) const { return {{"text", text}}; }
        Json operator()(std::int64_t number) const { return {{"int", number}}; }
        Json operator()(double number) const { return {{"double", number}}; }
        Json operator()(const Timestamp &date) const { return {{"date", StoreTime::toMilliseconds(date)}}; }
        Json operator()(const StoredAsset &asset) const { return {{"asset", asset.sha256}, {"size", asset.size}}; }
    };
    return std::visit(Visitor{}, value);
}

// The device is never written per operation, because the decoder takes it from the file's header.
// A delete carries neither type nor fields.
Json encodeOperation(const StoredOperation &operation, bool withKey)
{
    Json out = {{"op", operation.isDelete ? "delete" : "save"}, {"name", operation.name}, {"index", operation.key.index}};
    if (!operation.isDelete) {
        out["type"] = operation.type;
        // Starts as an object and not as a default value, which would be null: a record without
        // fields must be written as {} to pass the decoder's is_object test.
        Json fields = Json::object();
        for (const auto &[name, value] : operation.fields)
            fields[name] = encodeField(value);
        out["fields"] = std::move(fields);
    }
    if (withKey) {
        out["number"] = operation.key.number;
        out["clock"] = operation.key.clock;
        out["counter"] = operation.key.counter;
    }
    return out;
}

// Accepts 1 to 64 ASCII letters, digits or underscores. The ranges are spelled out so that the
// result does not depend on the locale.
bool isFieldName(std::string_view name)
{
    if (name.empty() || name.size() > 64)
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

bool isRecordType(std::string_view type)
{
    return isFieldName(type);
}

// The small typed readers of a hostile object: absent, or the wrong type, is a failure.
const Json *member(const Json &object, const char *key)
{
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// The parser stores whole numbers without a sign as unsigned, so -1, 1.5 and "1" are all refused
// here, while integerMember also takes -1.
std::optional<std::uint64_t> unsignedMember(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    if (!value || !value->is_number_unsigned())
        return std::nullopt;
    return value->get<std::uint64_t>();
}

std::optional<std::int64_t> integerMember(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    if (!value || !value->is_number_integer())
        return std::nullopt;
    return value->get<std::int64_t>();
}

const std::string *textMember(const Json &object, const char *key)
{
    const Json *value = member(object, key);
    return value && value->is_string() ? value->get_ptr<const std::string *>() : nullptr;
}

Result<StoredFieldValue, std::string> decodeField(const Json &value)
{
    // The cap of two leaves room for an asset and its size. The other branches also ask for
    // exactly one member, so {"text": "a", "int": 1} matches none of them and ends as an unknown
    // type.
    if (!value.is_object() || value.empty() || value.size() > 2)
        return unexpected(std::string("campo di forma non valida"));
    if (const std::string *bytes = textMember(value, "bytes"); bytes && value.size() == 1) {
        auto decoded = StoreEncoding::fromBase64(*bytes);
        if (!decoded)
            return unexpected(std::string("dati Base64 non validi"));
        return StoredFieldValue(CloudBytes{std::move(*decoded)});
    }
    if (const std::string *text = textMember(value, "text"); text && value.size() == 1) {
        if (!isValidUTF8(*text))
            return unexpected(std::string("testo non UTF-8"));
        return StoredFieldValue(*text);
    }
    if (auto number = integerMember(value, "int"); number && value.size() == 1)
        return StoredFieldValue(*number);
    // Any JSON number will do here, so {"double": 3} is read as 3.0. The "int" branch is stricter
    // and refuses 3.0.
    if (const Json *number = member(value, "double"); number && number->is_number() && value.size() == 1) {
        const double x = number->get<double>();
        if (!std::isfinite(x))
            return unexpected(std::string("numero non finito"));
        return StoredFieldValue(x);
    }
    if (auto date = integerMember(value, "date"); date && value.size() == 1)
        return StoredFieldValue(StoreTime::fromMilliseconds(*date));
    // Needs no size test of its own: "asset" and "size" must both be present and the object has at
    // most two members, so there can be no others.
    if (const std::string *digest = textMember(value, "asset")) {
        auto size = unsignedMember(value, "size");
        if (!size || !StoreEncoding::isLowerHex(*digest, 64))
            return unexpected(std::string("allegato non valido"));
        return StoredFieldValue(StoredAsset{*digest, *size});
    }
    return unexpected(std::string("tipo di campo sconosciuto"));
}

// One operation; the key's device and (for operation files) number and clock come from the file.
Result<StoredOperation, std::string> decodeOperation(const Json &value, OperationKey key, bool withKey)
{
    if (!value.is_object())
        return unexpected(std::string("operazione non valida"));
    const std::string *op = textMember(value, "op");
    const std::string *name = textMember(value, "name");
    auto index = unsignedMember(value, "index");
    // The index is checked against the limit before it is narrowed to 32 bits below, so that a
    // huge value is refused rather than cut to a small one.
    if (!op || (*op != "save" && *op != "delete") || !name || !index || *index >= operationsPerFileLimit)
        return unexpected(std::string("operazione incompleta"));
    // The limit counts bytes, not characters.
    if (name->empty() || name->size() > cloudRecordNameLimit || !isValidUTF8(*name))
        return unexpected(std::string("nome di record non valido"));
    StoredOperation operation;
    operation.isDelete = *op == "delete";
    operation.name = *name;
    key.index = static_cast<std::uint32_t>(*index);
    if (withKey) {
        auto number = unsignedMember(value, "number");
        auto clock = integerMember(value, "clock");
        auto counter = unsignedMember(value, "counter");
        // Checked before the cast to 32 bits: 4294967296 would otherwise turn into counter 0 and
        // change the operation's place in the order.
        if (!number || !clock || !counter || *counter > UINT32_MAX)
            return unexpected(std::string("ordine dell'operazione mancante"));
        if (*clock < 0 || *clock > operationClockLimit)
            return unexpected(std::string("orologio dell'operazione fuori misura"));
        key.number = *number;
        key.clock = *clock;
        key.counter = static_cast<std::uint32_t>(*counter);
    }
    operation.key = std::move(key);
    // A delete ends here, with type and fields left empty even if the input carries them.
    if (operation.isDelete)
        return operation;
    const std::string *type = textMember(value, "type");
    const Json *fields = member(value, "fields");
    if (!type || !isRecordType(*type) || !fields || !fields->is_object() || fields->size() > fieldsPerRecordLimit)
        return unexpected(std::string("record senza tipo o campi validi"));
    operation.type = *type;
    // One bad field refuses the whole operation, and through the callers the whole file, so a
    // record is never returned with some of its fields missing.
    for (const auto &[fieldName, fieldValue] : fields->items()) {
        if (!isFieldName(fieldName))
            return unexpected(std::string("nome di campo non valido"));
        auto decoded = decodeField(fieldValue);
        if (!decoded)
            return unexpected(decoded.error());
        operation.fields.emplace(fieldName, std::move(decoded).value());
    }
    return operation;
}

Result<Json, std::string> parseJournal(std::string_view bytes)
{
    auto parsed = parseOutsideJSON(bytes, 8);
    if (!parsed)
        return unexpected(std::string("il file non è JSON completo"));
    if (!parsed->is_object())
        return unexpected(std::string("il file non è un oggetto JSON"));
    auto format = integerMember(*parsed, "format");
    if (!format)
        return unexpected(std::string("formato mancante"));
    // A higher format gets a reason of its own, apart from an unknown one: 2 is reported with
    // laterFormatReason, 0 or -1 as "sconosciuto".
    if (*format > journalFormat)
        return unexpected(std::string("formato ") + std::to_string(*format) + " " + std::string(laterFormatReason));
    if (*format != journalFormat)
        return unexpected(std::string("formato ") + std::to_string(*format) + " sconosciuto");
    return std::move(parsed).value();
}

// Pads with zeros so that names sort as text in number order: 42 becomes "000000000042". This
// holds up to twelve digits; a longer number is not cut, and digitsOf reads exactly twelve.
std::string numbered(std::uint64_t number)
{
    std::string digits = std::to_string(number);
    if (digits.size() < numberDigits)
        digits.insert(0, numberDigits - digits.size(), '0');
    return digits;
}

std::optional<std::uint64_t> digitsOf(std::string_view text)
{
    if (text.size() != numberDigits)
        return std::nullopt;
    // Twelve digits stay below 10^12, so the sum cannot overflow 64 bits.
    std::uint64_t number = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // Zero is no valid file number, so "000000000000" is refused like any other foreign name.
    return number == 0 ? std::nullopt : std::optional<std::uint64_t>(number);
}

} // namespace

std::string StoredOperation::changeTag() const
{
    // Made from the key alone, so the same operation has the same tag wherever it is decoded.
    // Device "0123456789abcdef", number 42 and index 3 give "0123456789ab.42.3".
    return key.device.substr(0, 12) + "." + std::to_string(key.number) + "." + std::to_string(key.index);
}

std::string encodeOperationFile(const OperationFile &file)
{
    Json operations = Json::array();
    for (const auto &operation : file.operations)
        operations.push_back(encodeOperation(operation, false));
    // The header takes clock and counter from the first operation, and the decoder gives them to
    // all of them, so the operations of one file must share both. A file without operations gets
    // the values of a default key.
    const OperationKey key = file.operations.empty() ? OperationKey{} : file.operations.front().key;
    return compactJSON(Json{{"format", journalFormat},
                            {"device", file.device},
                            {"number", file.number},
                            {"generation", file.generation},
                            {"clock", key.clock},
                            {"counter", key.counter},
                            {"ops", std::move(operations)}});
}

std::string encodeSnapshotFile(const SnapshotFile &file)
{
    Json operations = Json::array();
    // The operations kept here can come from different files, so each one carries its own number,
    // clock and counter.
    for (const auto &operation : file.operations)
        operations.push_back(encodeOperation(operation, true));
    Json read = Json::object();
    for (const auto &[device, number] : file.read)
        read[device] = number;
    return compactJSON(Json{{"format", journalFormat},
                            {"device", file.device},
                            {"snapshot", file.upTo},
                            {"generation", file.generation},
                            {"expiredBelow", file.expiredBelow},
                            {"read", std::move(read)},
                            {"ops", std::move(operations)}});
}

Result<OperationFile, std::string> decodeOperationFile(std::string_view bytes, std::string_view expectedDevice,
                                                       std::uint64_t expectedNumber)
{
    auto parsed = parseJournal(bytes);
    if (!parsed)
        return unexpected(parsed.error());
    const Json &object = parsed.value();
    const std::string *device = textMember(object, "device");
    auto number = unsignedMember(object, "number");
    auto generation = unsignedMember(object, "generation");
    auto clock = integerMember(object, "clock");
    auto counter = unsignedMember(object, "counter");
    const Json *operations = member(object, "ops");
    if (!device || !number || !generation || !clock || !counter || *counter > UINT32_MAX || !operations ||
        !operations->is_array())
        return unexpected(std::string("intestazione dell'operazione incompleta"));
    if (*clock < 0 || *clock > operationClockLimit)
        return unexpected(std::string("orologio dell'operazione fuori misura"));
    // Ties the content to the place it was read from: a file copied under another number or into
    // another device's folder is refused.
    if (*device != expectedDevice || *number != expectedNumber)
        return unexpected(std::string("il contenuto non corrisponde al nome del file"));
    // Comes before seenIndex is allocated, so the input cannot choose an arbitrary size for it.
    if (operations->size() > operationsPerFileLimit)
        return unexpected(std::string("troppe operazioni in un file"));
    OperationFile file{*device, *number, *generation, {}};
    // Number and device are the checked header values, and index 0 is a placeholder that
    // decodeOperation replaces.
    const OperationKey base{*clock, static_cast<std::uint32_t>(*counter), *device, *number, 0};
    // With n operations, distinct indexes below n must be exactly 0 to n-1. For three operations,
    // 0, 2, 1 passes, while 0, 0, 1 and 0, 1, 3 are refused. The result keeps the file's order and
    // is not sorted by index.
    std::vector<bool> seenIndex(operations->size(), false);
    for (const auto &value : *operations) {
        auto operation = decodeOperation(value, base, false);
        if (!operation)
            return unexpected(operation.error());
        // Each place once: two operations with one key would make the fold depend on reading order.
        if (operation->key.index >= seenIndex.size() || seenIndex[operation->key.index])
            return unexpected(std::string("posizioni delle operazioni non valide"));
        seenIndex[operation->key.index] = true;
        file.operations.push_back(std::move(operation).value());
    }
    return file;
}

Result<SnapshotFile, std::string> decodeSnapshotFile(std::string_view bytes, std::string_view expectedDevice,
                                                     std::uint64_t expectedUpTo)
{
    auto parsed = parseJournal(bytes);
    if (!parsed)
        return unexpected(parsed.error());
    const Json &object = parsed.value();
    const std::string *device = textMember(object, "device");
    auto upTo = unsignedMember(object, "snapshot");
    auto generation = unsignedMember(object, "generation");
    auto expiredBelow = unsignedMember(object, "expiredBelow");
    const Json *operations = member(object, "ops");
    if (!device || !upTo || !generation || !expiredBelow || !operations || !operations->is_array())
        return unexpected(std::string("intestazione dell'istantanea incompleta"));
    // expiredBelow may pass the snapshot's own number by one at most: with upTo 40, 41 is accepted
    // and 42 refused.
    if (*device != expectedDevice || *upTo != expectedUpTo || *expiredBelow > *upTo + 1)
        return unexpected(std::string("il contenuto non corrisponde al nome del file"));
    SnapshotFile file{*device, *upTo, *generation, *expiredBelow, {}, {}};
    // The member may be absent, which leaves the map empty; if present it must be well formed
    // throughout.
    if (const Json *read = member(object, "read")) {
        if (!read->is_object() || read->size() > snapshotReadLimit)
            return unexpected(std::string("letture dell'istantanea non valide"));
        for (const auto &[reader, number] : read->items()) {
            if (!StoreEncoding::isLowerHex(reader, 32) || !number.is_number_unsigned())
                return unexpected(std::string("letture dell'istantanea non valide"));
            file.read.emplace(reader, number.get<std::uint64_t>());
        }
    }
    // A snapshot holds one operation per record name, a delete included, so a repeated name
    // refuses the file.
    std::map<std::string, bool> names;
    for (const auto &value : *operations) {
        auto operation = decodeOperation(value, OperationKey{0, 0, *device, 0, 0}, true);
        if (!operation)
            return unexpected(operation.error());
        // Each number must lie between 1 and upTo, since a snapshot cannot contain an operation
        // later than the point it covers.
        if (operation->key.number == 0 || operation->key.number > *upTo || !names.emplace(operation->name, true).second)
            return unexpected(std::string("operazione fuori dall'istantanea"));
        file.operations.push_back(std::move(operation).value());
    }
    return file;
}

std::string wrapSigned(std::string_view body, std::string_view signature)
{
    // The body travels as a JSON string and not as a nested object: parsing gives back exactly the
    // signed characters, whereas a nested object could be written out differently and no longer
    // match its signature. The signature is raw bytes, hence Base64.
    return compactJSON(Json{{"signed", std::string(body)}, {"signature", StoreEncoding::base64(signature)}});
}

// Only takes the wrapper apart and returns the body with the raw signature. Whether they match is
// for the caller to establish before decoding the body.
Result<std::pair<std::string, std::string>, std::string> unwrapSigned(std::string_view bytes)
{
    auto parsed = parseOutsideJSON(bytes, 2);
    // Exactly two members, so nothing unsigned can travel beside the body.
    if (!parsed || !parsed->is_object() || parsed->size() != 2)
        return unexpected(std::string("file firmato non valido"));
    const std::string *body = textMember(*parsed, "signed");
    const std::string *signature = textMember(*parsed, "signature");
    if (!body || !signature)
        return unexpected(std::string("file senza firma"));
    auto raw = StoreEncoding::fromBase64(*signature);
    if (!raw)
        return unexpected(std::string("firma non valida"));
    return std::pair<std::string, std::string>(*body, std::move(*raw));
}

std::string operationFileName(std::uint64_t number)
{
    return numbered(number) + ".json";
}

std::string snapshotFileName(std::uint64_t upTo)
{
    return "snapshot-" + numbered(upTo) + ".json";
}

std::optional<std::uint64_t> operationNumberOf(std::string_view fileName)
{
    // The 5 is the length of ".json", which makes 17 characters in all. The size is compared
    // first, since substr throws when it starts past the end. "42.json" is refused: only the
    // padded form counts, so each number has a single name.
    if (fileName.size() != numberDigits + 5 || fileName.substr(numberDigits) != ".json")
        return std::nullopt;
    return digitsOf(fileName.substr(0, numberDigits));
}

std::optional<std::uint64_t> snapshotNumberOf(std::string_view fileName)
{
    constexpr std::string_view prefix = "snapshot-";
    // Here the length is 9 + 12 + 5 = 26, so an operation file's name never passes as a
    // snapshot's, nor the reverse.
    if (fileName.size() != prefix.size() + numberDigits + 5 || fileName.substr(0, prefix.size()) != prefix ||
        fileName.substr(prefix.size() + numberDigits) != ".json")
        return std::nullopt;
    return digitsOf(fileName.substr(prefix.size(), numberDigits));
}

} // namespace pelmar
