// EmbedError: the one error type of the text embedder. Every failure of
// model selection, file resolution, loading, tokenisation and the forward
// pass is one of its variants; its text (a fixed prefix per variant, then
// the carried text) is what reaches Python unchanged.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace yqe_mcp_embed_core {

// Short name of the tensor code, at the head of every Tensor error text.
inline constexpr std::string_view kTensorLibraryName = "bert";

enum class EmbedErrorKind {
  Io,           // "io error: "
  Tensor,       // kTensorLibraryName + " tensor error: "
  Safetensors,  // "safetensors error: "
  Tokenizer,    // "tokenizer error: "
  HfHub,        // "hf-hub error: "
  Config,       // "config error: "
  ThreadPool,   // "thread pool error: "
};

// message() is the carried text, without the variant's prefix.
class EmbedError : public base::Error<EmbedErrorKind> {
 public:
  using Kind = EmbedErrorKind;

  EmbedError(Kind kind, std::string message) : Error(kind, std::move(message)) {}

  static EmbedError io(std::string m) { return {Kind::Io, std::move(m)}; }
  static EmbedError tensor(std::string m) { return {Kind::Tensor, std::move(m)}; }
  static EmbedError safetensors(std::string m) { return {Kind::Safetensors, std::move(m)}; }
  static EmbedError tokenizer(std::string m) { return {Kind::Tokenizer, std::move(m)}; }
  static EmbedError hf_hub(std::string m) { return {Kind::HfHub, std::move(m)}; }
  static EmbedError config(std::string m) { return {Kind::Config, std::move(m)}; }
  static EmbedError thread_pool(std::string m) { return {Kind::ThreadPool, std::move(m)}; }

  // The display form: prefix, then the carried text.
  std::string text() const;
};

}  // namespace yqe_mcp_embed_core
