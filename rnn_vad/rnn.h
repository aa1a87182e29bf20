// Network arithmetic of the speech detector: dense and GRU layers over signed 8-bit weights scaled by 1/256,
// with table-based tanh and sigmoid approximations.
#pragma once

#include "rnn_vad/model.h"

namespace rnn_vad {

// tanh from a table of tanh(0.04 k) (6 decimals) with a correction term; |x| >= 8 gives +-1, NaN gives 1.
float tansig_approx(float x);
// 0.5 + 0.5 tanh(x / 2).
float sigmoid_approx(float x);

// output[i] = act((bias[i] + sum_j w[j][i] input[j]) / 256)
void compute_dense(const DenseLayer& layer, float* output, const float* input);
// Updates state (layer.outputs values) from input (layer.inputs values).
void compute_gru(const GruLayer& layer, float* state, const float* input);

}  // namespace rnn_vad
