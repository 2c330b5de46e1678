// A tiny transducer speech-model file on random weights and its direct
// evaluation: the reference encoder and joint projection, the LSTM
// predictor, the joint, and both greedy loops written out plainly.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "asr/encoder/testing/encoder_reference.h"
#include "asr/model/model_config.h"
#include "asr/model/testing/tiny_ctc_model.h"
#include "testing/gguf_writer.h"

namespace vocet_speech::asr::testing {

struct TinyRnntModel {
  FastConformerConfig encoder = tiny_encoder_config();
  EncoderWeights weights{encoder, GGML_TYPE_F32};
  int32_t vocab = 7;  // blank last
  int32_t embed = 4, hidden = 5, layers = 2, joint = 6;
  int32_t max_symbols = 3;
  std::vector<int32_t> durations;  // TDT when not empty
  std::vector<std::string> pieces = {"\xE2\x96\x81" "a", "b", "\xE2\x96\x81" "c", "d", ".", "\xE2\x96\x81" "e"};

  Floats embedding = random_values(static_cast<std::size_t>(embed * vocab), 41, 1.0f);
  std::vector<Floats> ih_w, ih_b, hh_w, hh_b;
  Floats enc_w = random_values(static_cast<std::size_t>(encoder.d_model * joint), 51, 0.6f);
  Floats enc_b = random_values(static_cast<std::size_t>(joint), 52, 0.2f);
  Floats pred_w = random_values(static_cast<std::size_t>(hidden * joint), 53, 0.8f);
  Floats pred_b = random_values(static_cast<std::size_t>(joint), 54, 0.2f);
  Floats out_w, out_b;

  explicit TinyRnntModel(std::vector<int32_t> tdt_durations = {}) : durations(std::move(tdt_durations)) {
    for (int32_t k = 0; k < layers; ++k) {
      const int32_t in = k == 0 ? embed : hidden;
      const auto seed = static_cast<uint32_t>(60 + 4 * k);
      ih_w.push_back(random_values(static_cast<std::size_t>(in * 4 * hidden), seed, 0.7f));
      ih_b.push_back(random_values(static_cast<std::size_t>(4 * hidden), seed + 1, 0.3f));
      hh_w.push_back(random_values(static_cast<std::size_t>(hidden * 4 * hidden), seed + 2, 0.7f));
      hh_b.push_back(random_values(static_cast<std::size_t>(4 * hidden), seed + 3, 0.3f));
    }
    out_w = random_values(static_cast<std::size_t>(joint * classes()), 55, 1.2f);
    out_b = random_values(static_cast<std::size_t>(classes()), 56, 0.3f);
    // Blank about as often as a real head says it.
    out_b[static_cast<std::size_t>(blank())] += 2.0f;
  }

  // A transducer whose encoder streams with its caches: subsampling 8 (as
  // the cache runner's 9 pre-encode frames assume), left context 3, model
  // right context 2.
  static TinyRnntModel cache_aware() {
    TinyRnntModel tiny;
    tiny.streams = true;
    tiny.encoder.subsampling_factor = 8;
    tiny.encoder.pos_emb_max_len = 16;
    tiny.encoder.conv_norm = 1;
    tiny.encoder.conv_context = 1;
    tiny.encoder.train_left_ctx = 3;
    tiny.encoder.train_right_ctx = 2;
    tiny.weights = EncoderWeights(tiny.encoder, GGML_TYPE_F32);
    return tiny;
  }
  bool streams = false;

  // A transducer that says the language it is asked for: every frame emits
  // the piece of its prompt ("▁en", "▁de", "▁auto"), once. The
  // fusion ignores the encoder and turns prompt p into the unit vector e_p;
  // the joint's encoder projection keeps it, the predictor adds nothing, and
  // the output gives class p 10 against the blank's 5.
  static TinyRnntModel speaks_its_prompt(TinyRnntModel tiny = TinyRnntModel()) {
    tiny.max_symbols = 1;
    tiny.pieces = {"\xE2\x96\x81" "en", "\xE2\x96\x81" "de", "\xE2\x96\x81" "auto", "d", ".", "\xE2\x96\x81" "e"};
    tiny.prompt_dictionary = {"en-US:0", "de-DE:1", "auto:2"};
    const int32_t d = tiny.encoder.d_model, p = 3;
    tiny.fusion_in_w.assign(static_cast<std::size_t>((d + p) * 2 * d), 0.0f);
    tiny.fusion_in_b.assign(static_cast<std::size_t>(2 * d), 0.0f);
    tiny.fusion_out_w.assign(static_cast<std::size_t>(2 * d * d), 0.0f);
    tiny.fusion_out_b.assign(static_cast<std::size_t>(d), 0.0f);
    std::fill(tiny.enc_w.begin(), tiny.enc_w.end(), 0.0f);
    std::fill(tiny.enc_b.begin(), tiny.enc_b.end(), 0.0f);
    std::fill(tiny.pred_w.begin(), tiny.pred_w.end(), 0.0f);
    std::fill(tiny.pred_b.begin(), tiny.pred_b.end(), 0.0f);
    std::fill(tiny.out_w.begin(), tiny.out_w.end(), 0.0f);
    std::fill(tiny.out_b.begin(), tiny.out_b.end(), 0.0f);
    tiny.out_b[static_cast<std::size_t>(tiny.blank())] = 5.0f;
    for (int32_t k = 0; k < p; ++k) {
      const auto i = static_cast<std::size_t>(k);
      tiny.fusion_in_w[i * static_cast<std::size_t>(d + p) + static_cast<std::size_t>(d) + i] = 1.0f;
      tiny.fusion_out_w[i * static_cast<std::size_t>(2 * d) + i] = 1.0f;
      tiny.enc_w[i * static_cast<std::size_t>(d) + i] = 1.0f;
      tiny.out_w[i * static_cast<std::size_t>(tiny.joint) + i] = 10.0f;
    }
    return tiny;
  }
  // A transducer whose joint gives the same logits on every frame and
  // after every token (a zero output matrix): `logits` has one value per
  // piece and the blank's last. One token a frame at most.
  static TinyRnntModel constant_joint(std::vector<std::string> pieces, Floats logits) {
    TinyRnntModel tiny;
    tiny.vocab = static_cast<int32_t>(pieces.size()) + 1;
    tiny.pieces = std::move(pieces);
    tiny.max_symbols = 1;
    tiny.embedding = random_values(static_cast<std::size_t>(tiny.embed * tiny.vocab), 41, 1.0f);
    tiny.out_w.assign(static_cast<std::size_t>(tiny.joint * tiny.vocab), 0.0f);
    tiny.out_b = std::move(logits);
    return tiny;
  }
  // A transducer that says its pieces in a fixed order whatever it hears,
  // one token a frame: after token t comes next[t], first next[blank]
  // (the predictor starts from the blank). The one predictor layer copies
  // the one-hot embedding of the last token through its cell (input and
  // output gates open, forget gate shut), the joint's predictor projection
  // maps it onto the class of the token that follows, and the encoder adds
  // nothing. `base` gives the encoder (offline or cache-aware).
  static TinyRnntModel speaks_in_turn(std::vector<std::string> pieces, const std::vector<int32_t>& next,
                                      TinyRnntModel base = TinyRnntModel()) {
    TinyRnntModel tiny = std::move(base);
    const int32_t v = static_cast<int32_t>(pieces.size()) + 1;
    tiny.pieces = std::move(pieces);
    tiny.vocab = v;
    tiny.embed = tiny.hidden = tiny.joint = v;
    tiny.layers = 1;
    tiny.max_symbols = 1;
    const auto n = static_cast<std::size_t>(v);
    tiny.embedding.assign(n * n, 0.0f);
    tiny.ih_w = {Floats(4 * n * n, 0.0f)};
    tiny.ih_b = {Floats(4 * n, 0.0f)};
    tiny.hh_w = {Floats(4 * n * n, 0.0f)};
    tiny.hh_b = {Floats(4 * n, 0.0f)};
    for (std::size_t u = 0; u < n; ++u) {
      tiny.embedding[u * n + u] = 3.0f;
      tiny.ih_w[0][(2 * n + u) * n + u] = 1.0f;  // gate g reads its own unit
      tiny.ih_b[0][u] = 10.0f;                    // i
      tiny.ih_b[0][n + u] = -10.0f;               // f
      tiny.ih_b[0][3 * n + u] = 10.0f;            // o
    }
    tiny.enc_w.assign(static_cast<std::size_t>(tiny.encoder.d_model) * n, 0.0f);
    tiny.enc_b.assign(n, 0.0f);
    tiny.pred_w.assign(n * n, 0.0f);
    tiny.pred_b.assign(n, 0.0f);
    for (std::size_t t = 0; t < n; ++t) tiny.pred_w[static_cast<std::size_t>(next[t]) * n + t] = 10.0f;
    tiny.out_w.assign(n * n, 0.0f);
    for (std::size_t c = 0; c + 1 < n; ++c) tiny.out_w[c * n + c] = 1.0f;
    tiny.out_b.assign(n, 0.0f);
    tiny.out_b[n - 1] = 1.0f;  // the blank: below any chosen token, above the others
    return tiny;
  }
  // A transducer whose words depend on what its predictor remembers, one
  // token a frame: "▁a" twice, then "▁b" on every frame. The predictor's
  // one cell keeps its value (forget gate open) and adds 0.3 for each "▁a"
  // it reads; the joint says "▁a" while the cell's output is below about
  // 0.45 and "▁b" above 0.5. A stream that started from another's cell
  // would say "▁b" from its first frame.
  static TinyRnntModel remembers_its_words(TinyRnntModel base = TinyRnntModel()) {
    TinyRnntModel tiny = std::move(base);
    tiny.pieces = {"\xE2\x96\x81" "a", "\xE2\x96\x81" "b"};
    tiny.vocab = 3;
    tiny.embed = tiny.hidden = tiny.layers = 1;
    tiny.joint = 2;
    tiny.max_symbols = 1;
    tiny.embedding = {1.0f, 0.0f, 0.0f};  // only "▁a" moves the cell
    tiny.ih_w = {{0.0f, 0.0f, 0.31f, 0.0f}};  // gates i, f, g, o
    tiny.ih_b = {{10.0f, 10.0f, 0.0f, 10.0f}};
    tiny.hh_w = {Floats(4, 0.0f)};
    tiny.hh_b = {Floats(4, 0.0f)};
    tiny.enc_w.assign(static_cast<std::size_t>(tiny.encoder.d_model * 2), 0.0f);
    tiny.enc_b = {0.0f, 0.0f};
    tiny.pred_w = {-10.0f, 10.0f};
    tiny.pred_b = {5.0f, -4.0f};
    tiny.out_w = {1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f};  // "▁a" from unit 0, "▁b" from unit 1
    tiny.out_b = {0.0f, 0.0f, 1.0f};
    return tiny;
  }
  // A transducer that hears loudness, on the encoder of
  // TinyCtcModel::hears_loudness (each encoder frame +v where its mel frame
  // is louder than the window's, -v elsewhere): the joint's first unit
  // reads +v, the second -v, and they give "▁a" and the blank by 10. One
  // "▁a" per loud frame.
  static TinyRnntModel hears_loudness() {
    const TinyCtcModel ears = TinyCtcModel::hears_loudness();
    TinyRnntModel tiny;
    tiny.encoder = ears.encoder;
    tiny.weights = ears.weights;
    tiny.max_symbols = 1;
    const int32_t d = tiny.encoder.d_model;
    std::fill(tiny.enc_w.begin(), tiny.enc_w.end(), 0.0f);
    std::fill(tiny.enc_b.begin(), tiny.enc_b.end(), 0.0f);
    for (int32_t k = 0; k < d; ++k) {
      const float v = k % 2 == 0 ? 1.0f : -1.0f;
      tiny.enc_w[static_cast<std::size_t>(k)] = v / static_cast<float>(d);
      tiny.enc_w[static_cast<std::size_t>(d + k)] = -v / static_cast<float>(d);
    }
    std::fill(tiny.pred_w.begin(), tiny.pred_w.end(), 0.0f);
    std::fill(tiny.pred_b.begin(), tiny.pred_b.end(), 0.0f);
    std::fill(tiny.out_w.begin(), tiny.out_w.end(), 0.0f);
    std::fill(tiny.out_b.begin(), tiny.out_b.end(), 0.0f);
    tiny.out_w[0] = 10.0f;                                                       // "▁a" from unit 0
    tiny.out_w[static_cast<std::size_t>(tiny.blank() * tiny.joint + 1)] = 10.0f;  // blank from unit 1
    return tiny;
  }
  // The text of "asr.tokenizer.spm_model"; none when empty.
  std::string spm_model;
  // Language prompts ("name:id" entries) and the fusion's weights; none when empty.
  std::vector<std::string> prompt_dictionary;
  Floats fusion_in_w, fusion_in_b, fusion_out_w, fusion_out_b;

  int32_t blank() const { return vocab - 1; }
  int32_t classes() const { return vocab + static_cast<int32_t>(durations.size()); }

  void add_to(GgufWriter& file) const {
    file.set_string("general.architecture", "asr");
    file.set_string("asr.head_type", durations.empty() ? "rnnt" : "tdt");
    add_encoder_keys(file, encoder, "asr");
    file.set_u32("asr.rnnt.vocab_size", static_cast<uint32_t>(vocab));
    file.set_u32("asr.rnnt.blank_id", static_cast<uint32_t>(blank()));
    file.set_u32("asr.rnnt.pred_embed_dim", static_cast<uint32_t>(embed));
    file.set_u32("asr.rnnt.pred_hidden", static_cast<uint32_t>(hidden));
    file.set_u32("asr.rnnt.pred_num_layers", static_cast<uint32_t>(layers));
    file.set_u32("asr.rnnt.joint_dim", static_cast<uint32_t>(joint));
    file.set_u32("asr.rnnt.max_symbols_per_step", static_cast<uint32_t>(max_symbols));
    if (!durations.empty()) file.set_i32_array("asr.tdt.durations", durations);
    file.set_string_array("asr.tokenizer.vocab", pieces);
    weights.add_to(file);
    file.add_tensor("decoder.prediction.embed.weight", GGML_TYPE_F32, {embed, vocab}, embedding);
    for (int32_t k = 0; k < layers; ++k) {
      const std::string lstm = "decoder.prediction.dec_rnn.lstm.";
      const auto i = static_cast<std::size_t>(k);
      const int32_t in = k == 0 ? embed : hidden;
      file.add_tensor(lstm + "ih_l" + std::to_string(k) + ".weight", GGML_TYPE_F32, {in, 4 * hidden}, ih_w[i]);
      file.add_tensor(lstm + "ih_l" + std::to_string(k) + ".bias", GGML_TYPE_F32, {4 * hidden}, ih_b[i]);
      file.add_tensor(lstm + "hh_l" + std::to_string(k) + ".weight", GGML_TYPE_F32, {hidden, 4 * hidden}, hh_w[i]);
      file.add_tensor(lstm + "hh_l" + std::to_string(k) + ".bias", GGML_TYPE_F32, {4 * hidden}, hh_b[i]);
    }
    file.add_tensor("joint.enc.weight", GGML_TYPE_F32, {encoder.d_model, joint}, enc_w);
    file.add_tensor("joint.enc.bias", GGML_TYPE_F32, {joint}, enc_b);
    file.add_tensor("joint.pred.weight", GGML_TYPE_F32, {hidden, joint}, pred_w);
    file.add_tensor("joint.pred.bias", GGML_TYPE_F32, {joint}, pred_b);
    file.add_tensor("joint.joint_net.2.weight", GGML_TYPE_F32, {joint, classes()}, out_w);
    file.add_tensor("joint.joint_net.2.bias", GGML_TYPE_F32, {classes()}, out_b);
    if (streams) add_cache_aware_keys(file, encoder, "asr");
    if (!spm_model.empty()) file.set_string("asr.tokenizer.spm_model", spm_model);
    if (!prompt_dictionary.empty()) {
      const int64_t d = encoder.d_model;
      const auto p = static_cast<int64_t>(fusion_in_w.size()) / (2 * d) - d;
      file.set_u32("asr.rnnt.num_prompts", static_cast<uint32_t>(p));
      file.set_string_array("asr.rnnt.prompt_dictionary", prompt_dictionary);
      file.add_tensor("prompt_kernel.0.weight", GGML_TYPE_F32, {d + p, 2 * d}, fusion_in_w);
      file.add_tensor("prompt_kernel.0.bias", GGML_TYPE_F32, {2 * d}, fusion_in_b);
      file.add_tensor("prompt_kernel.2.weight", GGML_TYPE_F32, {2 * d, d}, fusion_out_w);
      file.add_tensor("prompt_kernel.2.bias", GGML_TYPE_F32, {d}, fusion_out_b);
    }
  }

  // The predictor of one stream: h and c per layer, hidden values each.
  struct State {
    std::vector<Floats> h, c;
  };
  State zero_state() const {
    return {std::vector<Floats>(static_cast<std::size_t>(layers), Floats(static_cast<std::size_t>(hidden), 0.0f)),
            std::vector<Floats>(static_cast<std::size_t>(layers), Floats(static_cast<std::size_t>(hidden), 0.0f))};
  }

  // One predictor step; returns the top layer's output.
  Floats predict(State& state, int32_t token) const {
    Floats x(embedding.begin() + token * embed, embedding.begin() + (token + 1) * embed);
    for (int32_t k = 0; k < layers; ++k) {
      const auto i = static_cast<std::size_t>(k);
      const int32_t in = k == 0 ? embed : hidden;
      const Floats a = linear_ref(ih_w[i], &ih_b[i], x, in, 4 * hidden);
      const Floats b = linear_ref(hh_w[i], &hh_b[i], state.h[i], hidden, 4 * hidden);
      auto sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
      for (int32_t u = 0; u < hidden; ++u) {
        const auto at = [&](int32_t gate) { return static_cast<double>(a[gate * hidden + u]) + b[gate * hidden + u]; };
        const double ig = sig(at(0)), fg = sig(at(1)), gg = std::tanh(at(2)), og = sig(at(3));
        const double c = fg * state.c[i][u] + ig * gg;
        state.c[i][u] = static_cast<float>(c);
        state.h[i][u] = static_cast<float>(og * std::tanh(c));
      }
      x = state.h[i];
    }
    return x;
  }

  Floats project_predictor(const Floats& p) const { return linear_ref(pred_w, &pred_b, p, hidden, joint); }

  // The joint-projected encoder frames of features [feat_in, T].
  Floats encode(const Floats& features, int64_t t, int64_t& frames) const {
    const Floats y = weights.full(features, t, 1, {}, frames);
    return linear_ref(enc_w, &enc_b, y, encoder.d_model, joint);
  }

  // Logits of one projected frame against a projected predictor output.
  Floats logits(const float* e, const Floats& p) const {
    Floats h(static_cast<std::size_t>(joint));
    for (int32_t k = 0; k < joint; ++k) h[static_cast<std::size_t>(k)] = std::max(e[k] + p[static_cast<std::size_t>(k)], 0.0f);
    return linear_ref(out_w, &out_b, h, joint, classes());
  }

  static int32_t argmax(const float* v, int32_t n) {
    int32_t best = 0;
    for (int32_t i = 1; i < n; ++i) {
      if (v[i] > v[best]) best = i;
    }
    return best;
  }

  // Greedy RNNT: at each frame emit until blank or max_symbols.
  std::vector<std::pair<int32_t, int64_t>> greedy_rnnt(const Floats& enc, int64_t frames) const {
    std::vector<std::pair<int32_t, int64_t>> out;
    State s = zero_state();
    Floats p = project_predictor(predict(s, blank()));
    for (int64_t f = 0; f < frames; ++f) {
      for (int32_t k = 0; k < max_symbols; ++k) {
        const Floats l = logits(enc.data() + f * joint, p);
        const int32_t t = argmax(l.data(), vocab);
        if (t == blank()) break;
        out.emplace_back(t, f);
        p = project_predictor(predict(s, t));
      }
    }
    return out;
  }

  // Greedy TDT: token and duration per step; a blank moves at least one frame.
  std::vector<std::pair<int32_t, int64_t>> greedy_tdt(const Floats& enc, int64_t frames) const {
    std::vector<std::pair<int32_t, int64_t>> out;
    State s = zero_state();
    Floats p = project_predictor(predict(s, blank()));
    int64_t f = 0;
    while (f < frames) {
      for (int32_t k = 0;; ++k) {
        if (k == max_symbols) {
          ++f;
          break;
        }
        const Floats l = logits(enc.data() + f * joint, p);
        const int32_t t = argmax(l.data(), vocab);
        int32_t h = durations[static_cast<std::size_t>(argmax(l.data() + vocab, classes() - vocab))];
        if (t == blank()) {
          h = std::max(h, 1);
        } else {
          out.emplace_back(t, f);
          p = project_predictor(predict(s, t));
        }
        f += h;
        if (h != 0) break;
      }
    }
    return out;
  }
};

}  // namespace vocet_speech::asr::testing
