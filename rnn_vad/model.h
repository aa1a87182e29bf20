// The speech/noise model: six layers of signed 8-bit weights and biases in one table (compiled in from
// rnnoise_model.bin), and views onto the three layers the speech detector evaluates.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rnn_vad {

extern const unsigned char kModelBytes[];
extern const size_t kModelSize;

inline constexpr size_t kExpectedModelSize = 87503;

enum class Activation { Tanh, Sigmoid, Relu };

struct DenseLayer {
    const int8_t* bias;           // outputs
    const int8_t* input_weights;  // inputs x outputs, input-major
    int inputs;
    int outputs;
    Activation activation;
};

struct GruLayer {
    const int8_t* bias;               // 3 x outputs (update, reset, candidate)
    const int8_t* input_weights;      // inputs x 3 outputs
    const int8_t* recurrent_weights;  // outputs x 3 outputs
    int inputs;
    int outputs;
    Activation activation;
};

struct Model {
    DenseLayer input_dense;     // 42 -> 24, tanh
    GruLayer vad_gru;           // 24 -> 24, ReLU
    GruLayer noise_gru;         // 90 -> 48, ReLU (denoising branch: not evaluated by the detector)
    GruLayer denoise_gru;       // 114 -> 96, ReLU (denoising branch: not evaluated by the detector)
    DenseLayer denoise_output;  // 96 -> 22, sigmoid (denoising branch: not evaluated by the detector)
    DenseLayer vad_output;      // 24 -> 1, sigmoid
};

// The built-in model (views into kModelBytes).
const Model& builtin_model();

}  // namespace rnn_vad
