// Expression trees as deep as a long AND/OR chain: parse, copy, walk, print
// and destroy without recursion.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>

#include "ast.h"
#include "lexer.h"
#include "parser.h"

namespace vazizuvaruv::ast {
namespace {

// 50,000 terms make a left-deep tree of that height. The work runs on a
// thread with a 256 KiB stack, where a recursive destructor, copy or walk
// would overflow long before the bottom.
constexpr int kTerms = 50000;

void run_on_small_stack(const std::function<void()>& body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t th;
  auto trampoline = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&th, &attr, trampoline, const_cast<std::function<void()>*>(&body)), 0);
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
}

std::string long_chain(const char* op) {
  std::string sql = "SELECT * FROM t WHERE a = 0";
  for (int i = 1; i < kTerms; ++i) {
    sql += " ";
    sql += op;
    sql += " a = ";
    sql += std::to_string(i);
  }
  return sql;
}

TEST(Ast, DeepChainsParseCopyWalkAndDestroy) {
  run_on_small_stack([] {
    for (const char* op : {"OR", "AND"}) {
      auto stmt = parser::parse(long_chain(op));
      ASSERT_TRUE(stmt) << stmt.error().text();
      const Expr& where = *stmt->as<SelectStmt>()->where_clause;

      Stmt copy = *stmt;  // deep copy of the whole statement
      std::size_t nodes = 0, literals = 0;
      walk_preorder(*copy.as<SelectStmt>()->where_clause, [&](const Expr& e) {
        ++nodes;
        if (e.as<Expr::Literal>()) ++literals;
      });
      EXPECT_EQ(literals, static_cast<std::size_t>(kTerms));
      EXPECT_EQ(nodes, static_cast<std::size_t>(kTerms) * 4 - 1);

      // Copies are independent and print alike.
      Expr assigned;
      assigned = where;
      EXPECT_EQ(debug_string(assigned).size(), debug_string(where).size());
      stmt = Stmt{};  // the original goes first; the copies stay valid
      std::size_t again = 0;
      walk_preorder(assigned, [&](const Expr&) { ++again; });
      EXPECT_EQ(again, nodes);
    }
  });
}

TEST(Ast, WalkOrder) {
  auto stmt = parser::parse("SELECT * FROM t WHERE a IN (1, 2) AND NOT coalesce(b, 3) = datetime(c, 'x')");
  ASSERT_TRUE(stmt);
  std::vector<std::string> seen;
  walk_preorder(*stmt->as<SelectStmt>()->where_clause, [&](const Expr& e) {
    if (auto* c = e.as<Expr::Column>()) seen.push_back(c->name);
    if (auto* l = e.as<Expr::Literal>()) seen.push_back(debug_value(l->value));
    if (auto* b = e.as<Expr::Binary>()) seen.push_back(b->op);
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"AND", "a", "1", "2", "=", "b", "3", "c", "'x'"}));
}

TEST(Ast, MoveAssignFreesOldTree) {
  run_on_small_stack([] {
    auto a = parser::parse(long_chain("OR"));
    auto b = parser::parse("SELECT * FROM t WHERE x = 1");
    ASSERT_TRUE(a && b);
    Expr e = *a->as<SelectStmt>()->where_clause;
    e = *b->as<SelectStmt>()->where_clause;  // drops the deep tree iteratively
    EXPECT_EQ(debug_string(e), "(= x 1)");
  });
}

// Statement texts are trimmed of white space by code point: ASCII and
// Unicode spaces at either end, with ASCII ends taken without decoding and
// bytes that are no UTF-8 never taken for space.
TEST(Lexer, TrimWhiteByCodePoint) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\n\r\v\f", ""},
      {"SELECT 1", "SELECT 1"},
      {"\n  SELECT 1;\t ", "SELECT 1;"},
      {"\xC2\xA0x\xC2\xA0", "x"},                   // no-break spaces
      {" x \xE2\x80\x80\xE3\x80\x80", "x"},        // U+2000, U+3000 after ASCII
      {"\xC2\x85", ""},                               // U+0085 alone
      {"\xE2\x80\xA8 a b \xE2\x80\xA9", "a b"},      // line and paragraph separators
      {"a \xC2", "a \xC2"},                             // a cut-off sequence is no space
      {"\x85 x", "\x85 x"},                             // nor a stray continuation byte
      {" \xC3\xA9t\xC3\xA9 ", "\xC3\xA9t\xC3\xA9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(lexer::trim_white(in), want) << in;
}

}  // namespace
}  // namespace vazizuvaruv::ast
