// The platform-free half of reliability_support.h; reliability_support_unix.cpp
// and reliability_support_win.cpp hold the system-specific one.
#include "reliability_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <unordered_map>

#include <gtest/gtest.h>

#include "record/ctrl_file.h"

namespace vekrel {

namespace {

// MakeRecord puts this in valueC and IsWhole tests it first, so foreign bytes are mostly turned
// away before a checksum is computed.
constexpr std::int32_t kMarker = 0x5E1FC4EC;

// Moves the caller's state on with each call, so the same starting state always yields the same
// sequence. Unsigned wraparound is part of the mixing.
std::uint64_t SplitMix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Works on a copy with three fields zeroed: keptValue and sequence, which a Set replaces with its
// own values, and tailValue, which holds the checksum itself. Without this, a record would stop
// matching its checksum as soon as it was stored.
std::uint32_t CheckCrc(const CtrlRecord& record) {
    CtrlRecord copy = record;
    copy.keptValue = 0;
    copy.sequence = 0;
    std::memset(copy.tailValue, 0, sizeof copy.tailValue);
    return Crc32(&copy, sizeof copy);
}

} // namespace

// Standard reflected CRC-32, one table lookup per byte. The table is built on the first call and
// kept. A length of 0 gives 0, as the initial and final inversions cancel out.
std::uint32_t Crc32(const void* data, std::size_t length) {
    static const auto table = [] {
        struct T {
            std::uint32_t v[256];
        } t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t.v[i] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < length; ++i) crc = table.v[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// The record is a pure function of writer and counter, which lets IsWhole rebuild it from those
// two numbers alone.
CtrlRecord MakeRecord(std::uint32_t writer, std::uint32_t counter) {
    CtrlRecord record;
    // Writer in the high half, counter in the low: writer 2 with counter 5 starts from
    // 0x200000005, so no two pairs share a starting state.
    std::uint64_t state = (static_cast<std::uint64_t>(writer) << 32) | counter;
    auto* bytes = reinterpret_cast<unsigned char*>(&record);
    for (std::size_t i = 0; i < sizeof record; i += 8) {
        const std::uint64_t v = SplitMix(state);
        // The last chunk is cut to what is left when the record size is not a multiple of 8.
        std::memcpy(bytes + i, &v, sizeof record - i < 8 ? sizeof record - i : 8);
    }
    record.ownerPid = writer;
    record.valueA = static_cast<std::int32_t>(writer);
    record.valueB = static_cast<std::int32_t>(counter);
    record.valueC = kMarker;
    record.keptValue = 0;
    record.sequence = 0;
    // Must come after the fields above are set, since the checksum covers them. The inverse stored
    // beside it means that a zeroed tail cannot pass.
    const std::uint32_t crc = CheckCrc(record);
    const std::uint32_t inverse = ~crc;
    std::memcpy(record.tailValue, &crc, 4);
    std::memcpy(record.tailValue + 4, &inverse, 4);
    return record;
}

// Accepts a record only if it equals, byte for byte, what MakeRecord builds for the writer and
// counter it names. keptValue and sequence are copied over first and so are not judged here;
// WorkerLoop checks keptValue separately. The two outputs are set only on success.
bool IsWhole(const CtrlRecord& record, std::uint32_t* writer, std::uint32_t* counter) {
    std::uint32_t crc = 0, inverse = 0;
    std::memcpy(&crc, record.tailValue, 4);
    std::memcpy(&inverse, record.tailValue + 4, 4);
    if (record.valueC != kMarker || crc != ~inverse || crc != CheckCrc(record)) return false;
    const auto w = static_cast<std::uint32_t>(record.valueA);
    const auto c = static_cast<std::uint32_t>(record.valueB);
    CtrlRecord expected = MakeRecord(w, c);
    expected.keptValue = record.keptValue;
    expected.sequence = record.sequence;
    if (std::memcmp(&expected, &record, sizeof record) != 0) return false;
    *writer = w;
    *counter = c;
    return true;
}

std::uint64_t Totals::failed() const {
    std::uint64_t n = 0;
    for (auto f : failures) n += f;
    return n;
}

// Lists only codes that occurred: three failures of code 2 and one of code 4 give "code 2: 3, code
// 4: 1".
std::string Totals::FailureText() const {
    std::string text;
    for (int code = 0; code < 8; ++code) {
        if (failures[code] == 0) continue;
        if (!text.empty()) text += ", ";
        text += "code " + std::to_string(code) + ": " + std::to_string(failures[code]);
    }
    return text.empty() ? "none" : text;
}

// Reads slots 0 to count - 1. Each counter is loaded on its own, so totals taken while workers run
// are not a single snapshot; they are final once the workers have ended.
Totals Sum(const WorkerStats* stats, std::size_t count) {
    Totals t;
    for (std::size_t i = 0; i < count; ++i) {
        t.gets += stats[i].gets.load();
        t.sets += stats[i].sets.load();
        for (int code = 0; code < 8; ++code) t.failures[code] += stats[i].failures[code].load();
        t.torn += stats[i].torn.load();
        t.stale += stats[i].stale.load();
        t.keptChanged += stats[i].keptChanged.load();
        t.badSize += stats[i].badSize.load();
    }
    return t;
}

void ExpectWholeRecordsOnly(const Totals& t) {
    EXPECT_EQ(t.torn, 0u);
    EXPECT_EQ(t.stale, 0u);
    EXPECT_EQ(t.keptChanged, 0u);
    EXPECT_EQ(t.badSize, 0u);
    // Equal only if no code but the lock one was counted: a lock attempt may run out under
    // contention, any other failure is an error.
    EXPECT_EQ(t.failed(), t.failures[vek::CTRL_ERR_LOCK]) << t.FailureText();
}

std::vector<std::size_t> FileLengths(std::size_t max, std::size_t record) {
    const std::size_t stride = FileLengthStride();
    auto close = [](std::size_t length, std::size_t mark) {
        // Subtracts the smaller from the larger, because an unsigned difference would wrap.
        return (length > mark ? length - mark : mark - length) <= 64;
    };
    std::vector<std::size_t> lengths;
    for (std::size_t length = 0; length <= max; ++length) {
        // With stride 100, record 1000 and max 2000 this keeps 0..64, 100, 200 and so on to 900,
        // then 936..1064, 1100 and so on to 1900, and 1936..2000. Each length is added once, in
        // rising order.
        if (length % stride == 0 || close(length, 0) || close(length, record) || close(length, max))
            lengths.push_back(length);
    }
    return lengths;
}

std::string FileLengthsText(std::size_t max) {
    if (FileLengthStride() == 1) return "every length 0.." + std::to_string(max) + " bytes";
    return std::to_string(FileLengths(max, CTRL_RECORD_SIZE).size()) + " lengths of 0.." +
           std::to_string(max) + " bytes (within 64 of 0, of a record and of the end, every " +
           std::to_string(FileLengthStride()) + "th between)";
}

long EnvKnob(const char* name, long fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // Text with trailing characters ("12x") or a negative number gives the fallback; 0 is accepted
    // as a value.
    return (end != nullptr && *end == '\0' && value >= 0) ? value : fallback;
}

void ReportFigure(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    // A run with lighter knobs (under valgrind, say) keeps the figures of the full one.
    if (std::getenv("VEK_RELIABILITY_NO_FIGURES") != nullptr) return;
    if (const char* file = std::getenv("VEK_RELIABILITY_FIGURES"); file != nullptr && *file) {
        // The first figure of a run replaces those of the previous run.
        static bool first = true;
        std::ofstream(file, first ? std::ios::trunc : std::ios::app) << line << '\n';
        first = false;
    }
}

// Mixes Sets and Gets at random and records what it finds in stats rather than asserting, so the
// results outlive a killed worker. With ops 0 it runs until killed. The file must already hold a
// full record, as its size is checked after every operation.
void WorkerLoop(const char* path, std::uint32_t writer, std::uint64_t ops, std::int32_t kept,
                WorkerStats* stats, std::uint64_t seed, bool keptRises) {
    std::int32_t keptSeen = kept;
    auto checkKept = [&](std::int32_t value) {
        // With keptRises the value may grow but not fall below the highest seen; otherwise it must
        // stay equal to kept.
        if (keptRises ? value < keptSeen : value != kept) stats->keptChanged.fetch_add(1);
        if (value > keptSeen) keptSeen = value;
    };
    std::mt19937_64 rng(seed);
    std::unordered_map<std::uint32_t, std::uint32_t> highestSeen;
    std::uint32_t counter = 0;
    std::uint32_t lastWritten = 0;
    for (std::uint64_t done = 0; ops == 0 || done < ops; ++done) {
        const std::uint64_t r = rng();
        CtrlRecord record;
        if (r & 1) {
            // The counter advances even if the Set then fails, so a number is never reused. If 5
            // is stored and 6 fails, lastWritten stays 5 and the next attempt is 7.
            record = MakeRecord(writer, ++counter);
            // Whatever the caller puts there, keptValue comes from the file and
            // sequence from the counter.
            record.keptValue = static_cast<std::int32_t>(r >> 8);
            record.sequence = static_cast<std::int32_t>(r >> 40);
            stats->busy.store(1);
            const int result = DllVekCtrlSet(path, &record);
            stats->busy.store(0);
            if (result == 0) {
                lastWritten = counter;
                // Stored after the call returns, so a worker killed in between leaves a file one
                // write ahead of this. That is why the kill storm test compares with "at least".
                stats->lastWritten.store(counter);
                stats->sets.fetch_add(1);
                checkKept(record.keptValue);
            } else {
                // The mask keeps the index within the eight counters.
                stats->failures[vek::LastCtrlError() & 7].fetch_add(1);
            }
        } else {
            // Filler that IsWhole rejects, so a Get that reports success without filling the
            // record counts as torn.
            std::memset(&record, 0xEE, sizeof record);
            stats->busy.store(1);
            const int result = DllVekCtrlGet(path, &record);
            stats->busy.store(0);
            if (result == 0) {
                stats->gets.fetch_add(1);
                std::uint32_t w = 0, c = 0;
                if (!IsWhole(record, &w, &c)) {
                    stats->torn.fetch_add(1);
                } else {
                    checkKept(record.keptValue);
                    // A record of mine is my latest write: nobody has written since.
                    if (w == writer && c != lastWritten) stats->stale.fetch_add(1);
                    // Per writer, counters may repeat or rise between reads; a lower one means
                    // that an older write came back.
                    auto [it, fresh] = highestSeen.try_emplace(w, c);
                    if (!fresh) {
                        if (c < it->second)
                            stats->stale.fetch_add(1);
                        else
                            it->second = c;
                    }
                }
            } else {
                stats->failures[vek::LastCtrlError() & 7].fetch_add(1);
            }
        }
        if (FileSize(path) != CTRL_RECORD_SIZE) stats->badSize.fetch_add(1);
    }
}

} // namespace vekrel
