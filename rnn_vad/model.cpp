/*
 * Splits the compiled-in signed 8-bit table into six layer views. A cursor hands out consecutive
 * slices in a fixed layer order, and the views are built once on first use.
 */
#include "rnn_vad/model.h"

#include <stdexcept>

namespace rnn_vad {

namespace {

// Hands out consecutive slices with no bounds check; load() compares the final offset with the
// table size afterwards.
class Cursor {
public:
    explicit Cursor(const int8_t* data) : data_(data) {}
    const int8_t* take(size_t n) {
        const int8_t* at = data_ + offset_;
        offset_ += n;
        return at;
    }
    size_t offset() const { return offset_; }

private:
    const int8_t* data_;
    size_t offset_ = 0;
};

// Bias comes first, then inputs×outputs weights. Example: 42→24 takes 24 + 1008 = 1032 bytes.
DenseLayer dense(Cursor& c, int inputs, int outputs, Activation activation) {
    DenseLayer layer{};
    layer.bias = c.take(static_cast<size_t>(outputs));
    layer.input_weights = c.take(static_cast<size_t>(inputs) * static_cast<size_t>(outputs));
    layer.inputs = inputs;
    layer.outputs = outputs;
    layer.activation = activation;
    return layer;
}

// Each GRU block is bias 3n, input weights inputs×3n, then recurrent weights n×3n. Example:
// vad_gru 24→24 takes 72 + 1728 + 1728 = 3528 bytes.
GruLayer gru(Cursor& c, int inputs, int outputs, Activation activation) {
    GruLayer layer{};
    const size_t n3 = 3 * static_cast<size_t>(outputs);
    layer.bias = c.take(n3);
    layer.input_weights = c.take(static_cast<size_t>(inputs) * n3);
    layer.recurrent_weights = c.take(static_cast<size_t>(outputs) * n3);
    layer.inputs = inputs;
    layer.outputs = outputs;
    layer.activation = activation;
    return layer;
}

// The call order fixes the layout. The six slices sum to 1032 + 3528 + 20016 + 60768 + 2134 + 25 =
// 87503 bytes, which equals kExpectedModelSize.
Model load() {
    if (kModelSize != kExpectedModelSize) throw std::logic_error("speech detector model has the wrong size");
    Cursor c(reinterpret_cast<const int8_t*>(kModelBytes));
    Model m{};
    m.input_dense = dense(c, 42, 24, Activation::Tanh);
    m.vad_gru = gru(c, 24, 24, Activation::Relu);
    m.noise_gru = gru(c, 90, 48, Activation::Relu);
    m.denoise_gru = gru(c, 114, 96, Activation::Relu);
    m.denoise_output = dense(c, 96, 22, Activation::Sigmoid);
    m.vad_output = dense(c, 24, 1, Activation::Sigmoid);
    // Any layer-shape change that the table does not match fails here with a logic_error.
    if (c.offset() != kModelSize) throw std::logic_error("speech detector model layout mismatch");
    return m;
}

}  // namespace

// The views point into kModelBytes, so the returned Model holds no weight storage of its own.
const Model& builtin_model() {
    static const Model model = load();
    return model;
}

}  // namespace rnn_vad
