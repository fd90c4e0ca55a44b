// The five exports.  Each working export hands its arguments unchanged to one
// internal operation and returns its result unchanged.
//
// The reason for a failure: the step that fails leaves it in the calling
// thread's errno (POSIX) or Win32 last error (Windows), and nothing after it
// in the same call changes it.  A success leaves the caller's value as it
// was, so that nothing the library tried on the way (a probe of the owner, an
// access check) shows there.
#include "channel/attach.h"
#include "channel/exchange.h"
#include "platform/platform.h"
#include "vek_ctrl.h"

#include <cstdint>

namespace {

// One export's call: the caller's errno / last error, put back on success.
class HostCall {
public:
    HostCall() : saved_(vek::platform::ThreadError()) {
        // What the system leaves there on success must not pass later for
        // the reason of a failure that no system call reported.
        vek::platform::SetThreadError(0);
    }
    HostCall(const HostCall&) = delete;
    HostCall& operator=(const HostCall&) = delete;

    int Finish(int result) const {
        if (result == 0) vek::platform::SetThreadError(saved_);
        return result;
    }
    const char* Finish(const char* handle) const {
        if (handle != nullptr) vek::platform::SetThreadError(saved_);
        return handle;
    }

private:
    std::uint32_t saved_;
};

} // namespace

extern "C" {

VEK_CTRL_API int VEK_CTRL_CALL DllVekCtrlGet(const char* handle, CtrlRecord* record) {
    const HostCall call;
    return call.Finish(vek::GetCtrlRecord(handle, record));
}

VEK_CTRL_API const char* VEK_CTRL_CALL DllVekCtrlInitClient(void) {
    const HostCall call;
    return call.Finish(vek::InitClient());
}

VEK_CTRL_API int VEK_CTRL_CALL DllVekCtrlInitServer(const char* handle) {
    const HostCall call;
    return call.Finish(vek::InitServer(handle));
}

VEK_CTRL_API int VEK_CTRL_CALL DllVekCtrlSet(const char* handle, CtrlRecord* record) {
    const HostCall call;
    return call.Finish(vek::SetCtrlRecord(handle, record));
}

VEK_CTRL_API int VEK_CTRL_CALL fnVek_ctrlDLL(void) {
    // The caption and text are the sample's fixed contract, exactly as hosts
    // built against this module have always seen them: not placeholders to
    // tidy up or translate.
    vek::platform::ShowMessage("HGFHGK", "jhgkjl");
    return 42;
}

} // extern "C"
