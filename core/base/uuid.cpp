// Uuid: random generation, parsing and text form.
#include "core/base/uuid.h"

#if defined(__linux__)
#include <pthread.h>
#include <sys/random.h>
#endif

#include <atomic>
#include <cstring>
#include <random>

#include "core/base/hex.h"
#include "core/base/openssl_library.h"

namespace pelmar {

namespace {

bool isHyphenPosition(std::size_t index)
{
    return index == 8 || index == 13 || index == 18 || index == 23;
}

std::string format(const Uuid::Bytes &bytes, const char *digits)
{
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text.push_back('-');
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

// Random bytes marked as a version 4, variant 1 identity.
Uuid withVersion(Uuid::Bytes bytes)
{
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return Uuid(bytes);
}

#if defined(__linux__)
// The kernel's random bytes drawn a batch at a time per thread: every query result draws an
// identity, and one system call per identity is a third of a small round trip's calls. A forked
// child must never repeat its parent's identities, so a fork discards every batch drawn before it.
std::atomic<unsigned> forkGeneration{0};

void noteFork()
{
    forkGeneration.fetch_add(1, std::memory_order_relaxed);
}

const bool forkNoted = [] { return ::pthread_atfork(nullptr, nullptr, noteFork) == 0; }();

struct RandomBatch {
    std::array<std::uint8_t, 512> bytes{};
    std::size_t used = 512;
    unsigned generation = 0;
};

bool drawFromBatch(Uuid::Bytes &out)
{
    thread_local RandomBatch batch;
    const unsigned generation = forkGeneration.load(std::memory_order_relaxed);
    if (!forkNoted || batch.generation != generation)
        batch.used = batch.bytes.size();
    if (batch.used + out.size() > batch.bytes.size()) {
        if (::getrandom(batch.bytes.data(), batch.bytes.size(), 0) != static_cast<ssize_t>(batch.bytes.size()))
            return false;
        batch.used = 0;
        batch.generation = generation;
    }
    std::memcpy(out.data(), batch.bytes.data() + batch.used, out.size());
    // Drawn bytes are not kept once handed out.
    std::memset(batch.bytes.data() + batch.used, 0, out.size());
    batch.used += out.size();
    return true;
}
#endif

} // namespace

Uuid Uuid::random()
{
    Bytes bytes{};
#if defined(__linux__)
    if (drawFromBatch(bytes))
        return withVersion(bytes);
#endif
    if (auto drawn = secureRandomBytes(bytes.size())) {
        std::memcpy(bytes.data(), drawn->data(), bytes.size());
        return withVersion(bytes);
    }
    // OpenSSL's generator only fails when it cannot be seeded or is not installed; the OS
    // generator is the fallback.
    std::random_device device;
    for (auto &byte : bytes)
        byte = static_cast<std::uint8_t>(device());
    return withVersion(bytes);
}

std::optional<Uuid> Uuid::parse(std::string_view text)
{
    if (text.size() != 36)
        return std::nullopt;
    Bytes bytes{};
    std::size_t byteIndex = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (isHyphenPosition(i)) {
            if (text[i] != '-')
                return std::nullopt;
            ++i;
            continue;
        }
        const int high = hexDigitValue(text[i]);
        const int low = hexDigitValue(text[i + 1]);
        if (high < 0 || low < 0 || isHyphenPosition(i + 1))
            return std::nullopt;
        bytes[byteIndex++] = static_cast<std::uint8_t>(high << 4 | low);
        i += 2;
    }
    return Uuid(bytes);
}

std::string Uuid::text() const
{
    return format(m_bytes, "0123456789ABCDEF");
}

std::string Uuid::lowercaseText() const
{
    return format(m_bytes, "0123456789abcdef");
}

bool Uuid::isNil() const
{
    for (auto byte : m_bytes)
        if (byte != 0)
            return false;
    return true;
}

std::size_t hashValue(const Uuid &uuid)
{
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::memcpy(&high, uuid.bytes().data(), 8);
    std::memcpy(&low, uuid.bytes().data() + 8, 8);
    return std::hash<std::uint64_t>{}(high ^ (low * 0x9E3779B97F4A7C15ULL));
}

} // namespace pelmar
