// How the embedder's messages show a text and a number.
#pragma once

#include <string>
#include <string_view>

#include "base/quote.h"

namespace yqe_mcp_embed_core {

// A float in its shortest round-trip form, with an exponent below 1e-4 and
// from 1e16 on, else positional with at least one fractional digit.
std::string debug_float(double v);

// The text between double quotes, with '"', '\' and control characters (C1 included) escaped.
inline std::string debug_quote(std::string_view text) { return base::quote(text, {.c1_controls = true}); }

}  // namespace yqe_mcp_embed_core
