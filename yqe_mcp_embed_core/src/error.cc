/*
 * Turns an EmbedError into readable text by putting a label chosen by its kind before the stored
 * message: a Config error holding "bad size" reads "config error: bad size".
 */
#include "yqe_mcp_embed_core/error.h"

namespace yqe_mcp_embed_core {

std::string EmbedError::text() const {
  std::string prefix;
  switch (kind()) {
    case Kind::Io: prefix = "io error: "; break;
    case Kind::Tensor: prefix = std::string(kTensorLibraryName) + " tensor error: "; break;
    case Kind::Safetensors: prefix = "safetensors error: "; break;
    case Kind::Tokenizer: prefix = "tokenizer error: "; break;
    case Kind::HfHub: prefix = "hf-hub error: "; break;
    case Kind::Config: prefix = "config error: "; break;
    case Kind::ThreadPool: prefix = "thread pool error: "; break;
  }
  return prefix + message();
}

}  // namespace yqe_mcp_embed_core
