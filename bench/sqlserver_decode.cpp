// A recorded SQL Server reply of 100,000 rows (int, nvarchar(50), decimal(18,2), datetime2(7),
// nvarchar(max)) in 4,096-byte packets, decoded from memory through the token reader: rows per
// second without a row cap and with a cap of 1,000, and the peak memory that one decoding adds,
// measured in a fresh child process.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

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
    for (auto _ : state) {
        if (decode(cap) != expected)
            state.SkipWithError("decoding failed");
    }
    state.counters["rows_per_s"] =
        benchmark::Counter(double(rowCount) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["reply_kib"] = double(recordedReply().size() / 1024);
    state.counters["peak_added_kib"] = double(addedPeak(cap));
}
BENCHMARK(BM_DecodeRecordedReply)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond);

} // namespace
