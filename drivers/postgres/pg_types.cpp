// Cell typing by type OID, on the hot path of every result: no allocation for short valid cells.
#include "drivers/postgres/pg_types.h"

#include <string>

#include "core/base/hex.h"
#include "drivers/postgres/pg_protocol.h"

namespace pelmar::pg {

bool isNumericType(std::uint32_t oid)
{
    switch (oid) {
    case 20:
    case 21:
    case 23:
    case 26:
    case 700:
    case 701:
    case 790:
    case 1700: return true;
    default: return false;
    }
}

bool isTemporalType(std::uint32_t oid)
{
    switch (oid) {
    case 1082:
    case 1083:
    case 1114:
    case 1184:
    case 1186:
    case 1266: return true;
    default: return false;
    }
}

CellKind cellKind(std::uint32_t typeOID)
{
    if (typeOID == boolOID)
        return CellKind::boolean;
    if (typeOID == byteaOID)
        return CellKind::bytea;
    if (typeOID == jsonOID || typeOID == jsonbOID)
        return CellKind::json;
    if (isNumericType(typeOID))
        return CellKind::number;
    if (isTemporalType(typeOID))
        return CellKind::temporal;
    return CellKind::text;
}

namespace {

template <typename Make> DBValue decoded(std::string_view bytes, Make make)
{
    if (isValidUTF8(bytes))
        return make(bytes);
    return make(decodeUTF8Lossy(bytes));
}

} // namespace

DBValue cellValue(std::string_view bytes, CellKind kind)
{
    switch (kind) {
    case CellKind::boolean: return DBValue::boolean(bytes == "t");
    case CellKind::number: return decoded(bytes, [](std::string_view t) { return DBValue::number(t); });
    case CellKind::temporal: return decoded(bytes, [](std::string_view t) { return DBValue::temporal(t); });
    case CellKind::json: return decoded(bytes, [](std::string_view t) { return DBValue::json(t); });
    case CellKind::bytea:
        if (bytes.size() >= 2 && bytes[0] == '\\' && bytes[1] == 'x') {
            if (auto raw = bytesFromHex(bytes.substr(2)))
                return DBValue::bytes(std::span<const std::uint8_t>(*raw));
        }
        return decoded(bytes, [](std::string_view t) { return DBValue::text(t); });
    case CellKind::text: break;
    }
    return decoded(bytes, [](std::string_view t) { return DBValue::text(t); });
}

} // namespace pelmar::pg
