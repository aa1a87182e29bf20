// KavoGainControllerVersion: members None, V1 and V2, valued 0 to 2.
#include "kavo_voice/audio/gain_controller_version.h"

#include "kavo_voice/binding/enumeration.h"

namespace kavo_voice::binding {
// Gives enum_type the Python class name and each member's name and number; insert_apm casts the
// stored number straight to the engine's version enum.
template <>
struct EnumInfo<PyGainControllerVersion> {
    static constexpr const char* name = "KavoGainControllerVersion";
    static constexpr EnumMember members[] = {{"None", 0}, {"V1", 1}, {"V2", 2}};
};
}  // namespace kavo_voice::binding

namespace kavo_voice {

// The stub shows None only as a comment line, because None is a Python keyword and cannot be
// written as a class attribute there.
PyTypeObject* gain_controller_version_type() {
    return binding::enum_type<PyGainControllerVersion>(
        "Gain controller version for APM.",
        {{"# Also a member named None, reached with getattr(KavoGainControllerVersion, \"None\")."},
         {"V1: typing.ClassVar[KavoGainControllerVersion]"},
         {"V2: typing.ClassVar[KavoGainControllerVersion]"}});
}

}  // namespace kavo_voice
