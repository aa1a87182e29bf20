#include "rnn_vad/rnn.h"

#include <array>
#include <cmath>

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

void compute_dense(const DenseLayer& layer, float* output, const float* input) {
    const int m = layer.inputs;
    const int n = layer.outputs;
    for (int i = 0; i < n; ++i) {
        float sum = layer.bias[i];
        for (int j = 0; j < m; ++j) sum += static_cast<float>(layer.input_weights[j * n + i]) * input[j];
        output[i] = activate(layer.activation, kWeightsScale * sum);
    }
}

void compute_gru(const GruLayer& layer, float* state, const float* input) {
    const int m = layer.inputs;
    const int n = layer.outputs;
    const int stride = 3 * n;
    float z[kMaxNeurons];
    float r[kMaxNeurons];
    float h[kMaxNeurons];
    for (int i = 0; i < n; ++i) {
        float sum = layer.bias[i];
        for (int j = 0; j < m; ++j) sum += static_cast<float>(layer.input_weights[j * stride + i]) * input[j];
        for (int j = 0; j < n; ++j) sum += static_cast<float>(layer.recurrent_weights[j * stride + i]) * state[j];
        z[i] = sigmoid_approx(kWeightsScale * sum);
    }
    for (int i = 0; i < n; ++i) {
        float sum = layer.bias[n + i];
        for (int j = 0; j < m; ++j) sum += static_cast<float>(layer.input_weights[n + j * stride + i]) * input[j];
        for (int j = 0; j < n; ++j) {
            sum += static_cast<float>(layer.recurrent_weights[n + j * stride + i]) * state[j];
        }
        r[i] = sigmoid_approx(kWeightsScale * sum);
    }
    for (int i = 0; i < n; ++i) {
        float sum = layer.bias[2 * n + i];
        for (int j = 0; j < m; ++j) {
            sum += static_cast<float>(layer.input_weights[2 * n + j * stride + i]) * input[j];
        }
        for (int j = 0; j < n; ++j) {
            sum += static_cast<float>(layer.recurrent_weights[2 * n + j * stride + i]) * state[j] * r[j];
        }
        float candidate = activate(layer.activation, kWeightsScale * sum);
        h[i] = z[i] * state[i] + (1 - z[i]) * candidate;
    }
    for (int i = 0; i < n; ++i) state[i] = h[i];
}

}  // namespace rnn_vad
