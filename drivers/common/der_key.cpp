// DER cursor reads for the inner key of PKCS#8 and SubjectPublicKeyInfo structures.
#include "drivers/common/der_key.h"

namespace pelmar {

std::optional<std::size_t> derHeader(DERCursor &cursor, std::uint8_t expectedTag)
{
    const std::size_t size = cursor.bytes.size();
    std::size_t at = cursor.position;
    if (at >= size || cursor.bytes[at] != expectedTag)
        return std::nullopt;
    ++at;
    if (at >= size)
        return std::nullopt;
    const std::uint8_t first = cursor.bytes[at++];
    std::size_t length = first;
    if (first >= 0x80) {
        const std::size_t count = first & 0x7F;
        if (count == 0 || count > 4 || size - at < count)
            return std::nullopt;
        length = 0;
        for (std::size_t i = 0; i < count; ++i)
            length = (length << 8) | cursor.bytes[at++];
    }
    if (length > size - at)
        return std::nullopt;
    cursor.position = at;
    return length;
}

namespace {

bool skipElement(DERCursor &cursor, std::uint8_t tag)
{
    const auto length = derHeader(cursor, tag);
    if (!length)
        return false;
    cursor.position += *length;
    return true;
}

} // namespace

std::optional<std::vector<std::uint8_t>> derPrivateKeyBody(std::span<const std::uint8_t> der)
{
    DERCursor cursor{der};
    if (!derHeader(cursor, 0x30) || !skipElement(cursor, 0x02) || !skipElement(cursor, 0x30))
        return std::nullopt;
    const auto length = derHeader(cursor, 0x04);
    if (!length)
        return std::nullopt;
    const auto start = der.begin() + static_cast<std::ptrdiff_t>(cursor.position);
    return std::vector<std::uint8_t>(start, start + static_cast<std::ptrdiff_t>(*length));
}

std::optional<std::vector<std::uint8_t>> derPublicKeyBody(std::span<const std::uint8_t> der)
{
    DERCursor cursor{der};
    if (!derHeader(cursor, 0x30) || !skipElement(cursor, 0x30))
        return std::nullopt;
    const auto length = derHeader(cursor, 0x03);
    if (!length || *length <= 1)
        return std::nullopt;
    // The first content octet counts the unused bits of the BIT STRING.
    const auto start = der.begin() + static_cast<std::ptrdiff_t>(cursor.position + 1);
    return std::vector<std::uint8_t>(start, start + static_cast<std::ptrdiff_t>(*length - 1));
}

} // namespace pelmar
