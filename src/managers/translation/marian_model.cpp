/*
 * Turns source token ids into encoder states, and those states plus target ids into next-token
 * scores, with one position per matrix row. build checks the configuration, copies the tensors
 * through Loader into Impl and gives each decoder layer a self cache and a cross cache. encode
 * leaves the caches alone; decode appends to them and returns scores for the last position only.
 * Both share embed, attend and feed_forward. reset_caches has to run before a new source text is
 * decoded.
 */
#include "managers/translation/marian_model.h"

#include <fmt/format.h>

#include <cmath>
#include <optional>

#include "managers/translation/parallel_gemv.h"

namespace velmo_app_lib::managers::translation {

namespace {

// An affine map over rows of input: x needs weight.cols() columns, and bias has one entry per
// weight row.
struct Linear {
  RowMatrix weight;  // out × in
  Eigen::VectorXf bias;

  RowMatrix apply(const RowMatrix& x) const {
    if (x.rows() == 1) {
      RowMatrix y(1, weight.rows());
      gemv(weight, x.data(), bias.data(), y.data());
      return y;
    }
    // Positions are rows here, so this is n × in times in × out, and the bias is then added to
    // each of the n rows.
    RowMatrix y = x * weight.transpose();
    y.rowwise() += bias.transpose();
    return y;
  }
};

// Normalises each row over its own columns, in place, then applies the learned scale and shift.
struct LayerNorm {
  Eigen::VectorXf weight;
  Eigen::VectorXf bias;

  void apply(RowMatrix& x) const {
    constexpr float kEps = 1e-5f;
    for (Eigen::Index r = 0; r < x.rows(); ++r) {
      auto row = x.row(r);
      const float mean = row.mean();
      // The variance divides by the column count, not by one less, and kEps sits inside the root,
      // so a row of equal values leaves just the bias instead of dividing by zero. The row 1, 3
      // has mean 2 and variance 1 and becomes about -1, 1 before weight and bias.
      const float var = (row.array() - mean).square().mean();
      const float inv = 1.0f / std::sqrt(var + kEps);
      row = ((row.array() - mean) * inv * weight.transpose().array() + bias.transpose().array())
                .matrix();
    }
  }
};

// Each projection is d_model × d_model; the heads are column ranges that attend cuts out later.
struct Attention {
  Linear q, k, v, out;
};

struct EncoderLayer {
  Attention self_attn;
  LayerNorm self_attn_layer_norm;
  Linear fc1, fc2;
  LayerNorm final_layer_norm;
};

// Unlike self_attn, encoder_attn takes its queries from the decoder and its keys and values from
// the encoder states.
struct DecoderLayer {
  Attention self_attn;
  LayerNorm self_attn_layer_norm;
  Attention encoder_attn;
  LayerNorm encoder_attn_layer_norm;
  Linear fc1, fc2;
  LayerNorm final_layer_norm;
};

// Keys and values of the positions seen so far, with room reserved ahead.
struct KvCache {
  RowMatrix keys;
  RowMatrix values;
  // Rows from length on are spare or stale, so readers must stop at length and not at keys.rows().
  Eigen::Index length = 0;

  void clear() { length = 0; }
  // k and v must have the same row count, since length and the capacity test follow k and keys
  // alone.
  void append(const RowMatrix& k, const RowMatrix& v) {
    const Eigen::Index need = length + k.rows();
    if (need > keys.rows()) {
      // Capacity at least doubles, so appending one position at a time seldom reallocates: the
      // first row allocates 16, row 17 grows that to 32 and row 33 to 64. conservativeResize keeps
      // the stored rows, which a plain resize would not guarantee.
      const Eigen::Index cap =
          std::max<Eigen::Index>(need, std::max<Eigen::Index>(16, 2 * keys.rows()));
      keys.conservativeResize(cap, k.cols());
      values.conservativeResize(cap, v.cols());
    }
    keys.middleRows(length, k.rows()) = k;
    values.middleRows(length, v.rows()) = v;
    length = need;
  }
};

float activate(const Activation& a, float x) {
  switch (a.kind) {
    case Activation::Kind::Gelu:
      return 0.5f * x * (1.0f + std::erf(x * static_cast<float>(M_SQRT1_2)));
    case Activation::Kind::NewGelu:
    case Activation::Kind::GeluPytorchTanh: {
      constexpr float kC = 0.7978845608028654f;  // sqrt(2/pi)
      return 0.5f * x * (1.0f + std::tanh(kC * (x + 0.044715f * x * x * x)));
    }
    case Activation::Kind::Relu:
      return x > 0 ? x : 0.0f;
    case Activation::Kind::Relu2:
      return x > 0 ? x * x : 0.0f;
    case Activation::Kind::Relu6:
      return std::clamp(x, 0.0f, 6.0f);
    case Activation::Kind::Silu:
    case Activation::Kind::Swish:
    case Activation::Kind::Swiglu:
      // For a very negative x the exponential overflows to infinity and the quotient becomes -0,
      // so no guard is needed. Swiglu shares this formula; its gating happens in feed_forward.
      return x / (1.0f + std::exp(-x));
    case Activation::Kind::Sigmoid:
      return 1.0f / (1.0f + std::exp(-x));
    case Activation::Kind::HardSigmoid:
      // Rises linearly from 0 at -3 to 1 at 3, passing 0.5 at 0; HardSwish multiplies x by the
      // same ramp.
      return std::clamp((x + 3.0f) / 6.0f, 0.0f, 1.0f);
    case Activation::Kind::Mish:
      return x * std::tanh(std::log1p(std::exp(x)));
    case Activation::Kind::HardSwish:
      return x * std::clamp((x + 3.0f) / 6.0f, 0.0f, 1.0f);
    case Activation::Kind::Elu:
      return x > 0 ? x : static_cast<float>(a.parameter) * (std::exp(x) - 1.0f);
    case Activation::Kind::LeakyRelu:
      return x > 0 ? x : static_cast<float>(a.parameter) * x;
  }
  return x;
}

// The query, key and value projections of one attention; for a single position the three
// products go to the thread pool as one job.
void project(const Attention& a, const RowMatrix& x, RowMatrix& q, RowMatrix& k, RowMatrix& v) {
  if (x.rows() != 1) {
    q = a.q.apply(x);
    k = a.k.apply(x);
    v = a.v.apply(x);
    return;
  }
  // The outputs get their size before their pointers enter the tasks, because a later resize could
  // move the storage. x must be a different matrix from q, k and v.
  q.resize(1, a.q.weight.rows());
  k.resize(1, a.k.weight.rows());
  v.resize(1, a.v.weight.rows());
  const GemvTask tasks[] = {{&a.q.weight, x.data(), a.q.bias.data(), q.data()},
                            {&a.k.weight, x.data(), a.k.bias.data(), k.data()},
                            {&a.v.weight, x.data(), a.v.bias.data(), v.data()}};
  gemv_batch(tasks);
}

// fc1, the activation and fc2; swiglu gates the second half of fc1's output with the first.
RowMatrix feed_forward(const Activation& act, const Linear& fc1, const Linear& fc2,
                       const RowMatrix& x) {
  RowMatrix h = fc1.apply(x);
  if (act.kind == Activation::Kind::Swiglu) {
    // fc1 yields both halves side by side, so fc2 receives half as many columns: a width of 8
    // becomes 4. build refuses odd widths and sizes fc2 to match.
    const Eigen::Index half = h.cols() / 2;
    RowMatrix g(h.rows(), half);
    for (Eigen::Index r = 0; r < h.rows(); ++r) {
      for (Eigen::Index c = 0; c < half; ++c)
        g(r, c) = activate(act, h(r, c)) * h(r, half + c);
    }
    return fc2.apply(g);
  }
  h = h.unaryExpr([&](float v) { return activate(act, v); });
  return fc2.apply(h);
}

// Multi-head attention of queries over keys/values (already projected); the query at row i sees
// key rows up to visible(i) (exclusive).
RowMatrix attend(const RowMatrix& q, const RowMatrix& keys, const RowMatrix& values,
                 Eigen::Index key_count, std::size_t heads, const auto& visible) {
  const Eigen::Index d = q.cols();
  // build ensures that d divides evenly by heads. With d 512 and 8 heads, hd is 64 and head 3
  // works on columns 192 to 255.
  const Eigen::Index hd = d / static_cast<Eigen::Index>(heads);
  RowMatrix out(q.rows(), d);
  // Reused by every query; visible(i) must lie between 1 and key_count, since maxCoeff needs at
  // least one score.
  Eigen::VectorXf scores(key_count);
  for (std::size_t h = 0; h < heads; ++h) {
    const Eigen::Index c = static_cast<Eigen::Index>(h) * hd;
    // key_count limits the view because a KvCache matrix may have more rows than are in use.
    const auto kh = keys.block(0, c, key_count, hd);
    const auto vh = values.block(0, c, key_count, hd);
    for (Eigen::Index i = 0; i < q.rows(); ++i) {
      const Eigen::Index n = visible(i);
      auto s = scores.head(n);
      // No scaling happens here: callers multiply q by head_dim^-0.5 beforehand.
      s.noalias() = kh.topRows(n) * q.row(i).segment(c, hd).transpose();
      // Subtracting the maximum leaves the softmax unchanged but makes its largest term 1, so
      // large scores cannot overflow exp. Scores 1000 and 999 become 1 and about 0.368, then about
      // 0.731 and 0.269 after the division.
      const float m = s.maxCoeff();
      s = (s.array() - m).exp().matrix();
      s /= s.sum();
      out.row(i).segment(c, hd).noalias() = s.transpose() * vh.topRows(n);
    }
  }
  return out;
}

}  // namespace

// Holds the weights together with the decoder's running state; self_caches[i] and cross_caches[i]
// belong to decoder_layers[i], and build gives all three the same size.
struct MarianModel::Impl {
  MarianConfig config;
  RowMatrix encoder_embedding;       // vocab × d
  RowMatrix own_decoder_embedding;   // empty when the decoder shares the encoder's table
  std::optional<RowMatrix> lm_head;  // when not tied to the decoder embedding
  Eigen::VectorXf final_logits_bias;
  std::vector<EncoderLayer> encoder_layers;
  std::vector<DecoderLayer> decoder_layers;
  std::vector<KvCache> self_caches;
  std::vector<KvCache> cross_caches;
  bool cross_ready = false;
  float embed_scale = 1.0f;
  // Derived from the decoder's head count; encode computes its own factor because the encoder may
  // have a different one.
  float scaling = 1.0f;  // head_dim^-0.5

  const RowMatrix& decoder_embedding() const {
    return own_decoder_embedding.size() == 0 ? encoder_embedding : own_decoder_embedding;
  }

  // Embeddings of ids plus their sinusoidal positions.
  std::expected<RowMatrix, std::string> embed(const RowMatrix& table,
                                              std::span<const std::uint32_t> ids,
                                              std::size_t start) const {
    const Eigen::Index d = table.cols();
    // The last position used is start + ids.size() - 1 and must lie below the limit: with 512
    // entries, start 510 takes two ids, while three fail and report position 512.
    if (start + ids.size() > config.max_position_embeddings) {
      return std::unexpected(fmt::format("position {} beyond the position table of {} entries",
                                         start + ids.size() - 1, config.max_position_embeddings));
    }
    RowMatrix x(static_cast<Eigen::Index>(ids.size()), d);
    const Eigen::Index half = (d + 1) / 2;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (ids[i] >= table.rows()) {
        return std::unexpected(
            fmt::format("token id {} outside the vocabulary of {}", ids[i], table.rows()));
      }
      const auto r = static_cast<Eigen::Index>(i);
      // The scale applies to the token vector alone; the sinusoids are added unscaled afterwards.
      x.row(r) = table.row(ids[i]) * embed_scale;
      const double pos = static_cast<double>(start + i);
      for (Eigen::Index j = 0; j < d; ++j) {
        // The first half holds sin of the even angles, the second cos of the odd ones.
        const Eigen::Index k = j < half ? 2 * j : 2 * (j - half) + 1;
        // k / 2 is an integer division, so a sin column and its cos partner share one frequency.
        // With d 4 the columns map to k 0, 2, 1, 3, and the position part of the row is sin(pos),
        // sin(pos / 100), cos(pos), cos(pos / 100).
        const double angle =
            pos / std::pow(10000.0, 2.0 * static_cast<double>(k / 2) / static_cast<double>(d));
        x(r, j) += static_cast<float>(j < half ? std::sin(angle) : std::cos(angle));
      }
    }
    return x;
  }
};

namespace {

// Fetches tensors by name and demanded shape; it keeps only a reference, so the SafeTensors object
// must outlive it.
class Loader {
 public:
  explicit Loader(const SafeTensors& w) : w_(w) {}

  std::expected<void, std::string> matrix(const std::string& name, std::uint64_t rows,
                                          std::uint64_t cols, RowMatrix& out) const {
    auto t = fetch(name, {rows, cols});
    if (!t) return std::unexpected(t.error());
    // The map is just a view of the fetched data; assigning it copies the values, so out stays
    // valid after t is gone.
    out = Eigen::Map<RowMatrix>(t->data.data(), static_cast<Eigen::Index>(rows),
                                static_cast<Eigen::Index>(cols));
    return {};
  }
  // as_row demands the shape [1, n] instead of [n], as build does for final_logits_bias; out is a
  // plain vector either way.
  std::expected<void, std::string> vector(const std::string& name, std::uint64_t n,
                                          Eigen::VectorXf& out, bool as_row = false) const {
    auto t = as_row ? fetch(name, {1, n}) : fetch(name, {n});
    if (!t) return std::unexpected(t.error());
    out = Eigen::Map<Eigen::VectorXf>(t->data.data(), static_cast<Eigen::Index>(n));
    return {};
  }
  std::expected<void, std::string> linear(const std::string& p, std::uint64_t out_dim,
                                          std::uint64_t in_dim, Linear& l) const {
    if (auto r = matrix(p + ".weight", out_dim, in_dim, l.weight); !r) return r;
    return vector(p + ".bias", out_dim, l.bias);
  }
  std::expected<void, std::string> norm(const std::string& p, std::uint64_t d, LayerNorm& n) const {
    if (auto r = vector(p + ".weight", d, n.weight); !r) return r;
    return vector(p + ".bias", d, n.bias);
  }
  std::expected<void, std::string> attention(const std::string& p, std::uint64_t d,
                                             Attention& a) const {
    for (auto [name, l] : {std::pair{"q_proj", &a.q}, std::pair{"k_proj", &a.k},
                           std::pair{"v_proj", &a.v}, std::pair{"out_proj", &a.out}}) {
      if (auto r = linear(p + "." + name, d, d, *l); !r) return r;
    }
    return {};
  }
  // Lets build test for an optional tensor without treating its absence as an error.
  std::optional<std::vector<std::uint64_t>> shape(const std::string& name) const {
    const auto it = w_.entries().find(name);
    if (it == w_.entries().end()) return std::nullopt;
    return it->second.shape;
  }

 private:
  std::expected<FloatTensor, std::string> fetch(const std::string& name,
                                                std::vector<std::uint64_t> want) const {
    const auto it = w_.entries().find(name);
    if (it == w_.entries().end())
      return std::unexpected(fmt::format("cannot find tensor {}", name));
    if (it->second.shape != want) {
      return std::unexpected(fmt::format("shape mismatch for {}, expected [{}], got [{}]", name,
                                         fmt::join(want, ", "), fmt::join(it->second.shape, ", ")));
    }
    return w_.tensor(name);
  }
  const SafeTensors& w_;
};

}  // namespace

MarianModel::MarianModel() : impl_(std::make_unique<Impl>()) {}
MarianModel::MarianModel(MarianModel&&) noexcept = default;
MarianModel& MarianModel::operator=(MarianModel&&) noexcept = default;
// Defined here because unique_ptr needs the complete Impl to destroy it, and the header only
// declares Impl. A moved-from model has a null impl_, so it may only be destroyed or assigned to.
MarianModel::~MarianModel() = default;

std::expected<MarianModel, std::string> MarianModel::build(const MarianConfig& c,
                                                           const SafeTensors& weights) {
  const std::uint64_t d = c.d_model;
  const auto check_heads = [&](std::uint64_t heads,
                               const char* side) -> std::expected<void, std::string> {
    // The zero test on heads has to come before the remainder, which is undefined for a zero
    // divisor.
    if (heads == 0 || d == 0 || d % heads != 0) {
      return std::unexpected(
          fmt::format("d_model {} is not divisible into {} {} attention heads", d, heads, side));
    }
    return {};
  };
  if (auto r = check_heads(c.encoder_attention_heads, "encoder"); !r)
    return std::unexpected(r.error());
  if (auto r = check_heads(c.decoder_attention_heads, "decoder"); !r)
    return std::unexpected(r.error());
  if (c.vocab_size == 0) return std::unexpected(std::string("vocab_size is 0"));
  const bool swiglu = c.activation_function.kind == Activation::Kind::Swiglu;
  if (swiglu && (c.encoder_ffn_dim % 2 != 0 || c.decoder_ffn_dim % 2 != 0)) {
    return std::unexpected(std::string("swiglu needs an even feed-forward width"));
  }
  // This size governs the decoder's own table, lm_head and final_logits_bias alike.
  const std::uint64_t dec_vocab = c.decoder_vocab_size.value_or(c.vocab_size);
  Loader load(weights);
  MarianModel m;
  Impl& impl = *m.impl_;
  impl.config = c;
  impl.embed_scale = c.scale_embedding ? std::sqrt(static_cast<float>(d)) : 1.0f;
  // With d_model 512 and 8 heads this is 1 / sqrt(64) = 0.125.
  impl.scaling = 1.0f / std::sqrt(static_cast<float>(d / c.decoder_attention_heads));

  // A side's own table is used only when sharing is off and the tensor exists; otherwise the
  // shared table is loaded and must have exactly the requested number of rows.
  const auto embedding = [&](const char* own, std::uint64_t rows,
                             RowMatrix& out) -> std::expected<void, std::string> {
    if (!c.share_encoder_decoder_embeddings && load.shape(own))
      return load.matrix(own, rows, d, out);
    return load.matrix("model.shared.weight", rows, d, out);
  };
  if (auto r = embedding("model.encoder.embed_tokens.weight", c.vocab_size, impl.encoder_embedding);
      !r)
    return std::unexpected(r.error());
  if (c.share_encoder_decoder_embeddings && dec_vocab == c.vocab_size) {
    // The decoder reads the encoder's table.
  } else if (auto r = embedding("model.decoder.embed_tokens.weight", dec_vocab,
                                impl.own_decoder_embedding);
             !r) {
    return std::unexpected(r.error());
  }
  // With sharing on, an lm_head tensor is ignored; without a loaded head, decode scores against
  // the decoder's embedding table.
  if (!c.share_encoder_decoder_embeddings && load.shape("lm_head.weight")) {
    RowMatrix head;
    if (auto r = load.matrix("lm_head.weight", dec_vocab, d, head); !r)
      return std::unexpected(r.error());
    impl.lm_head = std::move(head);
  }
  if (auto r = load.vector("final_logits_bias", dec_vocab, impl.final_logits_bias, true); !r)
    return std::unexpected(r.error());

  const std::uint64_t enc_ffn_in = swiglu ? c.encoder_ffn_dim / 2 : c.encoder_ffn_dim;
  const std::uint64_t dec_ffn_in = swiglu ? c.decoder_ffn_dim / 2 : c.decoder_ffn_dim;
  // A layer count beyond the tensors in the file fails at the first missing tensor.
  for (std::uint64_t i = 0; i < c.encoder_layers; ++i) {
    const std::string p = fmt::format("model.encoder.layers.{}", i);
    if (!load.shape(p + ".self_attn.q_proj.weight")) {
      return std::unexpected(fmt::format("cannot find tensor {}.self_attn.q_proj.weight", p));
    }
    EncoderLayer l;
    std::expected<void, std::string> r = load.attention(p + ".self_attn", d, l.self_attn);
    // Each load runs only if those before it succeeded, so r ends up holding the first failure;
    // the decoder loop works the same way.
    if (r) r = load.norm(p + ".self_attn_layer_norm", d, l.self_attn_layer_norm);
    if (r) r = load.linear(p + ".fc1", c.encoder_ffn_dim, d, l.fc1);
    if (r) r = load.linear(p + ".fc2", d, enc_ffn_in, l.fc2);
    if (r) r = load.norm(p + ".final_layer_norm", d, l.final_layer_norm);
    if (!r) return std::unexpected(r.error());
    impl.encoder_layers.push_back(std::move(l));
  }
  for (std::uint64_t i = 0; i < c.decoder_layers; ++i) {
    const std::string p = fmt::format("model.decoder.layers.{}", i);
    if (!load.shape(p + ".self_attn.q_proj.weight")) {
      return std::unexpected(fmt::format("cannot find tensor {}.self_attn.q_proj.weight", p));
    }
    DecoderLayer l;
    std::expected<void, std::string> r = load.attention(p + ".self_attn", d, l.self_attn);
    if (r) r = load.norm(p + ".self_attn_layer_norm", d, l.self_attn_layer_norm);
    if (r) r = load.attention(p + ".encoder_attn", d, l.encoder_attn);
    if (r) r = load.norm(p + ".encoder_attn_layer_norm", d, l.encoder_attn_layer_norm);
    if (r) r = load.linear(p + ".fc1", c.decoder_ffn_dim, d, l.fc1);
    if (r) r = load.linear(p + ".fc2", d, dec_ffn_in, l.fc2);
    if (r) r = load.norm(p + ".final_layer_norm", d, l.final_layer_norm);
    if (!r) return std::unexpected(r.error());
    impl.decoder_layers.push_back(std::move(l));
  }
  impl.self_caches.resize(impl.decoder_layers.size());
  impl.cross_caches.resize(impl.decoder_layers.size());
  return m;
}

// Needed before decoding against new encoder states: decode reuses the cross-attention keys and
// values while cross_ready is set and the row count is unchanged, so another text of equal length
// would go unnoticed.
void MarianModel::reset_caches() {
  for (auto& c : impl_->self_caches)
    c.clear();
  for (auto& c : impl_->cross_caches)
    c.clear();
  impl_->cross_ready = false;
}

std::size_t MarianModel::max_positions() const {
  return impl_->config.max_position_embeddings;
}
// The bias was loaded with exactly dec_vocab entries, so its size already reflects the fallback to
// vocab_size.
std::size_t MarianModel::decoder_vocab_size() const {
  return static_cast<std::size_t>(impl_->final_logits_bias.size());
}

std::expected<RowMatrix, std::string> MarianModel::encode(
    std::span<const std::uint32_t> ids) const {
  const Impl& impl = *impl_;
  if (ids.empty()) return std::unexpected(std::string("the encoder needs at least one token"));
  auto x = impl.embed(impl.encoder_embedding, ids, 0);
  if (!x) return std::unexpected(x.error());
  RowMatrix h = std::move(*x);
  const std::size_t heads = impl.config.encoder_attention_heads;
  const float scaling =
      1.0f / std::sqrt(static_cast<float>(h.cols() / static_cast<Eigen::Index>(heads)));
  const Eigen::Index n = h.rows();
  for (const auto& l : impl.encoder_layers) {
    RowMatrix q = l.self_attn.q.apply(h) * scaling;
    const RowMatrix k = l.self_attn.k.apply(h);
    const RowMatrix v = l.self_attn.v.apply(h);
    // Every position sees all n positions, later ones included. No padding mask is applied, so
    // padding ids would take part like any other token.
    RowMatrix a = attend(q, k, v, n, heads, [n](Eigen::Index) { return n; });
    h += l.self_attn.out.apply(a);
    l.self_attn_layer_norm.apply(h);
    h += feed_forward(impl.config.activation_function, l.fc1, l.fc2, h);
    l.final_layer_norm.apply(h);
  }
  return h;
}

std::expected<Eigen::VectorXf, std::string> MarianModel::decode(std::span<const std::uint32_t> ids,
                                                                const RowMatrix& enc,
                                                                std::size_t start) {
  Impl& impl = *impl_;
  if (ids.empty()) return std::unexpected(std::string("the decoder needs at least one token"));
  if (enc.cols() != impl.decoder_embedding().cols() || enc.rows() == 0) {
    return std::unexpected(std::string("encoder states do not fit the decoder"));
  }
  // All checks, embed's included, come before the first append, so a refused call leaves the
  // caches as they were. With decoder layers present, start 0 passes only on an empty cache.
  if (!impl.self_caches.empty() && static_cast<std::size_t>(impl.self_caches[0].length) != start) {
    return std::unexpected(
        fmt::format("decoder cache holds {} positions, not {}", impl.self_caches[0].length, start));
  }
  auto x = impl.embed(impl.decoder_embedding(), ids, start);
  if (!x) return std::unexpected(x.error());
  RowMatrix h = std::move(*x);
  const std::size_t heads = impl.config.decoder_attention_heads;
  const auto past = static_cast<Eigen::Index>(start);
  const Eigen::Index src = enc.rows();
  for (std::size_t li = 0; li < impl.decoder_layers.size(); ++li) {
    const auto& l = impl.decoder_layers[li];
    auto& self_cache = impl.self_caches[li];
    auto& cross_cache = impl.cross_caches[li];
    {
      RowMatrix q, k, v;
      project(l.self_attn, h, q, k, v);
      q *= impl.scaling;
      // The new keys go in before attend runs, because each position also attends to itself.
      self_cache.append(k, v);
      // Row i sees the cached past, the new rows before it and itself: with 3 past positions and 2
      // new ids, row 0 sees 4 keys and row 1 sees 5, so no row looks ahead.
      RowMatrix a = attend(q, self_cache.keys, self_cache.values, self_cache.length, heads,
                           [past](Eigen::Index i) { return past + i + 1; });
      h += l.self_attn.out.apply(a);
      l.self_attn_layer_norm.apply(h);
    }
    {
      // These keys and values depend on enc alone, so later passes reuse them. Clearing first
      // keeps append from adding behind old rows.
      if (!impl.cross_ready || cross_cache.length != src) {
        cross_cache.clear();
        cross_cache.append(l.encoder_attn.k.apply(enc), l.encoder_attn.v.apply(enc));
      }
      RowMatrix q = l.encoder_attn.q.apply(h) * impl.scaling;
      RowMatrix a = attend(q, cross_cache.keys, cross_cache.values, src, heads,
                           [src](Eigen::Index) { return src; });
      h += l.encoder_attn.out.apply(a);
      l.encoder_attn_layer_norm.apply(h);
    }
    h += feed_forward(impl.config.activation_function, l.fc1, l.fc2, h);
    l.final_layer_norm.apply(h);
  }
  impl.cross_ready = true;
  // Either matrix is vocabulary × d_model, so the product gives one score per token, with
  // final_logits_bias as the bias.
  const RowMatrix& head = impl.lm_head ? *impl.lm_head : impl.decoder_embedding();
  Eigen::VectorXf logits(head.rows());
  // Only the last row is scored; the earlier ones have done their work by filling the caches.
  gemv(head, h.row(h.rows() - 1).data(), impl.final_logits_bias.data(), logits.data());
  return logits;
}

}  // namespace velmo_app_lib::managers::translation
