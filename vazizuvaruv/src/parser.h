// The statement parser: one SQL text in, one Stmt out, or an Operational
// EngineError whose message names the refused construct. Hand-written
// recursive descent over the lexer's tokens; no recovery, no partial result.
//
// Supported: single-table SELECT with a fixed clause order, single-row INSERT
// with OR IGNORE / OR REPLACE / ON CONFLICT, UPDATE, DELETE. DDL, PRAGMA and
// EXPLAIN pass through as Stmt::Ddl {kind, sql} for the DDL interpretation.
// A statement has no terminator: a ';' after SELECT/INSERT/UPDATE/DELETE is a
// trailing token (a DDL text keeps it as its last word).
#pragma once

#include <string_view>

#include "ast.h"
#include "vazizuvaruv/error.h"

namespace vazizuvaruv::parser {

Result<ast::Stmt> parse(std::string_view sql);

}  // namespace vazizuvaruv::parser
