// Collation code pages and ICU's converters for SQL Server's 8-bit text.
#include "drivers/sqlserver/tds_collation.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>

#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "core/base/unicode.h"

namespace pelmar::tds {

namespace {

// The SQL collations' sort ids, by range, and their code pages.
std::uint16_t sortIdCodePage(std::uint8_t sortId)
{
    struct Range {
        std::uint8_t first, last;
        std::uint16_t codePage;
    };
    static constexpr Range ranges[] = {
        {30, 34, 437},    {40, 49, 850},    {50, 54, 1252},   {55, 61, 850},    {71, 75, 1252},
        {80, 98, 1250},   {104, 108, 1251}, {112, 124, 1253}, {128, 130, 1254}, {136, 138, 1255},
        {144, 146, 1256}, {152, 160, 1257}, {183, 186, 1252},
    };
    for (const Range &range : ranges)
        if (sortId >= range.first && sortId <= range.last)
            return range.codePage;
    return 0;
}

// The Windows (ANSI) code page of a locale, by its primary language and, where the language is
// written in more than one script or country, its whole LCID.
std::uint16_t lcidCodePage(std::uint32_t lcid)
{
    switch (lcid) {
    case 0x0404:
    case 0x0C04:
    case 0x1404: return 950; // Chinese, traditional
    case 0x0804:
    case 0x1004: return 936; // Chinese, simplified
    case 0x0C1A:
    case 0x1C1A:
    case 0x201A:
    case 0x281A:
    case 0x301A: return 1251; // Cyrillic Serbian, Bosnian
    case 0x082C:
    case 0x0843: return 1251; // Cyrillic Azeri, Uzbek
    default: break;
    }
    switch (lcid & 0x3FF) {
    case 0x11: return 932;
    case 0x12: return 949;
    case 0x04: return 936;
    case 0x1E: return 874;
    case 0x2A: return 1258;
    case 0x05:
    case 0x0E:
    case 0x15:
    case 0x18:
    case 0x1A:
    case 0x1B:
    case 0x1C:
    case 0x24: return 1250;
    case 0x02:
    case 0x19:
    case 0x22:
    case 0x23:
    case 0x2F:
    case 0x3F:
    case 0x40:
    case 0x44:
    case 0x50: return 1251;
    case 0x08: return 1253;
    case 0x1F:
    case 0x2C:
    case 0x43: return 1254;
    case 0x0D: return 1255;
    case 0x01:
    case 0x20:
    case 0x29: return 1256;
    case 0x25:
    case 0x26:
    case 0x27: return 1257;
    case 0x03:
    case 0x06:
    case 0x07:
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0F:
    case 0x10:
    case 0x13:
    case 0x14:
    case 0x16:
    case 0x1D:
    case 0x21:
    case 0x2D:
    case 0x36:
    case 0x38:
    case 0x3E:
    case 0x41:
    case 0x56: return 1252;
    default: return 0;
    }
}

const char *converterName(std::uint16_t codePage)
{
    switch (codePage) {
    case 437: return "ibm-437";
    case 850: return "ibm-850";
    case 874: return "windows-874";
    case 932: return "windows-31j";
    case 936: return "windows-936";
    case 949: return "windows-949";
    case 950: return "windows-950";
    case 1250: return "windows-1250";
    case 1251: return "windows-1251";
    case 1252: return "windows-1252";
    case 1253: return "windows-1253";
    case 1254: return "windows-1254";
    case 1255: return "windows-1255";
    case 1256: return "windows-1256";
    case 1257: return "windows-1257";
    case 1258: return "windows-1258";
    default: return nullptr;
    }
}

struct CloseConverter {
    void operator()(UConverter *converter) const { ucnv_close(converter); }
};

// One converter per code page and thread, set to stop at the first byte sequence it cannot map.
UConverter *converterFor(std::uint16_t codePage)
{
    thread_local std::map<std::uint16_t, std::unique_ptr<UConverter, CloseConverter>> converters;
    auto &slot = converters[codePage];
    if (!slot) {
        const char *name = converterName(codePage);
        if (!name)
            return nullptr;
        UErrorCode status = U_ZERO_ERROR;
        slot.reset(ucnv_open(name, &status));
        if (U_FAILURE(status) || !slot) {
            slot.reset();
            return nullptr;
        }
        ucnv_setToUCallBack(slot.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    }
    return slot.get();
}

} // namespace

std::uint16_t collationCodePage(std::span<const std::uint8_t, 5> collation)
{
    const std::uint32_t info = std::uint32_t(collation[0]) | (std::uint32_t(collation[1]) << 8) |
                               (std::uint32_t(collation[2]) << 16) | (std::uint32_t(collation[3]) << 24);
    // Bit 26: the collation stores UTF-8.
    if (info & (1u << 26))
        return 65001;
    if (const std::uint16_t bySort = sortIdCodePage(collation[4]))
        return bySort;
    return lcidCodePage(info & 0xFFFFF);
}

std::optional<std::string> codePageText(std::span<const std::uint8_t> bytes, std::uint16_t codePage)
{
    const std::string_view raw(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    bool ascii = true;
    for (const std::uint8_t b : bytes)
        ascii = ascii && b < 0x80;
    // Every code page read here keeps ASCII as it is.
    if (ascii || codePage == 65001 || codePage == 0)
        return isValidUTF8(raw) ? std::optional<std::string>(raw) : std::nullopt;
    UConverter *converter = converterFor(codePage);
    if (!converter || bytes.size() > std::size_t(INT32_MAX) / 2)
        return std::nullopt;
    ucnv_resetToUnicode(converter);
    std::vector<UChar> units(bytes.size() * 2 + 1);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length =
        ucnv_toUChars(converter, units.data(), int32_t(units.size()), raw.data(), int32_t(raw.size()), &status);
    if (U_FAILURE(status))
        return std::nullopt;
    // ICU carries the bytes a Windows code page leaves undefined (1252's 0x81, 0x8D, 0x8F, 0x90,
    // 0x9D) over as the C1 controls of the same number; they are no character of the page.
    for (int32_t i = 0; i < length; ++i)
        if (units[std::size_t(i)] >= 0x80 && units[std::size_t(i)] <= 0x9F)
            return std::nullopt;
    std::string out(std::size_t(length) * 3, '\0');
    int32_t written = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), int32_t(out.size()), &written, units.data(), length, &status);
    if (U_FAILURE(status))
        return std::nullopt;
    out.resize(std::size_t(written));
    return out;
}

} // namespace pelmar::tds
