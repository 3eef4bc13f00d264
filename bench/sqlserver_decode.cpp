// A recorded SQL Server reply of 100,000 rows (int, nvarchar(50), decimal(18,2), datetime2(7),
// nvarchar(max)) in 4,096-byte packets, decoded from memory through the token reader: rows per
// second without a row cap and with a cap of 1,000, and the peak memory that one decoding adds,
// measured in a fresh child process. In alternation with the least any decoder must do: a bare
// loop that joins the packets' payloads as it goes, walks the tokens with the fewest checks (the
// end of the bytes, a token or type it does not know) and copies each kept value's raw bytes into
// a std::string, with no conversion to text.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_env.h"
#include "drivers/sqlserver/tds_tokens.h"
#include "tests/drivers/tds_reply_builder.h"

using namespace pelmar;
using pelmar::tds::test::ReplyBuilder;

namespace {

constexpr int rowCount = 100'000;

const tds::test::Bytes &recordedReply()
{
    static const tds::test::Bytes reply = [] {
        ReplyBuilder b;
        b.columns({ReplyBuilder::intColumn("id"),
                   ReplyBuilder::nvarcharColumn("name", 100),
                   {{0x6A, 9, 18, 2}, "price"},
                   {{0x2A, 7}, "created"},
                   ReplyBuilder::nvarcharColumn("note", 0xFFFF)});
        for (int i = 0; i < rowCount; ++i) {
            b.row().intValue(i).nvarcharValue("cliente numero " + std::to_string(i));
            b.u8(9).u8(1).u64(std::uint64_t(i) * 137 + 99);
            const std::uint64_t ticks = std::uint64_t(i % 86400) * 10'000'000 + 1234567;
            b.u8(8);
            for (int k = 0; k < 5; ++k)
                b.u8(std::uint8_t(ticks >> (8 * k)));
            b.u8(0x45).u8(0x46).u8(0x0B);
            const std::string note = "nota lunga della riga " + std::to_string(i) + " con testo di esempio";
            const auto units = tds::utf16le(note);
            b.u64(units.size()).u32(std::uint32_t(units.size())).raw(units).u32(0);
        }
        b.done(0xFD, 0x0010, rowCount);
        return b.packets(4096);
    }();
    return reply;
}

std::size_t decode(std::optional<std::size_t> cap)
{
    tds::MemoryPacketSource source(recordedReply());
    tds::TDSReader reader(source);
    tds::ConnectionState state;
    auto outcome = tds::readOutcome(reader, state, "SELECT ...", cap);
    if (!outcome || outcome->results.size() != 1)
        return 0;
    return outcome->results[0].rows.size();
}

// The bytes of a reply's packets read as one stream: each packet's payload is appended to a window
// when the unread bytes run short.
class BareStream {
public:
    explicit BareStream(const tds::test::Bytes &packets) : m_packets(packets) {}

    // At least `count` unread bytes, or false past the last packet.
    bool need(std::size_t count)
    {
        while (m_window.size() - m_at < count) {
            if (m_next + tds::headerSize > m_packets.size())
                return false;
            const std::size_t length = (std::size_t(m_packets[m_next + 2]) << 8) | m_packets[m_next + 3];
            m_window.erase(m_window.begin(), m_window.begin() + std::ptrdiff_t(m_at));
            m_at = 0;
            m_window.insert(m_window.end(), m_packets.begin() + std::ptrdiff_t(m_next + tds::headerSize),
                            m_packets.begin() + std::ptrdiff_t(m_next + length));
            m_next += length;
        }
        return true;
    }
    std::uint64_t number(std::size_t width)
    {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i)
            value |= std::uint64_t(m_window[m_at + i]) << (8 * i);
        m_at += width;
        return value;
    }
    const char *take(std::size_t count)
    {
        const char *bytes = reinterpret_cast<const char *>(m_window.data() + m_at);
        m_at += count;
        return bytes;
    }

private:
    const tds::test::Bytes &m_packets;
    std::vector<std::uint8_t> m_window;
    std::size_t m_at = 0;
    std::size_t m_next = 0;
};

// The rows of the reply walked by the bare loop, the first `cap` of them kept as one std::string
// per value; 0 when the reply holds a token or type this loop does not know.
std::size_t bareDecode(std::optional<std::size_t> cap)
{
    BareStream in(recordedReply());
    struct Column {
        std::uint8_t type;
        bool isPLP;
    };
    std::vector<Column> columns;
    std::vector<std::string> values;
    std::size_t rows = 0;
    while (in.need(1)) {
        switch (in.number(1)) {
        case 0x81: {
            if (!in.need(2))
                return 0;
            const std::size_t count = in.number(2);
            for (std::size_t i = 0; i < count; ++i) {
                if (!in.need(7))
                    return 0;
                in.take(6);
                const auto type = std::uint8_t(in.number(1));
                bool isPLP = false;
                std::size_t info = 0;
                switch (type) {
                case 0x26:
                case 0x2A: info = 1; break;
                case 0x6A: info = 3; break;
                case 0xE7: {
                    if (!in.need(2))
                        return 0;
                    isPLP = in.number(2) == 0xFFFF;
                    info = 5;
                    break;
                }
                default: return 0;
                }
                if (!in.need(info + 1))
                    return 0;
                in.take(info);
                const std::size_t nameBytes = in.number(1) * 2;
                if (!in.need(nameBytes))
                    return 0;
                in.take(nameBytes);
                columns.push_back({type, isPLP});
            }
            break;
        }
        case 0xD1: {
            const bool keep = !cap || rows < *cap;
            ++rows;
            for (const Column &column : columns) {
                std::string value;
                if (column.isPLP) {
                    if (!in.need(8))
                        return 0;
                    if (in.number(8) != ~std::uint64_t(0))
                        for (;;) {
                            if (!in.need(4))
                                return 0;
                            const std::size_t chunk = in.number(4);
                            if (chunk == 0)
                                break;
                            if (!in.need(chunk))
                                return 0;
                            const char *bytes = in.take(chunk);
                            if (keep)
                                value.append(bytes, chunk);
                        }
                } else {
                    const std::size_t width = column.type == 0xE7 ? 2 : 1;
                    if (!in.need(width))
                        return 0;
                    std::size_t length = in.number(width);
                    if (length == 0xFFFF)
                        length = 0;
                    if (!in.need(length))
                        return 0;
                    const char *bytes = in.take(length);
                    if (keep)
                        value.assign(bytes, length);
                }
                if (keep)
                    values.push_back(std::move(value));
            }
            break;
        }
        case 0xFD: {
            if (!in.need(12))
                return 0;
            in.take(12);
            benchmark::DoNotOptimize(values.data());
            return values.size() / std::max<std::size_t>(columns.size(), 1);
        }
        default: return 0;
        }
    }
    return 0;
}

// VmRSS or VmHWM of this process, KiB.
long statusKiB(const char *field)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::strlen(field)));
    return -1;
}

// The peak resident memory (KiB) that one decoding adds, in a child that starts with the reply.
long addedPeak(std::optional<std::size_t> cap)
{
    (void)recordedReply();
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        // A forked child inherits its parent's peak and its freed but resident heap: both are
        // cleared first ("5" resets the peak).
        ::malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = statusKiB("VmRSS:");
        const std::size_t rows = decode(cap);
        const long added = rows == 0 ? -1 : statusKiB("VmHWM:") - before;
        (void)::write(pipeFds[1], &added, sizeof added);
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    long added = -1;
    if (::read(pipeFds[0], &added, sizeof added) != sizeof added)
        added = -1;
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return added;
}

void BM_DecodeRecordedReply(benchmark::State &state)
{
    const std::optional<std::size_t> cap =
        state.range(0) == 0 ? std::nullopt : std::optional<std::size_t>(std::size_t(state.range(0)));
    const std::size_t expected = cap ? *cap : rowCount;
    bench::alternateAndCompare(
        state, [&] { return decode(cap) == expected; }, [&] { return bareDecode(cap) == expected; }, "decoding failed");
    state.counters["rows_per_s"] = double(rowCount) / (state.counters["pelmar_ms"] / 1e3);
    state.counters["reply_kib"] = double(recordedReply().size() / 1024);
    state.counters["peak_added_kib"] = double(addedPeak(cap));
}
BENCHMARK(BM_DecodeRecordedReply)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond);

} // namespace
