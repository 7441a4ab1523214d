// BertEmbedder: model choice, file resolution and loading in their fixed
// order, and encode() as one job on the embedder's private worker pool.
#include "yqe_mcp_embed_core/embedder.h"

#include <cstdlib>
#include <utility>

#include "base/ascii.h"
#include "base/utf8.h"
#include "bert.h"
#include "kernels.h"
#include "message_text.h"
#include "pool.h"
#include "tokenizer.h"
#include "unicode.h"
#include "yqe_mcp_embed_core/files.h"

namespace yqe_mcp_embed_core {
namespace {

// Worker names are "embed-pool-<i>": within Linux's 15 characters.
constexpr std::string_view kPoolThreadPrefix = "embed-pool-";

}  // namespace

// Everything encode() needs after loading. The kernel table is only pointed to, not owned; the
// remaining members belong to this object.
struct BertEmbedder::Impl {
  Tokenizer tokenizer;
  BertModel model;
  std::string prefix;
  Pooling pooling;
  const kernels::Table* kernels;
  std::unique_ptr<WorkerPool> workers;  // last member: its threads end first
};

// Trims whitespace and lowers ASCII letters before comparing, so " Mean " gives Pooling::Mean.
// Empty or blank text matches neither mode and ends in the error, which quotes the trimmed,
// lowered form.
std::expected<Pooling, EmbedError> parse_pooling(std::string_view text) {
  std::string_view trimmed = text;
  trimmed.remove_prefix(unicode::leading_whitespace(trimmed));
  // Measured on the view that has already lost its leading whitespace: for blank text that view is
  // empty here, so the same bytes are not removed twice.
  trimmed.remove_suffix(unicode::trailing_whitespace(trimmed));
  std::string mode(trimmed);
  for (char& c : mode) c = base::ascii_lower(c);
  if (mode == "cls") return Pooling::Cls;
  if (mode == "mean") return Pooling::Mean;
  return std::unexpected(EmbedError::hf_hub("invalid pooling mode " + debug_quote(mode) + "; valid: cls, mean"));
}

BertEmbedder::BertEmbedder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here, below Impl, because unique_ptr needs the
// complete type to delete it. A moved-from embedder holds a null impl_ and may only be assigned to
// or destroyed.
BertEmbedder::BertEmbedder(BertEmbedder&&) noexcept = default;
BertEmbedder& BertEmbedder::operator=(BertEmbedder&&) noexcept = default;
BertEmbedder::~BertEmbedder() = default;

std::expected<BertEmbedder, EmbedError> BertEmbedder::load_with(const std::optional<std::string>& model_id,
                                                                const std::optional<std::string>& revision,
                                                                Pooling pooling) {
  // A revision passed without a model id has no effect, since choose_model then takes both from
  // model_spec().
  ModelSpec spec = choose_model(model_id, revision);
  auto files = resolve_model_files_for(spec.model_id, spec.revision);
  if (!files) return std::unexpected(files.error());
  return load_from_files(spec.model_id, *files, pooling);
}

// Builds the parts in order of dependence: the geometry from config.json sets the tokenizer's
// length limit and the shape the weights are loaded with, so an unsuitable config is refused
// before the weights are opened. The first failure returns, and worker threads start only once all
// files have loaded.
std::expected<BertEmbedder, EmbedError> BertEmbedder::load_from_files(std::string_view model_id,
                                                                      const ModelFiles& files,
                                                                      Pooling pooling) {
  auto geometry = Geometry::from_config_file(files.config, model_id);
  if (!geometry) return std::unexpected(geometry.error());

  auto tokenizer = Tokenizer::from_file(files.tokenizer);
  if (!tokenizer) return std::unexpected(tokenizer.error());
  Truncation truncation;
  // Text that encodes to more tokens than the model has positions is cut at its right end instead
  // of being refused.
  truncation.max_length = static_cast<std::size_t>(geometry->max_position);
  truncation.stride = 0;
  truncation.strategy = Truncation::Strategy::LongestFirst;
  truncation.direction = Truncation::Direction::Right;
  if (auto set = tokenizer->set_truncation(truncation); !set) return std::unexpected(set.error());

  auto model = BertModel::load(files.weights, *geometry);
  if (!model) return std::unexpected(model.error());

  auto workers = WorkerPool::start(kPoolThreadPrefix, kPoolWorkers);
  if (!workers) return std::unexpected(EmbedError::thread_pool(workers.error()));

  std::string prefix;
  // Read once per load, so a later change of the variable does not reach an existing embedder. A
  // value that is not valid UTF-8 is ignored and the prefix stays empty.
  if (const char* env = std::getenv("YQE_MCP_EMBED_TEXT_PREFIX"); env && base::utf8::valid(env)) prefix = env;

  auto impl = std::make_unique<Impl>(Impl{std::move(*tokenizer), std::move(*model), std::move(prefix), pooling,
                                          &kernels::best(), std::move(*workers)});
  return BertEmbedder(std::move(impl));
}

std::expected<std::vector<float>, EmbedError> BertEmbedder::encode(std::string_view text) const {
  // Capturing by reference works because run() hands back the job's result, so the caller's text
  // outlives its use.
  return impl_->workers->run([&] { return encode_inner(text); });
}

// Runs inside the pool job and passes the same pool on to forward().
std::expected<std::vector<float>, EmbedError> BertEmbedder::encode_inner(std::string_view text) const {
  const Impl& m = *impl_;
  std::string joined;
  if (!m.prefix.empty()) {
    joined.reserve(m.prefix.size() + text.size());
    joined.append(m.prefix).append(text);
    // From here text views joined, which is why joined is declared outside the block: it must live
    // until the tokenizer has read it.
    text = joined;
  }
  auto encoding = m.tokenizer.encode(text, true);
  if (!encoding) return std::unexpected(encoding.error());
  return m.model.forward(encoding->ids, encoding->attention_mask, m.pooling, *m.workers, *m.kernels);
}

}  // namespace yqe_mcp_embed_core
