// The raw adapter's gate: PRAGMA query_only against the adapter's own flag,
// and the first refusal of writes while it is set. A text let through still
// meets the dispatcher, which the adapter tells about its flag so that
// writes the prefix test misses are refused after parsing.
#include "vazizuvaruv/conn.h"
#include "conn/internal.h"
#include "lexer.h"

namespace vazizuvaruv::conn {

GateOutcome RawConn::gate(bool& adapter_flag, std::string_view sql) {
  const std::string_view text = lexer::trim_white(sql);
  // PRAGMA and its name are one separator apart however they were spaced.
  const std::optional<std::string> pragma = pragma_one_space(text);
  const std::string upper = lexer::ascii_upper(pragma ? std::string_view(*pragma) : text);
  if (upper.size() > 16 && upper.starts_with("PRAGMA QUERY_ONLY")) {
    if (upper.find('=') == std::string::npos) return QueryOnlyReport{adapter_flag};
    adapter_flag = pragma_flag(pragma_rhs(upper));
    return QueryOnlySet{};
  }
  if (adapter_flag && is_write_sql(upper)) return Refused{};
  return PassThrough{std::string(text)};
}

}  // namespace vazizuvaruv::conn
