// KavoJitterStats: a read-only snapshot of a decoder's jitter-buffer counters.
#include "kavo_voice/audio/jitter_stats.h"

#include <string>

#include "kavo_voice/binding/convert.h"
#include "kavo_voice/binding/property.h"
#include "kavo_voice/binding/type_builder.h"

namespace kavo_voice {

using namespace binding;

namespace {


// One getter per counter: M picks the JitterStats field and U is its type, and every value, 32 or
// 64 bits wide, is returned through to_py_u64.
template <class U, U uxo::audio::JitterStats::*M>
PyObject* get_stat(PyObject* self, void*) {
    return read_with<PyJitterStats>(self, [](PyJitterStats& s) { return to_py_u64(s.stats.*M); });
}

// Lists all nine counters in declaration order, for example KavoJitterStats(packets_buffered=3,
// packets_total=120, ..., packets_lost=2).
PyObject* jitter_stats_repr(PyObject* self) {
    return read_with<PyJitterStats>(self, [](PyJitterStats& p) {
        const uxo::audio::JitterStats& s = p.stats;
        std::string text = "KavoJitterStats(packets_buffered=" + std::to_string(s.packets_buffered) +
                           ", packets_total=" + std::to_string(s.packets_total) +
                           ", packets_processed=" + std::to_string(s.packets_processed) +
                           ", packets_too_early=" + std::to_string(s.packets_too_early) +
                           ", packets_too_late=" + std::to_string(s.packets_too_late) +
                           ", packets_dropped=" + std::to_string(s.packets_dropped) +
                           ", packets_invalid=" + std::to_string(s.packets_invalid) +
                           ", packets_repeated=" + std::to_string(s.packets_repeated) +
                           ", packets_lost=" + std::to_string(s.packets_lost) + ")";
        return to_py_str(text);
    });
}

}  // namespace

// Every property has a null setter and no constructor is supplied; make_jitter_stats is the shown
// way to create instances.
PyTypeObject* jitter_stats_type() {
    if (ClassSlot<PyJitterStats>::type != nullptr) return ClassSlot<PyJitterStats>::type;
    using S = uxo::audio::JitterStats;
    ClassSpec spec{"KavoJitterStats", "Jitter buffer statistics.", nullptr};
    spec.properties = {
        {"packets_buffered", &get_stat<std::uint64_t, &S::packets_buffered>, nullptr, "builtins.int",
         "Packets currently buffered"},
        {"packets_total", &get_stat<std::uint32_t, &S::packets_total>, nullptr, "builtins.int", "Total packets seen"},
        {"packets_processed", &get_stat<std::uint32_t, &S::packets_processed>, nullptr, "builtins.int",
         "Packets successfully processed"},
        {"packets_too_early", &get_stat<std::uint32_t, &S::packets_too_early>, nullptr, "builtins.int",
         "Packets dropped (arrived too early)"},
        {"packets_too_late", &get_stat<std::uint32_t, &S::packets_too_late>, nullptr, "builtins.int",
         "Packets dropped (arrived too late)"},
        {"packets_dropped", &get_stat<std::uint32_t, &S::packets_dropped>, nullptr, "builtins.int",
         "Packets dropped due to buffer reset"},
        {"packets_invalid", &get_stat<std::uint32_t, &S::packets_invalid>, nullptr, "builtins.int", "Invalid packets"},
        {"packets_repeated", &get_stat<std::uint32_t, &S::packets_repeated>, nullptr, "builtins.int",
         "Duplicate packets"},
        {"packets_lost", &get_stat<std::uint32_t, &S::packets_lost>, nullptr, "builtins.int",
         "Lost packets (gaps in sequence)"},
    };
    // Installs the custom repr in the type's tp_repr slot, next to the properties built from the
    // spec.
    spec.extra_slots = {{Py_tp_repr, reinterpret_cast<void*>(&jitter_stats_repr)}};
    spec.stub_extra = {};
    return build_class_for<PyJitterStats>(std::move(spec));
}

// Builds the class first if needed and returns null if that fails. The stats are copied by value
// into the object, so later changes to the source do not reach it.
PyObject* make_jitter_stats(const uxo::audio::JitterStats& stats) {
    if (jitter_stats_type() == nullptr) return nullptr;
    return wrap<PyJitterStats>(PyJitterStats{stats});
}

}  // namespace kavo_voice
