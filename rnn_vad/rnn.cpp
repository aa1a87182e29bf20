#include "rnn_vad/rnn.h"

#include <array>
#include <cmath>
#include <cstdint>

namespace rnn_vad {

namespace {

constexpr float kWeightsScale = 1.0f / 256.0f;
constexpr int kMaxNeurons = 128;

const std::array<float, 201>& tansig_table() {
    static const std::array<float, 201> table = [] {
        std::array<float, 201> t{};
        for (int k = 0; k <= 200; ++k) {
            double v = std::tanh(0.04 * k);
            t[static_cast<size_t>(k)] = static_cast<float>(std::round(v * 1e6) / 1e6);
        }
        return t;
    }();
    return table;
}

float activate(Activation activation, float x) {
    switch (activation) {
        case Activation::Tanh: return tansig_approx(x);
        case Activation::Sigmoid: return sigmoid_approx(x);
        case Activation::Relu: return x < 0 ? 0.0f : x;
    }
    return x;
}

}  // namespace

float tansig_approx(float x) {
    // The comparisons are written so that NaN falls into the first branch.
    if (!(x < 8)) return 1;
    if (!(x > -8)) return -1;
    float sign = 1;
    if (x < 0) {
        x = -x;
        sign = -1;
    }
    int i = static_cast<int>(std::floor(0.5f + 25 * x));
    x -= 0.04f * static_cast<float>(i);
    float y = tansig_table()[static_cast<size_t>(i)];
    float dy = 1 - y * y;
    y = y + x * dy * (1 - y * x);
    return sign * y;
}

float sigmoid_approx(float x) { return static_cast<float>(0.5 + 0.5 * tansig_approx(0.5f * x)); }

// The layers accumulate all outputs side by side, walking the input-major weights in storage order: each
// output's sum still adds its terms in the order bias, inputs by index, recurrent inputs by index, so the
// results are those of summing one output at a time, while the inner loops run over contiguous weights.

void compute_dense(const DenseLayer& layer, float* output, const float* input) {
    const int m = layer.inputs;
    const int n = layer.outputs;
    float sum[kMaxNeurons * 3];
    for (int i = 0; i < n; ++i) sum[i] = layer.bias[i];
    for (int j = 0; j < m; ++j) {
        const int8_t* w = layer.input_weights + j * n;
        const float in = input[j];
        for (int i = 0; i < n; ++i) sum[i] += static_cast<float>(w[i]) * in;
    }
    for (int i = 0; i < n; ++i) output[i] = activate(layer.activation, kWeightsScale * sum[i]);
}

void compute_gru(const GruLayer& layer, float* state, const float* input) {
    const int m = layer.inputs;
    const int n = layer.outputs;
    const int stride = 3 * n;
    float sum[kMaxNeurons * 3];  // update gates, reset gates, candidates
    float z[kMaxNeurons];
    float r[kMaxNeurons];
    float rs[kMaxNeurons];
    for (int i = 0; i < stride; ++i) sum[i] = layer.bias[i];
    for (int j = 0; j < m; ++j) {
        const int8_t* w = layer.input_weights + j * stride;
        const float in = input[j];
        for (int i = 0; i < stride; ++i) sum[i] += static_cast<float>(w[i]) * in;
    }
    // Recurrent part of both gates.
    for (int j = 0; j < n; ++j) {
        const int8_t* w = layer.recurrent_weights + j * stride;
        const float s = state[j];
        for (int i = 0; i < 2 * n; ++i) sum[i] += static_cast<float>(w[i]) * s;
    }
    for (int i = 0; i < n; ++i) {
        z[i] = sigmoid_approx(kWeightsScale * sum[i]);
        r[i] = sigmoid_approx(kWeightsScale * sum[n + i]);
    }
    // Recurrent part of the candidate, on the reset state.
    for (int j = 0; j < n; ++j) {
        const int8_t* w = layer.recurrent_weights + j * stride + 2 * n;
        const float s = state[j];
        const float rj = r[j];
        float* c = sum + 2 * n;
        for (int i = 0; i < n; ++i) c[i] += static_cast<float>(w[i]) * s * rj;
    }
    for (int i = 0; i < n; ++i) {
        float candidate = activate(layer.activation, kWeightsScale * sum[2 * n + i]);
        rs[i] = z[i] * state[i] + (1 - z[i]) * candidate;
    }
    for (int i = 0; i < n; ++i) state[i] = rs[i];
}

}  // namespace rnn_vad
