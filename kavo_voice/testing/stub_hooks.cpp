// Test entry point (reached through ctypes): lets the test suite compare the committed typing stub with what the
// binding layer records, without adding anything to the module's namespace.
#include <string>

#include "kavo_voice/binding/type_builder.h"

// The typing stub as the binding layer renders it. Valid after the module has been imported.
extern "C" __attribute__((visibility("default"))) const char* kavo_voice_render_stub() {
    static std::string text;
    text = kavo_voice::binding::render_stub();
    return text.c_str();
}
