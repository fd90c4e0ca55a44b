// Common fixture: a temporary directory and the process-wide state reset to
// what a freshly loaded library has.
#pragma once

#include <gtest/gtest.h>

#include "channel/exchange.h"
#include "record/ctrl_file.h"
#include "test_support.h"

namespace vektest {

class CtrlTest : public ::testing::Test {
protected:
    void SetUp() override {
        vek::g_lastSequence.store(0);
        vek::g_lastError.store(0);
        path = dir.file();
    }
    static std::int32_t LastError() { return vek::g_lastError.load(); }
    static std::int32_t LastSequence() { return vek::g_lastSequence.load(); }

    TempDir dir;
    std::string path;
};

} // namespace vektest
