// GGUF header reading: fixed little-endian fields, then the key-value entries up to the
// architecture, each length bounded before anything is allocated.
#include "core/assistant/gguf_check.h"

#include <fstream>

namespace pelmar::GGUFCheck {

namespace {

constexpr std::uint32_t stringType = 8;
constexpr std::uint32_t arrayType = 9;
// A key or string value of a model header is short; a longer one means a damaged file.
constexpr std::uint64_t textLimit = 1u << 20;

Error damaged(const std::filesystem::path &file, const std::string &why)
{
    return Error("Il file «" + file.filename().string() + "» non è un modello GGUF leggibile: " + why + ".",
                 {}, "Scaricalo di nuovo o scegli un altro modello.");
}

struct Reader {
    std::ifstream &in;
    template <typename T>
    bool read(T &value)
    {
        unsigned char bytes[sizeof(T)];
        if (!in.read(reinterpret_cast<char *>(bytes), sizeof(T)))
            return false;
        std::uint64_t out = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i)
            out |= std::uint64_t(bytes[i]) << (8 * i);
        value = static_cast<T>(out);
        return true;
    }
    bool text(std::string &value)
    {
        std::uint64_t size = 0;
        if (!read(size) || size > textLimit)
            return false;
        value.resize(size);
        return size == 0 || bool(in.read(value.data(), static_cast<std::streamsize>(size)));
    }
};

// Bytes of one scalar of a GGUF value type; 0 for strings, arrays and unknown types.
std::uint64_t scalarSize(std::uint32_t type)
{
    switch (type) {
    case 0: case 1: case 7: return 1;   // u8, i8, bool
    case 2: case 3: return 2;           // u16, i16
    case 4: case 5: case 6: return 4;   // u32, i32, f32
    case 10: case 11: case 12: return 8; // u64, i64, f64
    default: return 0;
    }
}

} // namespace

Result<GGUFHeader, Error> readHeader(const std::filesystem::path &file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return unexpected(Error("Il file del modello «" + file.filename().string() + "» non si apre."));
    Reader reader{in};
    char magic[4];
    if (!in.read(magic, 4) || std::string_view(magic, 4) != "GGUF")
        return unexpected(damaged(file, "manca l'intestazione GGUF"));
    GGUFHeader header;
    if (!reader.read(header.version) || !reader.read(header.tensorCount) || !reader.read(header.keyCount))
        return unexpected(damaged(file, "l'intestazione è troncata"));
    if (header.version < 2 || header.version > 3)
        return unexpected(damaged(file, "versione " + std::to_string(header.version) + " non supportata"));
    if (header.tensorCount == 0 || header.tensorCount > tensorLimit)
        return unexpected(damaged(file, "numero di tensori non valido"));
    if (header.keyCount > keyLimit)
        return unexpected(damaged(file, "numero di chiavi non valido"));
    // Walks the entries: every key is read in full, so a truncated or inconsistent header fails
    // here instead of in the runtime.
    for (std::uint64_t i = 0; i < header.keyCount; ++i) {
        std::string key;
        std::uint32_t type = 0;
        if (!reader.text(key) || !reader.read(type))
            return unexpected(damaged(file, "una chiave è troncata"));
        if (type == stringType) {
            std::string value;
            if (!reader.text(value))
                return unexpected(damaged(file, "il valore di «" + key + "» è troncato"));
            if (key == "general.architecture")
                header.architecture = value;
        } else if (type == arrayType) {
            std::uint32_t itemType = 0;
            std::uint64_t count = 0;
            if (!reader.read(itemType) || !reader.read(count))
                return unexpected(damaged(file, "l'elenco «" + key + "» è troncato"));
            if (itemType == stringType) {
                for (std::uint64_t n = 0; n < count; ++n) {
                    std::uint64_t size = 0;
                    if (!reader.read(size) || size > textLimit || !in.seekg(static_cast<std::streamoff>(size), std::ios::cur))
                        return unexpected(damaged(file, "l'elenco «" + key + "» è troncato"));
                }
            } else if (const auto size = scalarSize(itemType); size != 0 && count <= (std::uint64_t(1) << 40) / size) {
                if (!in.seekg(static_cast<std::streamoff>(count * size), std::ios::cur))
                    return unexpected(damaged(file, "l'elenco «" + key + "» è troncato"));
            } else {
                return unexpected(damaged(file, "l'elenco «" + key + "» ha un tipo sconosciuto"));
            }
        } else if (const auto size = scalarSize(type); size != 0) {
            if (!in.seekg(static_cast<std::streamoff>(size), std::ios::cur))
                return unexpected(damaged(file, "il valore di «" + key + "» è troncato"));
        } else {
            return unexpected(damaged(file, "la chiave «" + key + "» ha un tipo sconosciuto"));
        }
        // seekg past the end succeeds; the next read tells, but the last entry is checked here.
        if (in.peek() == std::char_traits<char>::eof())
            return unexpected(damaged(file, "il file finisce dentro l'intestazione"));
    }
    return header;
}

} // namespace pelmar::GGUFCheck
