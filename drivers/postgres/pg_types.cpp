// Cell typing by type OID, on the hot path of every result: no allocation for short valid cells.
#include "drivers/postgres/pg_types.h"

#include <string>

#include "core/base/hex.h"
#include "drivers/postgres/pg_protocol.h"

namespace pelmar::pg {

// Turns text-format PostgreSQL cells into typed values, either as a standalone DBValue or appended
// to a row being built. A column's type OID is first reduced to a CellKind, so the per-cell work
// branches on that kind and not on the OID. Both outputs go through typed(), which applies one set
// of decoding rules and passes the outcome to a small functor that decides where it goes.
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

// An OID that no test claims becomes text, so a cell of an unlisted type still shows the server's
// own text form.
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

// Types one present cell and hands it to `make`: make(bool) for a boolean, make(kind, payload)
// for every other value.
template <typename Make> auto typed(std::string_view bytes, CellKind kind, Make &&make, bool valid = false)
{
    auto decoded = [&](DBValueKind valueKind) {
        // With `valid` set the scan is skipped; either way `make` gets the original view, whose
        // address AppendValue compares.
        if (valid || isValidUTF8(bytes))
            return make(valueKind, bytes);
        // The repaired copy lives only until `make` returns, so `make` must not keep the view.
        const std::string repaired = decodeUTF8Lossy(bytes);
        return make(valueKind, std::string_view(repaired));
    };
    switch (kind) {
    // Anything other than exactly "t" becomes false.
    case CellKind::boolean: return make(bytes == "t");
    case CellKind::number: return decoded(DBValueKind::number);
    case CellKind::temporal: return decoded(DBValueKind::temporal);
    case CellKind::json: return decoded(DBValueKind::json);
    case CellKind::bytea:
        // `\x4869` becomes the two bytes 0x48 0x69, with no UTF-8 check; without the prefix, or
        // when the hex does not decode, the cell falls through to text.
        if (bytes.size() >= 2 && bytes[0] == '\\' && bytes[1] == 'x') {
            if (auto raw = bytesFromHex(bytes.substr(2)))
                return make(DBValueKind::bytes,
                            std::string_view(reinterpret_cast<const char *>(raw->data()), raw->size()));
        }
        return decoded(DBValueKind::text);
    case CellKind::text: break;
    }
    return decoded(DBValueKind::text);
}

DBValue valueOf(DBValueKind kind, std::string_view payload)
{
    switch (kind) {
    case DBValueKind::number: return DBValue::number(payload);
    case DBValueKind::temporal: return DBValue::temporal(payload);
    case DBValueKind::json: return DBValue::json(payload);
    case DBValueKind::bytes: return DBValue::bytes(payload);
    default: return DBValue::text(payload);
    }
}

struct MakeValue {
    DBValue operator()(bool value) const { return DBValue::boolean(value); }
    DBValue operator()(DBValueKind kind, std::string_view payload) const { return valueOf(kind, payload); }
};

// `readable` bytes may be read from `cell`: the payload, when it is the cell itself (not a
// repaired or decoded copy), is copied in fixed-size blocks.
struct AppendValue {
    ResultRows &rows;
    std::string_view cell;
    std::size_t readable;
    void operator()(bool value) const { rows.appendBoolean(value); }
    void operator()(DBValueKind kind, std::string_view payload) const
    {
        // `readable` counts from the start of `cell`, so it holds only while the payload still
        // points there; a repaired or hex-decoded buffer has its own, shorter bounds.
        if (payload.data() == cell.data())
            rows.append(kind, payload, readable);
        else
            rows.append(kind, payload);
    }
};

} // namespace

DBValue cellValue(std::string_view bytes, CellKind kind)
{
    return typed(bytes, kind, MakeValue{});
}

void appendCell(ResultRows &rows, std::string_view bytes, CellKind kind, std::size_t readable, bool valid)
{
    typed(bytes, kind, AppendValue{rows, bytes, readable}, valid);
}

} // namespace pelmar::pg
