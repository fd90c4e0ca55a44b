// The fixture of the faults-from-outside tests (faults_test.cpp on every
// system, faults_posix_test.cpp for the faults only POSIX systems can arrange).
#pragma once

#include <cstdint>

#include "fixture.h"
#include "reliability_support.h"

namespace vektest {

using vekrel::CallResult;

constexpr std::int32_t kFileSequence = 500;
constexpr std::int32_t kCounter = 60;
constexpr std::int32_t kFileKept = 1234;

class FaultsTest : public CtrlTest {
protected:
    void SetUp() override {
        CtrlTest::SetUp();
        fileRecord = PatternRecord(31);
        fileRecord.sequence = kFileSequence;
        fileRecord.keptValue = kFileKept;
        fileRecord.ownerPid = kGonePid;
        caller = PatternRecord(32);
    }
    CtrlRecord SetOutcome() const {
        CtrlRecord r = caller;
        r.sequence = kCounter + 1;
        r.keptValue = kFileKept;
        return r;
    }
    CtrlRecord fileRecord;
    CtrlRecord caller;
};

} // namespace vektest
