// The common fixture: a temporary directory, and the library's process-wide
// state (the sequence counter, the last failure and its system reason, the
// lock-retry hook, whether this process has attached and, in a build over
// a test variant, the fault plan) as a freshly loaded library has it,
// before each test and again after it, so that no test sees what an earlier
// one left, even one that ended early.  (The handle buffer is filled once per
// process and stays.)
#pragma once

#include <gtest/gtest.h>

#include "channel/attach.h"
#include "channel/exchange.h"
#include "record/ctrl_file.h"
#include "test_support.h"

#ifdef VEK_CTRL_FAULT_PLAN
#include "common/fault_plan.h"
#endif

namespace vektest {

// The library's process-wide state as at load time.
inline void ResetLibraryState() {
    vek::g_lastSequence.store(0);
    vek::SetLastCtrlError(vek::CTRL_ERR_NONE);
    vek::SetLockRetryHook(nullptr);
    vek::g_attached.store(false);
#ifdef VEK_CTRL_FAULT_PLAN
    vek::fault::Reset();
#endif
}

// The counter and the last failure code as a test starts a call from; no
// system reason left from an earlier call.
inline void PresetState(std::int32_t sequence, std::int32_t error = vek::CTRL_ERR_NONE) {
    vek::g_lastSequence.store(sequence);
    vek::SetLastCtrlError(error); // with no system error beside it
}

// How long the library waits for the record lock, from its own constants:
// one pause, and all pauses of a call refused at every attempt.
constexpr double kLockPauseSeconds = vek::kLockPauseMs / 1000.0;
constexpr double kLockGiveUpSeconds = (vek::kLockAttempts - 1) * kLockPauseSeconds;

class CtrlTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetLibraryState();
        path = dir.file();
    }
    void TearDown() override { ResetLibraryState(); }
    static std::int32_t LastError() { return vek::LastCtrlError(); }
    static std::int32_t LastSequence() { return vek::g_lastSequence.load(); }

    TempDir dir;
    std::string path;
};

} // namespace vektest
