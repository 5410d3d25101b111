/*
 * Computes reference logits in double precision from a LLaMA GGUF image. The constructor maps the
 * bytes and reads the header once. run() then dequantizes each weight by name as it needs it and
 * pushes every position through the embedding, RMS norm, rotary positions, causal grouped
 * attention, a SiLU-gated feed-forward and the output projection. Hyper-parameters come from the
 * LlamaFileOptions, not from the file's metadata, so the options passed must be the ones the bytes
 * were written with. Weights are reread from the file on every run call, and nothing is kept
 * between calls.
 */
#pragma once
// A plain double-precision forward pass over the dequantized weights of a LLaMA file, written
// straight from the model's definition, as the yardstick for the engine.
#include <cmath>
#include <string>
#include <vector>

#include "cuda_llama/llama_file.hpp"
#include "tensor/gguf.hpp"
#include "tensor/qweight.hpp"

namespace ost::test {

class Oracle {
 public:
  // The value() calls throw std::bad_expected_access if the bytes do not parse as GGUF, so a
  // broken fixture fails loudly at construction.
  Oracle(const std::vector<uint8_t>& file, const LlamaFileOptions& options) : s_(options) {
    file_ = tensor::MappedFile::from_bytes(file);
    content_ = tensor::gguf_read_content(*file_).value();
  }

  // Logits after every position of ids fed from position 0 (row p: logits of position p).
  std::vector<std::vector<double>> run(const std::vector<uint32_t>& ids) {
    // The head width is E / H in integer division. H / HK is used below as the group size, so H
    // should be a multiple of HK.
    const size_t E = s_.n_embd, H = s_.n_head, HK = s_.n_kv_head, HD = E / H, T = ids.size();
    // An absent base falls back to 10000, the same default the load tests check for the engine.
    const double base = s_.freq_base.value_or(10000.0f);
    auto embd = matrix("token_embd.weight");
    std::vector<std::vector<double>> x(T);
    for (size_t p = 0; p < T; ++p) x[p] = row(embd, ids[p], E);
    for (uint32_t l = 0; l < s_.n_layer; ++l) {
      const std::string pre = "blk." + std::to_string(l);
      auto wq = matrix(pre + ".attn_q.weight"), wk = matrix(pre + ".attn_k.weight");
      auto wv = matrix(pre + ".attn_v.weight"), wo = matrix(pre + ".attn_output.weight");
      auto wg = matrix(pre + ".ffn_gate.weight"), wu = matrix(pre + ".ffn_up.weight");
      auto wd = matrix(pre + ".ffn_down.weight");
      auto an = matrix(pre + ".attn_norm.weight"), fn = matrix(pre + ".ffn_norm.weight");
      // q, k and v are computed for all positions before any attention, so that position p can
      // read the key and value of every earlier position.
      std::vector<std::vector<double>> q(T), k(T), v(T);
      for (size_t p = 0; p < T; ++p) {
        auto h = norm(x[p], an);
        q[p] = mul(wq, h);
        k[p] = mul(wk, h);
        v[p] = mul(wv, h);
        rope(q[p], H, HD, p, base);
        rope(k[p], HK, HD, p, base);
      }
      for (size_t p = 0; p < T; ++p) {
        std::vector<double> y(H * HD, 0.0);
        // Example: with H 4 and HK 2, the group size is 2, so query heads 0 and 1 read key/value
        // head 0, and heads 2 and 3 read head 1.
        for (size_t j = 0; j < H; ++j) {
          const size_t kvh = j / (H / HK);  // each key/value head serves H / HK query heads
          std::vector<double> sc(p + 1);
          double mx = -INFINITY;
          // Causal attention: only positions 0..p are scored, each as a dot product scaled by
          // 1/sqrt(HD).
          for (size_t pp = 0; pp <= p; ++pp) {
            double d = 0;
            for (size_t i = 0; i < HD; ++i) d += q[p][j * HD + i] * k[pp][kvh * HD + i];
            sc[pp] = d / std::sqrt(double(HD));
            mx = std::max(mx, sc[pp]);
          }
          double z = 0;
          // Subtracting the maximum keeps every exponential at most 1, so exp cannot overflow; z
          // collects the softmax denominator while sc is overwritten with the numerators.
          for (double& e : sc) z += (e = std::exp(e - mx));
          for (size_t pp = 0; pp <= p; ++pp)
            for (size_t i = 0; i < HD; ++i) y[j * HD + i] += sc[pp] / z * v[pp][kvh * HD + i];
        }
        auto o = mul(wo, y);
        // Residual connection: the attention output is added onto the running state of that
        // position.
        for (size_t i = 0; i < E; ++i) x[p][i] += o[i];
      }
      for (size_t p = 0; p < T; ++p) {
        auto h = norm(x[p], fn);
        auto g = mul(wg, h), u = mul(wu, h);
        // SiLU of the gate, g · sigmoid(g), multiplied elementwise by the up projection.
        for (size_t i = 0; i < g.size(); ++i) g[i] = g[i] / (1.0 + std::exp(-g[i])) * u[i];
        auto d = mul(wd, g);
        for (size_t i = 0; i < E; ++i) x[p][i] += d[i];
      }
    }
    auto on = matrix("output_norm.weight");
    // With tied weights, the embedding matrix doubles as the output projection, one row per token,
    // so mul yields one logit per vocabulary entry.
    auto out = s_.tied ? embd : matrix("output.weight");
    std::vector<std::vector<double>> logits(T);
    for (size_t p = 0; p < T; ++p) logits[p] = mul(out, norm(x[p], on));
    return logits;
  }

 private:
  // A dequantized weight held row-major as rows × cols floats.
  struct Mat {
    size_t rows = 0, cols = 0;
    std::vector<float> v;
  };
  Mat matrix(const std::string& name) {
    auto t = tensor::gguf_load_tensor(content_, file_, name, tensor::ComputeDevice::cpu()).value();
    auto d = tensor::quantized_tensor_dequantize(t, tensor::ComputeDevice::cpu()).value();
    Mat m;
    // The last shape entry is the row length and all remaining elements form the rows: 6144
    // elements with a last dimension of 64 give 96 rows.
    m.cols = t.shape.back();
    m.rows = t.elems() / m.cols;
    m.v = d.to_vector();
    return m;
  }
  static std::vector<double> row(const Mat& m, size_t r, size_t n) {
    // Copies the floats r·n through (r + 1)·n − 1, widened to double; r is not range-checked.
    return std::vector<double>(m.v.begin() + long(r * n), m.v.begin() + long((r + 1) * n));
  }
  static std::vector<double> mul(const Mat& m, const std::vector<double>& x) {
    std::vector<double> y(m.rows, 0.0);
    for (size_t r = 0; r < m.rows; ++r)
      for (size_t c = 0; c < m.cols; ++c) y[r] += double(m.v[r * m.cols + c]) * x[c];
    return y;
  }
  std::vector<double> norm(const std::vector<double>& x, const Mat& w) const {
    double ms = 0;
    for (double v : x) ms += v * v;
    ms /= double(x.size());
    // RMS norm divides by sqrt(mean square + eps) and then scales by the weight. eps is the
    // options' float widened, matching the loader's f32 read.
    const double r = std::sqrt(ms + double(s_.eps));
    std::vector<double> y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = x[i] / r * w.v[i];
    return y;
  }
  // Adjacent pairs (2i, 2i + 1) of every head turn by p * base^(-2i / rope_dim).
  void rope(std::vector<double>& x, size_t heads, size_t hd, size_t p, double base) const {
    for (size_t h = 0; h < heads; ++h)
      for (size_t i = 0; i < hd / 2; ++i) {
        // Example: with base 10000, rope_dim 16 and i = 1, theta = p · 10000^(-1/8). The angle
        // uses s_.rope_dim, not hd.
        const double theta = double(p) * std::pow(base, -double(2 * i) / double(s_.rope_dim));
        const double c = std::cos(theta), s = std::sin(theta);
        double& a = x[h * hd + 2 * i];
        double& b = x[h * hd + 2 * i + 1];
        // The originals are saved because a is overwritten before b is computed from it.
        const double a0 = a, b0 = b;
        a = a0 * c - b0 * s;
        b = a0 * s + b0 * c;
      }
  }

  LlamaFileOptions s_;
  // Holds the mapped bytes, which gguf_load_tensor reads each time matrix() is called.
  std::shared_ptr<const tensor::MappedFile> file_;
  tensor::GgufContent content_;
};

}  // namespace ost::test
