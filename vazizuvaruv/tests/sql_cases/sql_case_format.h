// The SQL case files, tests/data/*.test: what a file holds and the syntax
// of the values in it. The same files feed the Python surface's tests.
//
// A file is a list of records separated by blank lines. A record is a
// directive line, input lines, a line "----" and the expected output lines:
//
//   tokens       input: SQL text (lines joined with \n); output: the tokens
//   parse        input: SQL text; output: the statement dump or "error: ..."
//   catalog      input: one DDL statement per line, applied in order to one
//                catalog; output: "error <n>: ..." per failing line, then
//                the catalog dump
//   affinity     input: one declared type per line; output: one affinity each
//   coerce AFF   input: one value per line (1, 1.5r, 'text', x'0a', NULL);
//                output: the coerced value per line
//   float        input: one number per line; output: render_float_text each
//   setup        input: a fresh database in a temporary file, built line by
//                line: SQL DDL (CREATE TABLE makes the table's tree), and
//                  row TABLE [ROWID:] v1, v2, ...    one stored row (rowid
//                                                    default: highest + 1)
//                  series TABLE FROM TO v1, v2, ...  one row per i in FROM..TO
//                                                    with {i} replaced by i
//                output: "ok", or "error <n>: ..." per failing line
//   query        input: option lines, then one SELECT, INSERT, UPDATE or
//                DELETE run through the executor against the last setup:
//                  params v1, v2, ...         positional parameters
//                  named a=v1, b=v2           the named mapping (`named` alone: empty)
//                  index TABLE c1 c2 ...      lend the table's column index on these columns
//                  ordered TABLE c            lend the table's ordered index on c
//                  counters                   also print the scan counters
//                  conflict TABLE             lend the table's conflict index
//                  batch v1, v2, ...          (repeated) run the INSERT once per
//                                             batch line, as executemany does
//                  check                      build every lent index before a
//                                             write, compare each with a fresh
//                                             build after it
//                  gen                        after a write, print the table's
//                                             write generation as stored
//                The id index is always lent; a write is also lent every
//                index kept for its table.
//                Lent indexes stay with the setup, built once, like a
//                connection's. Output: the column names joined by " | ", one
//                line per row (values as 1, 1.5r, 'text', x'0aff', NULL), then
//                with `counters` the line "counters: full_scans=N cells=N
//                examined=0|1"; or "error <Kind>: <message>". A write
//                prints "rows N lastrowid L", then "gen N" and "check ok" (or
//                the indexes that differ) as asked.
//   txn          input: begin, commit or rollback on the last setup's store;
//                writes run inside that transaction until it ends (a
//                rollback resets the kept indexes, as a connection does).
//                Output: "ok" or the error.
//
// Connection sessions (statements through the engine connection's
// dispatcher; connections are named, NAME defaults to "main"):
//   db                      a fresh temporary directory; closes every connection
//   open NAME [readonly] [FILE]   opens FILE (default cases.db) in it
//   close NAME              releases the connection (no rollback, no flush)
//   touch FILE              creates an empty file
//   exec [NAME]             input: option lines `params ...`, `named ...`,
//                           `refused` (a raw adapter's write refusal), then
//                           the SQL (lines joined with \n; \t is a tab)
//   many [NAME]             input: `row v1, v2` lines (none: an empty list),
//                           then the SQL of executemany
//   commit [NAME], rollback [NAME]   the connection's own operations
//   state [NAME] [TABLE ...]         flags, then per table its root, indexes,
//                           memos and content generation
// A result prints its column names and rows as `query` does, or
// "rowcount N" (and " lastrowid N") when it has no columns; an error prints
// "error <Kind>: <message>".
//
// The connection harness runs every setup, query and txn record again
// with the statements fed through a writer connection's dispatcher: DDL
// lines of setups, the queries (`batch` lines through executemany) and
// begin / commit / rollback. An `index` or `ordered` option becomes a
// CREATE INDEX, since the connection lends the declared indexes; the
// `counters`, `check` and `gen` lines are not compared.
//
// Values in these files: integers, reals with a trailing r (1.5r, nanr,
// -infr), 'text' ('' for a quote), x'hex', NULL.
//
// Lines starting with '#' outside a record are comments.
#pragma once

#include <string>
#include <vector>

#include "ravezeveze/codec.h"

namespace vazizuvaruv::sql_cases {

using ravezeveze::Value;

// One record: where it starts, its directive line, its input lines and the
// expected output lines.
struct Record {
  std::string file;
  int line = 0;
  std::string directive;
  std::vector<std::string> input;
  std::vector<std::string> expected;
};

// A value as written in the files; a quoted text is taken as is.
Value parse_value(const std::string& s);
// A value item of a list; 'it''s' holds one quote.
Value parse_item(const std::string& item);
// Splits "a, 'b,c', x'00'" at the commas outside quotes; items trimmed.
std::vector<std::string> split_values(const std::string& s);
// A list of value items.
std::vector<Value> parse_values(const std::string& s);

std::string join(const std::vector<std::string>& v, const char* sep);
// The line's words, split at spaces.
std::vector<std::string> words(const std::string& line);
std::string replace_all(std::string s, const std::string& from, const std::string& to);

}  // namespace vazizuvaruv::sql_cases
