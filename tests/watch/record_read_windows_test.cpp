// The observer's read where only the Windows layer can be asked: a read
// refused because a transfer holds the lock (Wine never refuses one: the
// test variant's fault point on ReadFile makes the refusal), the moment a
// read under Wine gives a writer, the probe that tells Wine from Windows
// itself, devices and the errno values vekctl describes failures by.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "common/windows_headers.h"
#include "fixture.h"
#include "numbered_record.h"
#include "read_support.h"
#include "vek_ctrl_watch.h"
#include "watch/record_read.h"
#include "watch_support.h"

namespace vektest {
namespace {

using namespace std::chrono_literals;

class RecordReadWindowsTest : public CtrlTest {
protected:
    void SetUp() override {
        CtrlTest::SetUp();
        stored = NumberedRecord(6);
        WriteBytes(path, RecordBytes(stored));
    }
    CtrlRecord stored{};
};

// Refused for a second, as by a stopped or slow holder: no time to wait
// gives up at once, 100 ms after about that long; without a limit the read
// looks at once, after 1, 2, 4 ... ms, then every 50 ms (some 27 looks in
// the second), and returns the record within a look of the end.
TEST_F(RecordReadWindowsTest, ARefusedReadBacksOffAndReturnsSoonAfterTheUnlock) {
    FailEvery(Kind::ReadRecord, ERROR_LOCK_VIOLATION);
    CtrlRecord record = Filled();
    fault::ResetCounts();
    EXPECT_EQ(VekCtrlWatchRead(path.c_str(), &record, 0), -1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_EQ(fault::Calls(Kind::ReadAttempt), 1u);
    const auto limited = std::chrono::steady_clock::now();
    EXPECT_EQ(VekCtrlWatchRead(path.c_str(), &record, 100), -1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_GE(SecondsSince(limited), 0.05);
    EXPECT_EQ(BytesOf(record), BytesOf(Filled()));

    fault::ResetCounts();
    const auto held = std::chrono::steady_clock::now();
    auto reading = std::async(std::launch::async, [&] {
        const int result = VekCtrlWatchRead(path.c_str(), &record, -1);
        return std::make_pair(result, result < 0 ? static_cast<int>(GetLastError()) : 0);
    });
    std::this_thread::sleep_for(1s);
    const unsigned attempts = fault::Calls(Kind::ReadAttempt);
    const auto heldMs = static_cast<unsigned>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - held)
                                                  .count());
    const auto unlocked = std::chrono::steady_clock::now();
    fault::Clear(Kind::ReadRecord);
    ASSERT_EQ(reading.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(reading.get(), std::make_pair(CTRL_RECORD_SIZE, 0));
    EXPECT_LT(SecondsSince(unlocked), 0.5) << "the end of the refusals was seen late";
    EXPECT_EQ(BytesOf(record), BytesOf(stored));
    EXPECT_LE(attempts, 10 + heldMs / 50) << "in " << heldMs << " ms the read did not back off";
    EXPECT_GE(attempts, 3u);
    RecordProperty("attempts_while_refused", static_cast<int>(attempts));
}

// Under Wine every attempt gives a writer a moment between its two reads;
// on Windows itself, and where the probe for Wine fails (at either of its
// calls), none.
TEST_F(RecordReadWindowsTest, OnlyUnderWineDoesAReadGiveAWriterAMoment) {
    for (unsigned probeFails = 0; probeFails <= 2; ++probeFails) {
        SCOPED_TRACE(probeFails == 0
                         ? "the probe answers"
                         : "call " + std::to_string(probeFails) + " of the probe fails");
        fault::Disarm();
        if (probeFails != 0) fault::Arm(Kind::ReadWineProbe, probeFails, fault::Mode::FailOnce);
        CtrlRecord record = Filled();
        EXPECT_EQ(VekCtrlWatchRead(path.c_str(), &record, 0), CTRL_RECORD_SIZE);
        EXPECT_EQ(BytesOf(record), BytesOf(stored));
        EXPECT_EQ(fault::Calls(Kind::ReadWineMoment),
                  RunningUnderWine() && probeFails == 0 ? 1u : 0u);
    }
}

// A device is no control file; a directory whose attributes cannot be read
// is refused as the open refused it.  Nothing is left open.
TEST_F(RecordReadWindowsTest, DevicesAndUnknownRefusalsKeepTheirReason) {
    const std::string directory = dir.file("a directory");
    fs::create_directory(directory);
    struct Case {
        const char* what;
        std::string path;
        bool attributesFail;
        DWORD error;
    } const cases[] = {
        {"the NUL device", "NUL", false, ERROR_INVALID_PARAMETER},
        {"a directory, its attributes unknown", directory, true, ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fault::Disarm();
        if (c.attributesFail) fault::Arm(Kind::ReadFileInfo, 1, fault::Mode::FailOnce);
        const int handles = OpenHandleMark();
        CtrlRecord record = Filled();
        EXPECT_EQ(VekCtrlWatchRead(c.path.c_str(), &record, 0), -1);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(OpenHandleMark(), handles) << "a handle was left open";
    }
}

// The errno value a failure's last error stands for, where vekctl says why
// a read failed.
TEST_F(RecordReadWindowsTest, ALastErrorHasTheErrnoValueOfItsMeaning) {
    namespace reading = vek::watch::reading;
    const struct {
        DWORD error;
        int errnoValue;
    } cases[] = {
        {ERROR_FILE_NOT_FOUND, ENOENT}, {ERROR_PATH_NOT_FOUND, ENOENT},
        {ERROR_ACCESS_DENIED, EACCES},  {ERROR_INVALID_PARAMETER, EINVAL},
        {ERROR_TIMEOUT, ETIMEDOUT},     {ERROR_IO_DEVICE, EIO},
        {ERROR_LOCK_VIOLATION, EIO},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reading::ErrnoOf(static_cast<int>(c.error)), c.errnoValue) << c.error;
    }
}

} // namespace
} // namespace vektest
