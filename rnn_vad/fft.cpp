/*
 * Turns one 960-sample window into its scaled half spectrum. It uses one FFTW plan that is made
 * lazily under a shared planner mutex and then run on the caller's data. Each call copies the
 * input into a stack buffer, executes the plan into the caller's Spectrum and scales every bin by
 * 1/960.
 */
#include "rnn_vad/fft.h"

#include <fftw3.h>

#include <cstring>
#include <mutex>
#include <stdexcept>

namespace rnn_vad {

namespace {

// Function-local static, so the mutex exists before any plan is made. Any other code here that
// calls the FFTW planner must take this same mutex.
std::mutex& planner_mutex() {
    static std::mutex mutex;
    return mutex;
}

// The one plan of the process, made on first use. Planned for unaligned arrays so it can run on any buffers.
fftwf_plan plan() {
    // Static initialisation runs once, even with concurrent first callers. The scratch arrays only
    // shape the plan and are freed straight away; FFTW_UNALIGNED lets the new-array execute call
    // run it on any buffers. A planning failure throws, so a null plan is never returned.
    static const fftwf_plan p = [] {
        std::lock_guard<std::mutex> lock(planner_mutex());
        float* in = fftwf_alloc_real(kWindowSize);
        fftwf_complex* out = fftwf_alloc_complex(kFreqSize);
        fftwf_plan made = fftwf_plan_dft_r2c_1d(static_cast<int>(kWindowSize), in, out,
                                                FFTW_ESTIMATE | FFTW_UNALIGNED | FFTW_PRESERVE_INPUT);
        fftwf_free(in);
        fftwf_free(out);
        if (!made) throw std::runtime_error("cannot plan the 960-point transform");
        return made;
    }();
    return p;
}

}  // namespace

void forward_transform(const float* in, Spectrum& out) {
    static_assert(sizeof(std::complex<float>) == sizeof(fftwf_complex));
    // The copy gives FFTW a writable array while `in` stays const.
    float buffer[kWindowSize];
    std::memcpy(buffer, in, sizeof buffer);
    fftwf_execute_dft_r2c(plan(), buffer, reinterpret_cast<fftwf_complex*>(out.data()));
    // Example: a constant input of 1.0 gives bin 0 = 960 before scaling and 1.0 after it.
    constexpr float scale = 1.0f / static_cast<float>(kWindowSize);
    for (auto& bin : out) bin *= scale;
}

}  // namespace rnn_vad
