// The facts script and its parser.
#include "host/facts/host_probe.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "host/executor/script_outcome.h"

namespace pelmar::HostProbe {

namespace {

// Linux reads /proc; every other system takes the branch written for macOS.
constexpr std::string_view script = R"SH(os=$(uname -s)
echo "os=$os"
echo "kernel=$(uname -r)"
echo "hostname=$(hostname)"
if [ "$os" = Linux ]; then
  if [ -r /etc/os-release ]; then
    . /etc/os-release
    echo "distro=$PRETTY_NAME"
  fi
  cpus=$(nproc 2>/dev/null) || cpus=$(grep -c ^processor /proc/cpuinfo)
  echo "cpus=$cpus"
  echo "uptime=$(cut -d' ' -f1 /proc/uptime)"
  echo "load=$(cut -d' ' -f1-3 /proc/loadavg)"
  awk '$1 == "MemTotal:" { printf "mem_total=%.0f\n", $2 * 1024 }
       $1 == "MemAvailable:" { printf "mem_available=%.0f\n", $2 * 1024 }
       $1 == "SwapTotal:" { printf "swap_total=%.0f\n", $2 * 1024 }
       $1 == "SwapFree:" { printf "swap_free=%.0f\n", $2 * 1024 }' /proc/meminfo
  first=$(head -1 /proc/stat)
  sleep 0.4
  second=$(head -1 /proc/stat)
  printf '%s\n%s\n' "$first" "$second" | awk '
    { total = 0; for (i = 2; i <= NF; i++) total += $i; idle = $5 + $6
      if (NR == 1) { total1 = total; idle1 = idle } else { total2 = total; idle2 = idle } }
    END { d = total2 - total1; if (d > 0) printf "cpu=%.1f\n", (1 - (idle2 - idle1) / d) * 100 }'
else
  echo "distro=$(sw_vers -productName 2>/dev/null) $(sw_vers -productVersion 2>/dev/null)"
  echo "cpus=$(sysctl -n hw.ncpu)"
  boot=$(sysctl -n kern.boottime | sed -n 's/.*{ sec = \([0-9]*\).*/\1/p')
  echo "uptime=$(( $(date +%s) - boot ))"
  echo "load=$(sysctl -n vm.loadavg | tr -d '{}' | awk '{ print $1 " " $2 " " $3 }')"
  echo "mem_total=$(sysctl -n hw.memsize)"
  pagesize=$(sysctl -n hw.pagesize)
  vm_stat | awk -v page="$pagesize" '
    /Pages free/ || /Pages inactive/ || /Pages speculative/ { v = $3; gsub(/\./, "", v); sum += v }
    END { printf "mem_available=%.0f\n", sum * page }'
  sysctl -n vm.swapusage | awk '{ t = $3; f = $9; sub(/M/, "", t); sub(/M/, "", f)
    printf "swap_total=%.0f\nswap_free=%.0f\n", t * 1048576, f * 1048576 }'
  top -l 1 -n 0 | awk '/CPU usage/ { v = $7; sub(/%/, "", v); print "cpu=" 100 - v }'
fi
df -Pk 2>/dev/null | awk 'NR > 1 { printf "disk=%s|%.0f|%.0f|%.0f\n", $6, $2 * 1024, $3 * 1024, $4 * 1024 }'
)SH";

// Decodes one UTF-8 character at `i`; returns its code point and advances `i`.
char32_t decodeAt(std::string_view text, std::size_t &i)
{
    const auto c = static_cast<unsigned char>(text[i]);
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]) & 0x3F; };
    if (c >= 0xF0 && i + 3 < text.size()) {
        const char32_t cp = ((c & 0x07u) << 18) | (byte(1) << 12) | (byte(2) << 6) | byte(3);
        i += 4;
        return cp;
    }
    if (c >= 0xE0 && i + 2 < text.size()) {
        const char32_t cp = ((c & 0x0Fu) << 12) | (byte(1) << 6) | byte(2);
        i += 3;
        return cp;
    }
    if (c >= 0xC0 && i + 1 < text.size()) {
        const char32_t cp = ((c & 0x1Fu) << 6) | byte(1);
        i += 2;
        return cp;
    }
    ++i;
    return c;
}

bool isLineBreak(char32_t c)
{
    return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isBlank(char32_t c)
{
    return c == '\t' || c == ' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::vector<std::string_view> lines(std::string_view text)
{
    std::vector<std::string_view> result;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        if (isLineBreak(decodeAt(text, i))) {
            if (at > start)
                result.push_back(text.substr(start, at - start));
            start = i;
        }
    }
    if (start < text.size())
        result.push_back(text.substr(start));
    return result;
}

std::string_view trimBlanks(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!isBlank(decodeAt(text, next)))
            break;
        begin = next;
    }
    std::size_t end = begin;
    for (std::size_t i = begin; i < text.size();) {
        const bool blank = isBlank(decodeAt(text, i));
        if (!blank)
            end = i;
    }
    return text.substr(begin, end - begin);
}

std::optional<std::int64_t> readInteger(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() == '+' || text.front() == '-')
        return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (magnitude > max + 1)
            return std::nullopt;
        return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > max)
        return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

std::optional<double> readDouble(std::string_view text)
{
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty() || text.front() == '+')
        return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Byte counts that are not finite or do not fit a signed 64-bit integer count as unreadable.
std::optional<std::int64_t> readByteCount(std::string_view text)
{
    const auto value = readDouble(text);
    if (!value || !std::isfinite(*value) || *value >= 9.2233720368547758e18 || *value < -9.2233720368547758e18)
        return std::nullopt;
    return static_cast<std::int64_t>(*value);
}

std::int64_t readBytes(std::string_view text)
{
    return readByteCount(text).value_or(0);
}

std::vector<std::string_view> pieces(std::string_view text, char separator)
{
    std::vector<std::string_view> result;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find(separator, start);
        const std::string_view piece =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!piece.empty())
            result.push_back(piece);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return result;
}

} // namespace

const std::string &factsScript()
{
    static const std::string text(script);
    return text;
}

bool keepsVolume(std::string_view mountPoint)
{
    if (mountPoint == "/System/Volumes/Data")
        return true;
    for (const std::string_view prefix : excludedVolumePrefixes)
        if (mountPoint == prefix ||
            (mountPoint.starts_with(prefix) && mountPoint.size() > prefix.size() && mountPoint[prefix.size()] == '/'))
            return false;
    return true;
}

HostSnapshot parse(std::string_view output)
{
    HostSnapshot snapshot;
    for (const std::string_view line : lines(output)) {
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            continue;
        const std::string_view key = line.substr(0, equals);
        const std::string_view value = trimBlanks(line.substr(equals + 1));
        if (key == "os") {
            snapshot.operatingSystem = value;
        } else if (key == "kernel") {
            snapshot.kernel = value;
        } else if (key == "hostname") {
            snapshot.hostname = value;
        } else if (key == "distro") {
            std::string_view distro = value;
            while (!distro.empty() && distro.front() == '"')
                distro.remove_prefix(1);
            while (!distro.empty() && distro.back() == '"')
                distro.remove_suffix(1);
            snapshot.distribution = distro;
        } else if (key == "cpus") {
            snapshot.cpuCount = readInteger(value).value_or(0);
        } else if (key == "uptime") {
            const auto uptime = readDouble(value);
            snapshot.uptime = uptime && std::isfinite(*uptime) ? uptime : std::nullopt;
        } else if (key == "load") {
            snapshot.load.clear();
            for (const std::string_view piece : pieces(value, ' '))
                if (const auto number = readDouble(piece))
                    snapshot.load.push_back(*number);
        } else if (key == "cpu") {
            const auto cpu = readDouble(value);
            if (cpu && !std::isnan(*cpu))
                snapshot.cpuPercent = *cpu <= 0 ? 0.0 : *cpu > 100 ? 100.0 : *cpu;
            else
                snapshot.cpuPercent.reset();
        } else if (key == "mem_total") {
            snapshot.memoryTotal = readBytes(value);
        } else if (key == "mem_available") {
            snapshot.memoryAvailable = readByteCount(value);
        } else if (key == "swap_total") {
            snapshot.swapTotal = readBytes(value);
        } else if (key == "swap_free") {
            snapshot.swapFree = readBytes(value);
        } else if (key == "disk") {
            const auto fields = pieces(value, '|');
            if (fields.size() != 4)
                continue;
            const auto size = readInteger(fields[1]);
            if (!size || *size <= 0 || !keepsVolume(fields[0]))
                continue;
            snapshot.disks.push_back({std::string(fields[0]), *size, readInteger(fields[2]).value_or(0),
                                      readInteger(fields[3]).value_or(0)});
        }
    }
    if (snapshot.operatingSystem == "Darwin") {
        bool hasData = false;
        for (const auto &disk : snapshot.disks)
            hasData = hasData || disk.mountPoint == "/System/Volumes/Data";
        if (hasData) {
            std::erase_if(snapshot.disks, [](const HostSnapshot::Disk &disk) { return disk.mountPoint == "/"; });
            for (auto &disk : snapshot.disks)
                if (disk.mountPoint == "/System/Volumes/Data") {
                    disk.mountPoint = "/";
                    break;
                }
        }
    }
    snapshot.takenAt = std::chrono::system_clock::now();
    return snapshot;
}

Result<HostSnapshot, ExecutorError> snapshot(const CommandExecutor &executor)
{
    auto output = executor.run(factsScript(), std::nullopt, timeout);
    if (!output)
        return unexpected(output.error());
    // A cut answer is never parsed into figures, nor quoted: its lines would read as the machine's
    // state. The server's own words are quoted only when they are a message, not a flood.
    const bool remote = !executor.isLocal();
    const std::size_t limit = CommandExecutor::scriptOutputLimit;
    if (output->outputLimitReached || output->timedOut)
        return unexpected(ExecutorError(
            ScriptFailure{"Lettura dello stato interrotta: " +
                          incompleteness(*output, remote, timeout, limit, "il server").value_or("") + "."}));
    if (output->status != 0) {
        const std::string said = trimUnicodeWhitespace(output->errorText());
        if (!said.empty() && said.size() <= ProcessError::messageLimit)
            return unexpected(ExecutorError(ProcessError{executor.displayName(), std::move(output).value(), 0}));
        const std::string reason = incompleteness(*output, remote, timeout, limit, "lo script").value_or("");
        return unexpected(ExecutorError(ScriptFailure{
            "Lettura dello stato non riuscita: " + reason +
            (said.empty() ? std::string(".")
                          : ", e il server ha scritto " + limitText(ProcessError::messageLimit) + " di messaggi.")}));
    }
    if (trimUnicodeWhitespace(output->text()).empty())
        return unexpected(ExecutorError(
            ScriptFailure{output->stderrBytes.empty()
                              ? "Il server non ha inviato nessun dato sullo stato."
                              : "Il server non ha inviato nessun dato sullo stato, solo messaggi di errore."}));
    return parse(output->text());
}

} // namespace pelmar::HostProbe
