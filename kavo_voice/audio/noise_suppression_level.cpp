// KavoNoiseSuppressionLevel: members None, Low, Moderate, High and VeryHigh, valued 0 to 4.
#include "kavo_voice/audio/noise_suppression_level.h"

#include "kavo_voice/binding/enumeration.h"

namespace kavo_voice::binding {
// Names and numbers 0 to 4 for enum_type; insert_apm casts the stored number directly to the
// engine's NoiseSuppressionLevel, so High reaches the engine as 3.
template <>
struct EnumInfo<PyNoiseSuppressionLevel> {
    static constexpr const char* name = "KavoNoiseSuppressionLevel";
    static constexpr EnumMember members[] = {{"None", 0}, {"Low", 1}, {"Moderate", 2}, {"High", 3}, {"VeryHigh", 4}};
};
}  // namespace kavo_voice::binding

namespace kavo_voice {

// As with the gain controller enum, None appears in the stub only as a comment because it is a
// Python keyword, while the other four members get ClassVar lines.
PyTypeObject* noise_suppression_level_type() {
    return binding::enum_type<PyNoiseSuppressionLevel>(
        "Noise suppression level for APM.",
        {{"# Also a member named None, reached with getattr(KavoNoiseSuppressionLevel, \"None\")."},
         {"Low: typing.ClassVar[KavoNoiseSuppressionLevel]"},
         {"Moderate: typing.ClassVar[KavoNoiseSuppressionLevel]"},
         {"High: typing.ClassVar[KavoNoiseSuppressionLevel]"},
         {"VeryHigh: typing.ClassVar[KavoNoiseSuppressionLevel]"}});
}

}  // namespace kavo_voice
