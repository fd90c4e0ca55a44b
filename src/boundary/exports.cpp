// The five exports.  Each working export hands its arguments unchanged to one
// internal operation and returns its result unchanged.
#include "channel/attach.h"
#include "channel/exchange.h"
#include "platform/platform.h"
#include "vek_ctrl.h"

extern "C" {

VEK_CTRL_API int VEK_CTRL_CALL DllVekCtrlGet(const char* handle, CtrlRecord* record) {
    return vek::GetCtrlRecord(handle, record);
}

VEK_CTRL_API const char* VEK_CTRL_CALL DllVekCtrlInitClient(void) { return vek::InitClient(); }

VEK_CTRL_API int VEK_CTRL_CALL DllVekCtrlInitServer(const char* handle) {
    return vek::InitServer(handle);
}

VEK_CTRL_API int VEK_CTRL_CALL DllVekCtrlSet(const char* handle, CtrlRecord* record) {
    return vek::SetCtrlRecord(handle, record);
}

VEK_CTRL_API int VEK_CTRL_CALL fnVek_ctrlDLL(void) {
    // The caption and text are the sample's fixed contract, exactly as hosts
    // built against this module have always seen them: not placeholders to
    // tidy up or translate.
    vek::platform::ShowMessage("HGFHGK", "jhgkjl");
    return 42;
}

} // extern "C"
