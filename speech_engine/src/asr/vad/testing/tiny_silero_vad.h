// A Silero voice-activity model file on random weights (the default
// network), and its probabilities evaluated directly for one stream.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "asr/encoder/testing/reference.h"
#include "asr/vad/silero_vad.h"

namespace vocet_speech::asr::testing {

inline double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// The default network (window 512, four encoder layers, 128 hidden) on
// random weights; final_scale 0 makes every probability sigmoid(final_bias).
struct TinyVad {
  // The defaults are also what a loaded file falls back on, since add_to writes none of these
  // values as keys; a changed field here would make file and reference disagree.
  SileroVadConfig c;
  Floats basis;
  std::vector<Floats> conv_w, conv_b;
  Floats ih_w, ih_b, hh_w, hh_b, out_w, out_b;

  // Each tensor has a fixed seed of its own, so every TinyVad built with the same arguments holds
  // the same weights, and a test can compare a loaded model with a separate instance.
  explicit TinyVad(float final_scale = 0.5f, float final_bias = 0.1f) {
    const int64_t h = c.lstm_hidden_size;
    basis = random_values(static_cast<std::size_t>(c.stft_filter_length * c.stft_n_basis), 1, 0.1f);
    for (int32_t i = 0; i < c.n_encoder_layers; ++i) {
      const auto k = static_cast<std::size_t>(i);
      conv_w.push_back(random_values(static_cast<std::size_t>(3 * c.encoder_in_channels[k] * c.encoder_out_channels[k]),
                                     10 + k, 0.15f));
      conv_b.push_back(random_values(static_cast<std::size_t>(c.encoder_out_channels[k]), 20 + k, 0.1f));
    }
    // Four blocks of h rows, one per LSTM gate, stacked in one matrix; the hidden-state weights
    // below have the same layout.
    ih_w = random_values(static_cast<std::size_t>(4 * h * h), 30, 0.15f);
    ih_b = random_values(static_cast<std::size_t>(4 * h), 31, 0.2f);
    hh_w = random_values(static_cast<std::size_t>(4 * h * h), 32, 0.15f);
    hh_b = random_values(static_cast<std::size_t>(4 * h), 33, 0.2f);
    out_w = random_values(static_cast<std::size_t>(h), 34, final_scale);
    out_b = {final_bias};
  }

  // Another arch yields a file with the same tensors that differs in its architecture string
  // alone.
  void add_to(GgufWriter& f, const std::string& arch = "vad") const {
    const int64_t h = c.lstm_hidden_size;
    f.set_string("general.architecture", arch);
    f.add_tensor("stft.basis", GGML_TYPE_F32, {c.stft_filter_length, 1, c.stft_n_basis}, basis);
    for (std::size_t i = 0; i < conv_w.size(); ++i) {
      const std::string p = "encoder." + std::to_string(i) + ".conv.";
      // Dimensions run from the innermost outwards, so the weight for output o, input ch and tap k
      // sits at (o * in + ch) * 3 + k, the index used by probabilities.
      f.add_tensor(p + "weight", GGML_TYPE_F16, {3, c.encoder_in_channels[i], c.encoder_out_channels[i]}, conv_w[i]);
      f.add_tensor(p + "bias", GGML_TYPE_F32, {c.encoder_out_channels[i]}, conv_b[i]);
    }
    f.add_tensor("lstm.ih.weight", GGML_TYPE_F32, {h, 4 * h}, ih_w);
    f.add_tensor("lstm.ih.bias", GGML_TYPE_F32, {4 * h}, ih_b);
    f.add_tensor("lstm.hh.weight", GGML_TYPE_F32, {h, 4 * h}, hh_w);
    f.add_tensor("lstm.hh.bias", GGML_TYPE_F32, {4 * h}, hh_b);
    f.add_tensor("final_conv.weight", GGML_TYPE_F32, {h, 1}, out_w);
    f.add_tensor("final_conv.bias", GGML_TYPE_F32, {1}, out_b);
  }

  // One stream's windows from zero state, with the half-precision kernels
  // and patches of the graph.
  Floats probabilities(const Floats& samples) const {
    const int64_t w = c.window_size, ctx = c.context_size, h = c.lstm_hidden_size;
    const Floats kernel = round_trip(GGML_TYPE_F16, basis);
    // Declared outside the window loop, so the hidden and cell state carry over from one window to
    // the next.
    Floats hs(static_cast<std::size_t>(h), 0.0f), cs(hs);
    Floats out;
    // Samples after the last full window are ignored: 1000 samples give one probability with a
    // window of 512.
    for (std::size_t first = 0; first + static_cast<std::size_t>(w) <= samples.size(); first += static_cast<std::size_t>(w)) {
      Floats padded;
      for (int64_t i = -ctx; i < w + ctx; ++i) {
        // Reflects at both ends without repeating the edge sample: with w = 512, i = -1 reads
        // sample 1 and i = 512 reads 2 * 511 - 512 = 510.
        const int64_t j = i < 0 ? -i : (i >= w ? 2 * (w - 1) - i : i);
        padded.push_back(samples[first + static_cast<std::size_t>(j)]);
      }
      padded = round_trip(GGML_TYPE_F16, padded);
      // The first half of the basis rows gives the real parts and the second half the imaginary
      // parts, so row ch pairs with row ch + half and the result has half as many channels as the
      // basis.
      const int64_t len = c.stft_filter_length, hop = len / 2, half = c.stft_n_basis / 2;
      int64_t t = (static_cast<int64_t>(padded.size()) - len) / hop + 1;
      std::vector<Floats> x(static_cast<std::size_t>(half), Floats(static_cast<std::size_t>(t)));
      for (int64_t step = 0; step < t; ++step) {
        for (int64_t ch = 0; ch < half; ++ch) {
          double re = 0.0, im = 0.0;
          for (int64_t k = 0; k < len; ++k) {
            const double v = padded[static_cast<std::size_t>(step * hop + k)];
            re += kernel[static_cast<std::size_t>(ch * len + k)] * v;
            im += kernel[static_cast<std::size_t>((ch + half) * len + k)] * v;
          }
          x[static_cast<std::size_t>(ch)][static_cast<std::size_t>(step)] = static_cast<float>(std::sqrt(re * re + im * im));
        }
      }
      for (std::size_t layer = 0; layer < conv_w.size(); ++layer) {
        const int64_t in = c.encoder_in_channels[layer], oc = c.encoder_out_channels[layer], s = c.encoder_strides[layer];
        const Floats kw = round_trip(GGML_TYPE_F16, conv_w[layer]);
        // Rounded again before each layer, because the activations are computed in higher
        // precision than the graph's patches hold.
        for (Floats& row : x) row = round_trip(GGML_TYPE_F16, row);
        // Kernel width 3 with one step of padding on each side: t = 4 gives 4 steps at stride 1
        // and (4 + 2 - 3) / 2 + 1 = 2 at stride 2.
        const int64_t t_out = (t + 2 - 3) / s + 1;
        std::vector<Floats> y(static_cast<std::size_t>(oc), Floats(static_cast<std::size_t>(t_out)));
        for (int64_t o = 0; o < oc; ++o) {
          for (int64_t step = 0; step < t_out; ++step) {
            double sum = conv_b[layer][static_cast<std::size_t>(o)];
            for (int64_t ch = 0; ch < in; ++ch) {
              for (int64_t k = 0; k < 3; ++k) {
                const int64_t src = step * s + k - 1;
                // Padding steps count as zero, so they are skipped.
                if (src < 0 || src >= t) continue;
                sum += kw[static_cast<std::size_t>((o * in + ch) * 3 + k)] *
                       static_cast<double>(x[static_cast<std::size_t>(ch)][static_cast<std::size_t>(src)]);
              }
            }
            y[static_cast<std::size_t>(o)][static_cast<std::size_t>(step)] = static_cast<float>(std::max(sum, 0.0));
          }
        }
        x = std::move(y);
        t = t_out;
      }
      Floats feature;
      // Only the first time step of each channel enters the LSTM, which is why the last layer must
      // have exactly h output channels.
      for (const Floats& row : x) feature.push_back(row[0]);
      const Floats a = linear_ref(ih_w, &ih_b, feature, h, 4 * h);
      // Computed for all units before the loop below overwrites hs, so each gate sees the hidden
      // state of the previous window.
      const Floats b = linear_ref(hh_w, &hh_b, hs, h, 4 * h);
      for (int64_t j = 0; j < h; ++j) {
        // Block order is input gate, forget gate, candidate, output gate. With h = 128, unit 3 of
        // the candidate is read at 2 * 128 + 3 = 259.
        auto gate = [&](int64_t block) { return static_cast<double>(a[static_cast<std::size_t>(block * h + j)]) + b[static_cast<std::size_t>(block * h + j)]; };
        const double i = sigmoid(gate(0)), f = sigmoid(gate(1)), g = std::tanh(gate(2)), o = sigmoid(gate(3));
        const double cell = f * cs[static_cast<std::size_t>(j)] + i * g;
        cs[static_cast<std::size_t>(j)] = static_cast<float>(cell);
        hs[static_cast<std::size_t>(j)] = static_cast<float>(o * std::tanh(cell));
      }
      double z = out_b[0];
      // Negative hidden values are cut to zero for the output only; hs itself keeps them for the
      // next window.
      for (int64_t j = 0; j < h; ++j) z += out_w[static_cast<std::size_t>(j)] * std::max(0.0f, hs[static_cast<std::size_t>(j)]);
      out.push_back(static_cast<float>(sigmoid(z)));
    }
    return out;
  }
};

}  // namespace vocet_speech::asr::testing
