#include "torma/engine/translator.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "torma/engine/errors.h"
#include "torma/engine/functions.h"
#include "torma/engine/types.h"
#include "torma/common/error.h"
#include "torma/common/spark_sql_lexer.h"
#include "torma/common/strings.h"
#include "torma/common/utf8.h"

namespace torma::engine {
namespace {

enum class Kind { Space, Comment, Word, Ident, String, Number, LParen, RParen, Comma, Dot, Semicolon, Op };

struct Token {
  Kind kind;
  std::size_t begin;
  std::size_t end;
  std::string value;  // unquoted identifier, decoded string, number digits, number suffix
  std::string suffix;
  long match = -1;  // for parentheses: index of the partner
};

using common::ascii_iequals;
using common::ascii_lower;
using common::ascii_upper;

class Translator {
 public:
  explicit Translator(std::string_view text, TranslationOptions options = {}) : src_(text), options_(options) {}

  SparkStatement statement() {
    tokenize();
    SparkStatement st;
    const std::size_t e = toks_.size();
    std::size_t i = next_sig(0, e);
    const bool cache = is_word(i, e, "CACHE");
    if (!cache && !is_word(i, e, "UNCACHE")) return st;
    st.kind = cache ? SparkStatement::Kind::CacheTable : SparkStatement::Kind::UncacheTable;
    const char* const usage = cache ? "Expected: CACHE [LAZY] TABLE <name> [[AS] <query>]"
                                    : "Expected: UNCACHE TABLE [IF EXISTS] <name>";
    i = next_sig(i + 1, e);
    // LAZY only defers the materialisation; the rows are the same, so it is materialised now.
    if (cache && is_word(i, e, "LAZY")) i = next_sig(i + 1, e);
    if (!is_word(i, e, "TABLE")) fail(usage);
    i = next_sig(i + 1, e);
    if (!cache && is_word(i, e, "IF")) {
      const std::size_t x = next_sig(i + 1, e);
      if (!is_word(x, e, "EXISTS")) fail(usage);
      st.if_exists = true;
      i = next_sig(x + 1, e);
    }
    if (i >= e || (toks_[i].kind != Kind::Word && toks_[i].kind != Kind::Ident)) fail(usage);
    st.table = toks_[i].value;
    i = next_sig(i + 1, e);
    if (i < e && toks_[i].kind == Kind::Dot) fail("A temporary view name cannot have a database prefix");
    auto at_end = [&](std::size_t j) {
      if (j < e && toks_[j].kind == Kind::Semicolon) j = next_sig(j + 1, e);
      return j >= e;
    };
    if (at_end(i)) return st;
    if (!cache) fail(usage);
    if (is_word(i, e, "OPTIONS")) fail("CACHE TABLE ... OPTIONS is not supported");
    if (is_word(i, e, "AS")) i = next_sig(i + 1, e);
    if (at_end(i)) fail(usage);
    st.query = std::string(src_.substr(toks_[i].begin));
    return st;
  }

  Translation run() {
    tokenize();
    Translation t;
    for (const Token& tok : toks_) {
      if (tok.kind == Kind::Space || tok.kind == Kind::Comment) continue;
      t.starts_with_with = tok.kind == Kind::Word && ascii_iequals(tok.value, "WITH");
      break;
    }
    plan_bucket_joins();
    t.sql = emit(0, toks_.size());
    t.identifiers = std::move(identifiers_);
    // A name the text defines itself (WITH name AS (...)) is the text's own wherever it appears.
    const std::vector<std::string> defined = defined_names();
    for (auto& name : table_names_) {
      const bool own = std::any_of(defined.begin(), defined.end(),
                                   [&](const std::string& d) { return ascii_iequals(d, name.name); });
      if (own) {
        other_identifiers_.push_back(std::move(name.name));
      } else {
        t.table_names.push_back(std::move(name));
      }
    }
    t.other_identifiers = std::move(other_identifiers_);
    t.ranks_in_partitions = ranks_in_partitions_;
    return t;
  }

 private:
  [[noreturn]] void fail(const std::string& message) const {
    throw SQLError(message, std::string(src_));
  }

  // ---- tokens ------------------------------------------------------------------------------
  // The shared Spark SQL lexer's tokens, with punctuation told apart, parentheses paired and
  // string literals decoded.
  void tokenize() {
    if (tokenized_) return;  // the statement's kind and its translation read the same tokens
    tokenized_ = true;
    namespace lex = common::spark_sql;
    std::vector<std::size_t> open;
    lex::Lexer lexer(src_);
    try {
      while (auto lexed = lexer.next()) {
        Token tok{Kind::Op, lexed->begin, lexed->end, std::move(lexed->value), std::move(lexed->suffix), -1};
        const std::string_view text = src_.substr(tok.begin, tok.end - tok.begin);
        switch (lexed->kind) {
          case lex::TokenKind::Space: tok.kind = Kind::Space; break;
          case lex::TokenKind::Comment: tok.kind = Kind::Comment; break;
          case lex::TokenKind::Word: tok.kind = Kind::Word; break;
          case lex::TokenKind::QuotedIdentifier: tok.kind = Kind::Ident; break;
          case lex::TokenKind::Number: tok.kind = Kind::Number; break;
          case lex::TokenKind::String:
            tok.kind = Kind::String;
            tok.value = lex::decode_string_literal(text);
            break;
          case lex::TokenKind::Punct:
            if (text == "(") {
              tok.kind = Kind::LParen;
              open.push_back(toks_.size());
            } else if (text == ")") {
              tok.kind = Kind::RParen;
              if (!open.empty()) {
                tok.match = static_cast<long>(open.back());
                toks_[open.back()].match = static_cast<long>(toks_.size());
                open.pop_back();
              }
            } else if (text == ",") {
              tok.kind = Kind::Comma;
            } else if (text == ".") {
              tok.kind = Kind::Dot;
            } else if (text == ";") {
              tok.kind = Kind::Semicolon;
            }
            break;
        }
        if (tok.kind != Kind::String && tok.kind != Kind::Ident && tok.kind != Kind::Word &&
            tok.kind != Kind::Number) {
          tok.value = std::string(text);
        }
        toks_.push_back(std::move(tok));
      }
    } catch (const lex::LexError& e) {
      fail(e.message());
    }
  }

  // ---- helpers over tokens ---------------------------------------------------------------
  std::size_t next_sig(std::size_t i, std::size_t end) const {
    while (i < end && (toks_[i].kind == Kind::Space || toks_[i].kind == Kind::Comment)) ++i;
    return i;
  }
  long prev_sig(std::size_t i, std::size_t begin) const {
    while (i > begin) {
      --i;
      if (toks_[i].kind != Kind::Space && toks_[i].kind != Kind::Comment) return static_cast<long>(i);
    }
    return -1;
  }
  bool is_word(std::size_t i, std::size_t end, std::string_view w) const {
    return i < end && toks_[i].kind == Kind::Word && ascii_iequals(toks_[i].value, w);
  }
  std::string text(std::size_t b, std::size_t e) const {
    if (b >= e) return {};
    return std::string(src_.substr(toks_[b].begin, toks_[e - 1].end - toks_[b].begin));
  }
  // The value of a range made only of string literals (adjacent literals concatenate).
  std::optional<std::string> literal(std::size_t b, std::size_t e) const {
    std::optional<std::string> v;
    for (std::size_t i = b; i < e; ++i) {
      const Token& t = toks_[i];
      if (t.kind == Kind::Space || t.kind == Kind::Comment) continue;
      if (t.kind != Kind::String) return std::nullopt;
      v = v.value_or("") + t.value;
    }
    return v;
  }

  // ---- table names -------------------------------------------------------------------------
  // The token at i names a table in a query's FROM or JOIN clause, where another table may stand
  // in with the same alias: FROM or JOIN before it (not IS DISTINCT FROM), no dot, call or column
  // list after it, and no parentheses around it but a subquery's (FROM also separates the
  // arguments of EXTRACT, TRIM and SUBSTRING). A name this cannot place is left as written.
  bool names_a_table(std::size_t i) const {
    const long before_name = prev_sig(i, 0);
    if (before_name < 0) return false;
    const auto prev = static_cast<std::size_t>(before_name);
    if (!is_word(prev, i, "FROM") && !is_word(prev, i, "JOIN")) return false;
    if (toks_[i].kind == Kind::Word) {
      // Words the emission rewrites with what follows them.
      for (const char* w : {"INTERVAL", "ORDER", "SORT", "DISTRIBUTE", "LEFT", "LIKE", "ILIKE"}) {
        if (ascii_iequals(toks_[i].value, w)) return false;
      }
    }
    if (is_word(prev, i, "FROM")) {
      const long before = prev_sig(prev, 0);
      if (before >= 0 && is_word(static_cast<std::size_t>(before), i, "DISTINCT")) return false;
    }
    const std::size_t n = next_sig(i + 1, toks_.size());
    if (n < toks_.size() && (toks_[n].kind == Kind::Dot || toks_[n].kind == Kind::LParen)) return false;
    const long open = enclosing_parenthesis(i);
    if (open < 0) return true;
    const std::size_t first = next_sig(static_cast<std::size_t>(open) + 1, i);
    return is_word(first, i, "SELECT") || is_word(first, i, "WITH");
  }
  long enclosing_parenthesis(std::size_t i) const {
    for (long j = static_cast<long>(i) - 1; j >= 0; --j) {
      if (toks_[j].kind == Kind::LParen) return j;
      if (toks_[j].kind == Kind::RParen && toks_[j].match >= 0) j = toks_[j].match;
    }
    return -1;
  }
  // Whether the table name at i has an alias of its own: AS, a quoted name or a word that
  // begins no clause follows. nullopt where the text does not tell.
  std::optional<bool> table_alias_follows(std::size_t i) const {
    static constexpr std::string_view clause_words[] = {
        "WHERE", "GROUP", "ORDER", "SORT", "CLUSTER", "DISTRIBUTE", "HAVING", "LIMIT", "OFFSET", "FETCH",
        "QUALIFY", "WINDOW", "JOIN", "INNER", "LEFT", "RIGHT", "FULL", "OUTER", "CROSS", "NATURAL", "SEMI",
        "ANTI", "ASOF", "POSITIONAL", "ON", "USING", "UNION", "EXCEPT", "INTERSECT", "MINUS", "LATERAL",
        "TABLESAMPLE", "PIVOT", "UNPIVOT", "SELECT", "FROM", "WITH", "VALUES", "TIMESTAMP", "VERSION", "FOR"};
    const std::size_t n = next_sig(i + 1, toks_.size());
    if (n >= toks_.size()) return false;
    switch (toks_[n].kind) {
      case Kind::RParen:
      case Kind::Comma:
      case Kind::Semicolon:
        return false;
      case Kind::Ident:
        return true;
      case Kind::Word:
        if (ascii_iequals(toks_[n].value, "AS")) return true;
        for (const std::string_view w : clause_words) {
          if (ascii_iequals(toks_[n].value, w)) {
            // Names that are no clause's words in Spark; after a table they read as time travel.
            if (w == "TIMESTAMP" || w == "VERSION" || w == "FOR") return std::nullopt;
            return false;
          }
        }
        return true;
      default:
        return std::nullopt;
    }
  }
  // The names the text gives its own subqueries: `name AS (` or `name (columns) AS (`.
  std::vector<std::string> defined_names() const {
    std::vector<std::string> names;
    const std::size_t e = toks_.size();
    for (std::size_t i = 0; i < e; ++i) {
      if (toks_[i].kind != Kind::Word && toks_[i].kind != Kind::Ident) continue;
      std::size_t n = next_sig(i + 1, e);
      if (n < e && toks_[n].kind == Kind::LParen && toks_[n].match > static_cast<long>(n)) {
        n = next_sig(static_cast<std::size_t>(toks_[n].match) + 1, e);
      }
      if (!is_word(n, e, "AS")) continue;
      n = next_sig(n + 1, e);
      while (is_word(n, e, "NOT") || is_word(n, e, "MATERIALIZED")) n = next_sig(n + 1, e);
      if (n < e && toks_[n].kind == Kind::LParen) names.push_back(toks_[i].value);
    }
    return names;
  }
  // Every identifier token passes here once as it is emitted.
  void note_identifier(std::size_t i) {
    identifiers_.push_back(toks_[i].value);
    if (i == table_name_) return;
    const long prev = prev_sig(i, 0);
    const std::size_t n = next_sig(i + 1, toks_.size());
    const bool qualified = (prev >= 0 && toks_[prev].kind == Kind::Dot) ||
                           (n < toks_.size() && toks_[n].kind == Kind::Dot);
    // A name after AS is an alias (or a type), which names no view.
    const bool alias = prev >= 0 && is_word(static_cast<std::size_t>(prev), i, "AS");
    if (!qualified && !alias) other_identifiers_.push_back(toks_[i].value);
  }

  // ---- emission ----------------------------------------------------------------------------
  std::string emit(std::size_t b, std::size_t e) {
    ++emit_depth_;
    struct Leave {
      int& depth;
      ~Leave() { --depth; }
    } leave{emit_depth_};
    std::string out;
    out.reserve(64);
    for (std::size_t i = b; i < e; ++i) {
      if (!bucket_splices_.empty()) {
        if (const auto s = bucket_splices_.find(i); s != bucket_splices_.end() && s->second.end <= e) {
          out += bucket_splice(s->second);
          i = s->second.end - 1;
          continue;
        }
      }
      const Token& t = toks_[i];
      switch (t.kind) {
        case Kind::Space:
          out += t.value;
          break;
        case Kind::Comment:
          out += ' ';
          break;
        case Kind::String: {
          std::string v = t.value;
          std::size_t last = i;
          for (std::size_t j = next_sig(i + 1, e); j < e && toks_[j].kind == Kind::String; j = next_sig(j + 1, e)) {
            v += toks_[j].value;
            last = j;
          }
          out += quote_literal(v);
          i = last;
          break;
        }
        case Kind::Ident:
          if (table_name(i, out, [&] {
                note_identifier(i);
                out += quote_identifier(t.value);
              })) {
            break;
          }
          note_identifier(i);
          out += quote_identifier(t.value);
          break;
        case Kind::Number:
          out += number(t);
          break;
        case Kind::Semicolon:
          if (next_sig(i + 1, e) < e) fail("Only one statement can be run at a time");
          break;
        case Kind::Op:
          out += t.value == "<=>" ? " IS NOT DISTINCT FROM " : t.value;
          break;
        case Kind::Word:
          if (table_name(i, out, [&] { word(i, e, out); })) break;
          i = word(i, e, out);
          break;
        default:
          out += t.value;
          break;
      }
    }
    return out;
  }

  // Emits the token at i through `write` and records it when it is a table name of the whole
  // statement's text (names inside rewritten pieces are left as written).
  template <typename Write>
  bool table_name(std::size_t i, std::string& out, Write write) {
    if (emit_depth_ != 1 || !names_a_table(i)) return false;
    const std::optional<bool> aliased = table_alias_follows(i);
    if (!aliased) return false;
    const std::size_t begin = out.size();
    table_name_ = i;
    write();
    table_name_ = kNoToken;
    table_names_.push_back(Translation::TableName{begin, out.size(), toks_[i].value, *aliased});
    return true;
  }

  static std::string number(const Token& t) {
    if (t.suffix.empty()) return t.value;
    static const std::pair<const char*, const char*> types[] = {
        {"L", "BIGINT"}, {"S", "SMALLINT"}, {"Y", "TINYINT"}, {"D", "DOUBLE"}, {"F", "FLOAT"}, {"BD", "DECIMAL(38,18)"}};
    for (const auto& [s, type] : types) {
      if (t.suffix == s) {
        if (t.suffix == "BD") {
          // The literal's own precision and scale, as Spark types it.
          const std::size_t dot = t.value.find('.');
          const std::size_t scale = dot == std::string::npos ? 0 : t.value.size() - dot - 1;
          std::size_t digits = 0;
          for (char c : t.value) digits += std::isdigit(static_cast<unsigned char>(c)) ? 1 : 0;
          const std::size_t precision = std::max<std::size_t>(digits, scale == 0 ? 1 : scale);
          return fmt::format("CAST({} AS DECIMAL({},{}))", t.value, std::min<std::size_t>(precision, 38), scale);
        }
        return fmt::format("CAST({} AS {})", t.value, type);
      }
    }
    return t.value;
  }

  // Handles the word at i; returns the index of the last token consumed.
  std::size_t word(std::size_t i, std::size_t e, std::string& out) {
    const Token& t = toks_[i];
    note_identifier(i);
    if (!t.value.empty() && std::isdigit(static_cast<unsigned char>(t.value[0]))) {
      out += quote_identifier(t.value);
      return i;
    }
    const long prev = prev_sig(i, 0);
    if (prev >= 0 && toks_[prev].kind == Kind::Dot) {  // a qualified name's part
      out += t.value;
      return i;
    }
    const std::string w = ascii_upper(t.value);
    const std::size_t n = next_sig(i + 1, e);
    if (n < e && toks_[n].kind == Kind::LParen && toks_[n].match > static_cast<long>(n) &&
        static_cast<std::size_t>(toks_[n].match) < e) {
      if (w == "WINDOW") return window_call(i, n, e, out);
      if (w == "CAST") return cast(n, out);
      if (w == "RANK") {
        if (const auto last = rank_in_partitions(n, e, out)) return *last;
      }
      const std::string lower = ascii_lower(t.value);
      if (const SparkFunction* f = find_spark_function(lower)) return call(*f, i, n, e, out);
      if (const SparkAggregate* f = find_spark_aggregate(lower)) return aggregate_call(*f, i, n, e, out);
      out += t.value;
      return i;
    }
    if (w == "DISTRIBUTE" && is_word(n, e, "BY")) return skip_distribute_by(n + 1, e, out);
    if ((w == "ORDER" || w == "SORT") && is_word(n, e, "BY")) return order_by(n, e, out);
    if (w == "LEFT" && (is_word(n, e, "SEMI") || is_word(n, e, "ANTI"))) return i;  // DuckDB: SEMI JOIN
    if (w == "INTERVAL") return interval(i, e, out);
    if ((w == "LIKE" || w == "ILIKE") && n < e && toks_[n].kind == Kind::String) return like(i, n, e, out);
    out += t.value;
    return i;
  }

  // Spark's LIKE escapes with a backslash by default; DuckDB's has no escape unless told.
  std::size_t like(std::size_t i, std::size_t first, std::size_t e, std::string& out) {
    std::string pattern;
    std::size_t last = first;
    for (std::size_t j = first; j < e && toks_[j].kind == Kind::String; j = next_sig(j + 1, e)) {
      pattern += toks_[j].value;
      last = j;
    }
    out += toks_[i].value + " " + quote_literal(pattern);
    if (pattern.find('\\') != std::string::npos && !is_word(next_sig(last + 1, e), e, "ESCAPE")) {
      out += " ESCAPE '\\'";
    }
    return last;
  }

  // Spark's non-ANSI cast: NULL for values it cannot convert, integers truncated toward zero
  // (DuckDB rounds), timestamps to integers as epoch seconds; Spark's type syntax.
  std::size_t cast(std::size_t lparen, std::string& out) {
    const std::size_t rparen = static_cast<std::size_t>(toks_[lparen].match);
    std::size_t as = rparen;
    for (std::size_t j = lparen + 1; j < rparen; ++j) {
      if (toks_[j].kind == Kind::LParen && toks_[j].match > 0) {
        j = static_cast<std::size_t>(toks_[j].match);
      } else if (toks_[j].kind == Kind::Word && ascii_iequals(toks_[j].value, "AS")) {
        as = j;
      }
    }
    if (as == rparen) fail("CAST needs AS and a type");
    const std::string value = emit(lparen + 1, as);
    const std::string spark_type = text(next_sig(as + 1, rparen), rparen);
    std::string type;
    try {
      type = duckdb_type_for_spark(spark_type);
    } catch (const torma::common::Error& e) {
      fail(e.message());
    }
    if (type == "TINYINT" || type == "SMALLINT" || type == "INTEGER" || type == "BIGINT") {
      out += "torma_cast_" + ascii_lower(type) + "(" + value + ")";
    } else {
      out += "TRY_CAST(" + value + " AS " + type + ")";
    }
    return rparen;
  }

  // ORDER BY (and SORT BY) items with Spark's default null ordering written out: NULLS FIRST
  // when ascending, NULLS LAST when descending; an explicit NULLS clause is kept.
  std::size_t order_by(std::size_t by, std::size_t e, std::string& out) {
    static const char* const stops[] = {"LIMIT", "OFFSET", "ROWS", "RANGE", "GROUPS", "WINDOW", "UNION",
                                        "INTERSECT", "EXCEPT", "MINUS", "FETCH", "DISTRIBUTE", "CLUSTER"};
    out += "ORDER BY";
    std::size_t j = by + 1;
    std::size_t last = by;
    while (j < e) {
      // One item: up to a comma or the end of the list, at this depth.
      std::size_t k = j;
      bool has_nulls = false;
      long last_word = -1;
      bool done = false;
      while (k < e) {
        const Token& t = toks_[k];
        if (t.kind == Kind::LParen && t.match > 0 && static_cast<std::size_t>(t.match) < e) {
          k = static_cast<std::size_t>(t.match) + 1;
          last_word = -1;
          continue;
        }
        if (t.kind == Kind::RParen || t.kind == Kind::Semicolon || t.kind == Kind::Comma) break;
        if (t.kind == Kind::Word) {
          const std::string w = ascii_upper(t.value);
          bool stop = false;
          for (const char* st : stops) stop = stop || w == st;
          if (stop) {
            done = true;
            break;
          }
          has_nulls = has_nulls || w == "NULLS";
          last_word = static_cast<long>(k);
        } else if (t.kind != Kind::Space && t.kind != Kind::Comment) {
          last_word = -1;
        }
        ++k;
      }
      if (next_sig(j, k) >= k) break;  // nothing left: not an item
      // Trailing blanks stay after the inserted words.
      std::size_t item_end = k;
      while (item_end > j && (toks_[item_end - 1].kind == Kind::Space || toks_[item_end - 1].kind == Kind::Comment)) {
        --item_end;
      }
      out += emit(j, item_end);
      if (!has_nulls) {
        const bool desc = last_word >= 0 && ascii_iequals(toks_[last_word].value, "DESC");
        out += desc ? " NULLS LAST" : " NULLS FIRST";
      }
      out += emit(item_end, k);
      last = k - 1;
      if (done || k >= e || toks_[k].kind != Kind::Comma) break;
      out += ',';
      last = k;
      j = k + 1;
    }
    return last;
  }

  std::size_t skip_distribute_by(std::size_t j, std::size_t e, std::string& out) {
    static const char* const stops[] = {"SORT", "LIMIT", "OFFSET", "WINDOW", "UNION", "INTERSECT",
                                        "EXCEPT", "MINUS", "ORDER", "CLUSTER"};
    std::size_t last = j - 1;
    while (j < e) {
      const Token& t = toks_[j];
      if (t.kind == Kind::LParen && t.match > 0) {
        j = static_cast<std::size_t>(t.match) + 1;
        last = j - 1;
        continue;
      }
      if (t.kind == Kind::RParen || t.kind == Kind::Semicolon) break;
      if (t.kind == Kind::Word) {
        const std::string w = ascii_upper(t.value);
        bool stop = false;
        for (const char* s : stops) stop = stop || w == s;
        if (stop) break;
      }
      last = j++;
    }
    out += ' ';
    return last;
  }

  struct Args {
    std::vector<CallArgument> list;
  };

  Args arguments(std::size_t lparen) {
    Args a;
    const std::size_t rparen = static_cast<std::size_t>(toks_[lparen].match);
    std::size_t start = lparen + 1;
    auto push = [&](std::size_t b, std::size_t e) {
      CallArgument arg;
      arg.sql = emit(b, e);
      arg.spark_text = text(next_sig(b, e), e);
      arg.literal = literal(b, e);
      a.list.push_back(std::move(arg));
    };
    for (std::size_t j = lparen + 1; j < rparen; ++j) {
      const Token& t = toks_[j];
      if (t.kind == Kind::LParen && t.match > 0) {
        j = static_cast<std::size_t>(t.match);
      } else if (t.kind == Kind::Comma) {
        push(start, j);
        start = j + 1;
      }
    }
    if (next_sig(start, rparen) < rparen || !a.list.empty()) push(start, rparen);
    return a;
  }

  std::size_t call(const SparkFunction& f, std::size_t name, std::size_t lparen, std::size_t e, std::string& out) {
    Args a = arguments(lparen);
    const int count = static_cast<int>(a.list.size());
    if (count < f.min_args || (f.max_args >= 0 && count > f.max_args)) {
      fail(fmt::format("Invalid number of arguments for function {}: {} given", toks_[name].value, count));
    }
    std::size_t last = static_cast<std::size_t>(toks_[lparen].match);
    std::string over;
    if (f.takes_over) {
      const std::size_t o = next_sig(last + 1, e);
      if (is_word(o, e, "OVER")) {
        const std::size_t w = next_sig(o + 1, e);
        if (w < e && toks_[w].kind == Kind::LParen && toks_[w].match > 0 && static_cast<std::size_t>(toks_[w].match) < e) {
          over = "OVER " + emit(w, static_cast<std::size_t>(toks_[w].match) + 1);
          last = static_cast<std::size_t>(toks_[w].match);
        } else if (w < e && (toks_[w].kind == Kind::Word || toks_[w].kind == Kind::Ident)) {
          over = "OVER " + emit(w, w + 1);
          last = w;
        }
      }
    }
    try {
      out += f.rewrite(a.list, over);
    } catch (const SQLError& err) {
      throw SQLError(err.engine_message(), std::string(src_));
    }
    return last;
  }

  // The type that the expression in tokens b .. e has whatever its columns are: "INTEGER" for
  // `CASE WHEN ... THEN <integer> ELSE <integer> END`, "DOUBLE" for casts to DOUBLE joined by
  // arithmetic; empty otherwise.
  std::string evident_type(std::size_t b, std::size_t e) const {
    std::vector<std::size_t> top;  // significant tokens outside parentheses (a group: its "(")
    for (std::size_t i = next_sig(b, e); i < e; i = next_sig(i + 1, e)) {
      top.push_back(i);
      if (toks_[i].kind == Kind::LParen) {
        if (toks_[i].match < 0 || static_cast<std::size_t>(toks_[i].match) >= e) return {};
        i = static_cast<std::size_t>(toks_[i].match);
      }
    }
    if (top.empty()) return {};
    const auto integer_at = [&](std::size_t k) {
      if (k >= top.size()) return false;
      const Token& t = toks_[top[k]];
      return t.kind == Kind::Number && t.suffix.empty() && !t.value.empty() &&
             std::all_of(t.value.begin(), t.value.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const auto word_at = [&](std::size_t k, std::string_view w) { return k < top.size() && is_word(top[k], e, w); };
    if (word_at(0, "CASE")) {
      int cases = 0, thens = 0, elses = 0, ends = 0;
      for (std::size_t k = 0; k < top.size(); ++k) {
        cases += word_at(k, "CASE");
        ends += word_at(k, "END");
        if (word_at(k, "THEN")) thens += integer_at(k + 1) && word_at(k + 2, "ELSE") ? 1 : 2;
        if (word_at(k, "ELSE")) elses += integer_at(k + 1) && word_at(k + 2, "END") ? 1 : 2;
      }
      const bool integer = cases == 1 && ends == 1 && thens == 1 && elses == 1 && word_at(top.size() - 1, "END");
      return integer ? "INTEGER" : "";
    }
    // CAST(...) [op CAST(...)]...: each cast's last words inside are AS DOUBLE.
    for (std::size_t k = 0; k < top.size(); k += 3) {
      if (!word_at(k, "CAST") || k + 1 >= top.size() || toks_[top[k + 1]].kind != Kind::LParen) return {};
      const std::size_t close = static_cast<std::size_t>(toks_[top[k + 1]].match);
      const long d = prev_sig(close, top[k + 1] + 1);
      const long as = d >= 0 ? prev_sig(static_cast<std::size_t>(d), top[k + 1] + 1) : -1;
      if (d < 0 || as < 0 || !is_word(static_cast<std::size_t>(d), e, "DOUBLE") ||
          !is_word(static_cast<std::size_t>(as), e, "AS")) {
        return {};
      }
      if (k + 2 < top.size()) {
        const Token& op = toks_[top[k + 2]];
        if (op.kind != Kind::Op || (op.value != "*" && op.value != "+" && op.value != "-" && op.value != "/")) return {};
        if (k + 3 >= top.size()) return {};
      }
    }
    return "DOUBLE";
  }

  // A call of an aggregate whose entry writes it whole: its DISTINCT, and the FILTER and OVER
  // clauses that follow it, go to the rewrite.
  std::size_t aggregate_call(const SparkAggregate& f, std::size_t name, std::size_t lparen, std::size_t e,
                             std::string& out) {
    AggregateClauses clauses;
    const std::size_t rparen = static_cast<std::size_t>(toks_[lparen].match);
    const std::size_t first = next_sig(lparen + 1, rparen);
    Args a;
    if (is_word(first, rparen, "DISTINCT") || is_word(first, rparen, "ALL")) {
      clauses.distinct = is_word(first, rparen, "DISTINCT");
      // The arguments are read as if the word were not there.
      Token saved = toks_[first];
      toks_[first].kind = Kind::Comment;
      a = arguments(lparen);
      toks_[first] = saved;
    } else {
      a = arguments(lparen);
    }
    const int count = static_cast<int>(a.list.size());
    if (count < f.min_args || (f.max_args >= 0 && count > f.max_args)) {
      fail(fmt::format("Invalid number of arguments for function {}: {} given", toks_[name].value, count));
    }
    if (count == 1) {
      clauses.evident_type =
          evident_type(clauses.distinct || is_word(first, rparen, "ALL") ? first + 1 : lparen + 1, rparen);
    }
    std::size_t last = rparen;
    std::size_t o = next_sig(last + 1, e);
    if (is_word(o, e, "FILTER")) {
      const std::size_t w = next_sig(o + 1, e);
      if (w < e && toks_[w].kind == Kind::LParen && toks_[w].match > 0 && static_cast<std::size_t>(toks_[w].match) < e) {
        clauses.filter = "FILTER " + emit(w, static_cast<std::size_t>(toks_[w].match) + 1);
        last = static_cast<std::size_t>(toks_[w].match);
        o = next_sig(last + 1, e);
      }
    }
    if (is_word(o, e, "OVER")) {
      const std::size_t w = next_sig(o + 1, e);
      if (w < e && toks_[w].kind == Kind::LParen && toks_[w].match > 0 && static_cast<std::size_t>(toks_[w].match) < e) {
        clauses.over = "OVER " + emit(w, static_cast<std::size_t>(toks_[w].match) + 1);
        last = static_cast<std::size_t>(toks_[w].match);
      } else if (w < e && (toks_[w].kind == Kind::Word || toks_[w].kind == Kind::Ident)) {
        clauses.over = "OVER " + emit(w, w + 1);
        last = w;
      }
    }
    try {
      out += f.rewrite(a.list, clauses);
    } catch (const SQLError& err) {
      throw SQLError(err.engine_message(), std::string(src_));
    }
    return last;
  }

  // RANK() OVER (PARTITION BY p, ... ORDER BY o, ...) with nothing else in its clause, noted in
  // the translation and written in one order when the options ask for it (see
  // TranslationOptions); the index of its last token, or nothing for any other RANK.
  std::optional<std::size_t> rank_in_partitions(std::size_t lparen, std::size_t e, std::string& out) {
    const std::size_t rparen = static_cast<std::size_t>(toks_[lparen].match);
    if (next_sig(lparen + 1, rparen) != rparen) return std::nullopt;
    const std::size_t o = next_sig(rparen + 1, e);
    if (!is_word(o, e, "OVER")) return std::nullopt;
    const std::size_t open = next_sig(o + 1, e);
    if (open >= e || toks_[open].kind != Kind::LParen || toks_[open].match <= static_cast<long>(open) ||
        static_cast<std::size_t>(toks_[open].match) >= e) {
      return std::nullopt;
    }
    const std::size_t close = static_cast<std::size_t>(toks_[open].match);
    const std::size_t partition = next_sig(open + 1, close);
    if (!is_word(partition, close, "PARTITION") || !is_word(next_sig(partition + 1, close), close, "BY")) {
      return std::nullopt;
    }
    // The partition's items up to ORDER BY, split at the commas between them; a clause with a
    // frame (ROWS, RANGE, GROUPS outside parentheses) is left as written.
    std::vector<std::pair<std::size_t, std::size_t>> items;
    std::size_t start = next_sig(partition + 1, close) + 1;
    std::size_t order = kNoToken;
    for (std::size_t j = start; j < close; ++j) {
      const Token& t = toks_[j];
      if (t.kind == Kind::LParen && t.match > 0) {
        j = static_cast<std::size_t>(t.match);
      } else if (order == kNoToken && t.kind == Kind::Comma) {
        items.emplace_back(start, j);
        start = j + 1;
      } else if (order == kNoToken && is_word(j, close, "ORDER") && is_word(next_sig(j + 1, close), close, "BY")) {
        order = j;
      } else if (t.kind == Kind::Word) {
        const std::string w = ascii_upper(t.value);
        if (w == "ROWS" || w == "RANGE" || w == "GROUPS") return std::nullopt;
      }
    }
    if (order == kNoToken || next_sig(start, order) >= order) return std::nullopt;
    items.emplace_back(start, order);
    ranks_in_partitions_ = true;
    if (!options_.ranks_in_one_order) return std::nullopt;
    // A partition's rows are peers in an order of its items, whichever their direction.
    std::string keys;
    for (const auto& [b, end] : items) keys += (keys.empty() ? "" : ", ") + emit(b, end) + " ASC NULLS FIRST";
    std::string orders = emit(order, close);  // "ORDER BY ..." with Spark's null ordering
    orders.erase(0, std::string_view("ORDER BY").size());
    out += "(rank() OVER (ORDER BY " + keys + "," + orders + ") - rank() OVER (ORDER BY " + keys + ") + 1)";
    return close;
  }

  // Spark's WINDOW(ts, "N unit").start/.end: epoch-aligned tumbling buckets.
  std::size_t window_call(std::size_t name, std::size_t lparen, std::size_t e, std::string& out) {
    Args a = arguments(lparen);
    if (a.list.size() != 2) fail("WINDOW takes a time column and one window duration here");
    if (!a.list[1].literal) fail("The window duration must be a string literal");
    const std::int64_t micros = fixed_duration_micros(*a.list[1].literal);
    const std::string start = fmt::format(
        "time_bucket(INTERVAL '{} microseconds', TRY_CAST({} AS TIMESTAMP), TIMESTAMP '1970-01-01 00:00:00')", micros,
        a.list[0].sql);
    const std::string end = fmt::format("({} + INTERVAL '{} microseconds')", start, micros);
    std::size_t last = static_cast<std::size_t>(toks_[lparen].match);
    const std::size_t d = next_sig(last + 1, e);
    if (d < e && toks_[d].kind == Kind::Dot) {
      const std::size_t f = next_sig(d + 1, e);
      if (is_word(f, e, "START") || (f < e && toks_[f].kind == Kind::Ident && ascii_iequals(toks_[f].value, "START"))) {
        out += start;
        return f;
      }
      if (is_word(f, e, "END") || (f < e && toks_[f].kind == Kind::Ident && ascii_iequals(toks_[f].value, "END"))) {
        out += end;
        return f;
      }
    }
    out += fmt::format("struct_pack(\"start\" := {}, \"end\" := {})", start, end);
    (void)name;
    return last;
  }

  std::int64_t fixed_duration_micros(const std::string& spec) const {
    // "37 days", "6 hours", "1 day 2 hours", optionally led by "interval".
    std::vector<std::string> words;
    std::string cur;
    for (char c : spec) {
      if (std::isspace(static_cast<unsigned char>(c))) {
        if (!cur.empty()) words.push_back(cur), cur.clear();
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) words.push_back(cur);
    std::size_t k = 0;
    if (!words.empty() && ascii_iequals(words[0], "INTERVAL")) k = 1;
    if (k >= words.size() || (words.size() - k) % 2 != 0) fail(fmt::format("Invalid window duration: {}", spec));
    double total = 0;
    for (; k < words.size(); k += 2) {
      std::size_t used = 0;
      double v = 0;
      try {
        v = std::stod(words[k], &used);
      } catch (...) {
        used = 0;
      }
      if (used != words[k].size()) fail(fmt::format("Invalid window duration: {}", spec));
      std::string u = ascii_upper(words[k + 1]);
      if (u.size() > 1 && u.back() == 'S') u.pop_back();
      double unit = 0;
      if (u == "WEEK") unit = 7 * 86400e6;
      else if (u == "DAY") unit = 86400e6;
      else if (u == "HOUR") unit = 3600e6;
      else if (u == "MINUTE") unit = 60e6;
      else if (u == "SECOND") unit = 1e6;
      else if (u == "MILLISECOND") unit = 1e3;
      else if (u == "MICROSECOND") unit = 1;
      else if (u == "MONTH" || u == "YEAR" || u == "QUARTER")
        fail(fmt::format("Intervals greater than a month is not supported ({}).", spec));
      else
        fail(fmt::format("Invalid window duration: {}", spec));
      total += v * unit;
    }
    if (total <= 0) fail(fmt::format("The window duration ({}) must be greater than 0.", spec));
    return static_cast<std::int64_t>(total);
  }

  // INTERVAL 7 days, INTERVAL -7 days, INTERVAL '7' DAY, INTERVAL 1 day 2 hours, INTERVAL '1 day'.
  std::size_t interval(std::size_t i, std::size_t e, std::string& out) {
    static const char* const units[] = {"YEAR", "MONTH", "WEEK", "DAY", "HOUR", "MINUTE", "SECOND",
                                        "MILLISECOND", "MICROSECOND", "QUARTER"};
    auto is_unit = [&](std::size_t j) {
      if (j >= e || toks_[j].kind != Kind::Word) return false;
      std::string u = ascii_upper(toks_[j].value);
      if (u.size() > 1 && u.back() == 'S') u.pop_back();
      for (const char* s : units) {
        if (u == s) return true;
      }
      return false;
    };
    std::string spec;
    std::size_t last = i;
    std::size_t j = next_sig(i + 1, e);
    while (j < e) {
      std::string value;
      std::size_t k = j;
      if (toks_[k].kind == Kind::Op && (toks_[k].value == "-" || toks_[k].value == "+")) {
        value = toks_[k].value;
        k = next_sig(k + 1, e);
      }
      if (k < e && toks_[k].kind == Kind::Number && toks_[k].suffix.empty()) {
        value += toks_[k].value;
      } else if (k < e && toks_[k].kind == Kind::String) {
        value += toks_[k].value;
      } else {
        break;
      }
      const std::size_t u = next_sig(k + 1, e);
      if (!is_unit(u)) {
        if (spec.empty() && toks_[k].kind == Kind::String && value == toks_[k].value) {
          // INTERVAL '1 day 2 hours'
          out += "INTERVAL " + quote_literal(value);
          return k;
        }
        break;
      }
      if (is_word(next_sig(u + 1, e), e, "TO")) fail("Interval ranges (... TO ...) are not supported");
      if (!spec.empty()) spec += ' ';
      spec += value + ' ' + toks_[u].value;
      last = u;
      j = next_sig(u + 1, e);
    }
    if (spec.empty()) {
      out += toks_[i].value;
      return i;
    }
    out += "INTERVAL " + quote_literal(spec);
    return last;
  }

  // ---- time-bucket joins -------------------------------------------------------------------
  // An inner join whose condition holds a disjunction of equalities that each compare a column
  // of one relation with the same column of the other,
  //   FROM l AS a [INNER] JOIN r AS b ON ... AND (a.x = b.w OR a.y = b.w) ...
  // (a prediction point's time bucket or the one before it) is one DuckDB would run as a filter
  // over the join on the other equalities. The relation holding x and y is read instead with
  // one row per value of them, that value in a column of its own, so that the disjunction
  // becomes one equality and the join a hash join on it. A value equal to an earlier one of its
  // row becomes NULL: a row of b matching several of the equalities pairs once, as under the
  // disjunction, and a NULL never pairs, as NULL = w is never true (the values are compared in
  // their common type, which the list of them takes). The added column shows only
  // through a star, so a statement whose select list has one (or the unnested relation's) keeps
  // its condition as written.
  struct AliasedRelation {
    std::size_t begin = 0;  // the relation's tokens [begin, end), its alias at `alias`
    std::size_t end = 0;
    std::size_t alias = 0;
  };
  struct ColumnOperand {
    std::size_t begin = 0;  // qualifier . column, tokens [begin, end)
    std::size_t end = 0;
    std::string qualifier;
    std::string column;
  };
  struct BucketJoin {
    AliasedRelation relation;  // the relation read unnested
    std::vector<ColumnOperand> values;
    ColumnOperand other;
    std::string column;  // the unnested value's column
  };
  struct BucketSplice {
    bool relation = false;  // the relation (else the disjunction)
    std::size_t end = 0;    // one past the last token replaced
    std::size_t join = 0;   // in bucket_joins_
  };

  bool clause_word(std::size_t i) const {
    static const char* const words[] = {
        "JOIN", "INNER", "LEFT", "RIGHT", "FULL", "OUTER", "CROSS", "NATURAL", "LATERAL", "SEMI", "ANTI",
        "ON", "USING", "WHERE", "GROUP", "HAVING", "ORDER", "SORT", "CLUSTER", "DISTRIBUTE", "LIMIT",
        "OFFSET", "WINDOW", "QUALIFY", "UNION", "INTERSECT", "EXCEPT", "MINUS", "AS", "SELECT", "FROM",
        "TABLESAMPLE", "PIVOT", "UNPIVOT"};
    if (toks_[i].kind != Kind::Word) return false;
    for (const char* w : words) {
      if (ascii_iequals(toks_[i].value, w)) return true;
    }
    return false;
  }
  bool name_token(std::size_t i, std::size_t e) const {
    return i < e && (toks_[i].kind == Kind::Ident || (toks_[i].kind == Kind::Word && !clause_word(i)));
  }

  // "(SELECT ...) [AS] alias", "(WITH ...) [AS] alias" or "name[.name] [AS] alias" at i.
  std::optional<AliasedRelation> aliased_relation(std::size_t i, std::size_t e) const {
    AliasedRelation r;
    r.begin = i;
    if (i >= e) return std::nullopt;
    if (toks_[i].kind == Kind::LParen) {
      if (toks_[i].match < 0 || static_cast<std::size_t>(toks_[i].match) >= e) return std::nullopt;
      const std::size_t close = static_cast<std::size_t>(toks_[i].match);
      const std::size_t first = next_sig(i + 1, close);
      if (!is_word(first, close, "SELECT") && !is_word(first, close, "WITH")) return std::nullopt;
      r.end = close + 1;
    } else {
      std::size_t j = i;
      while (true) {
        if (!name_token(j, e)) return std::nullopt;
        const std::size_t n = next_sig(j + 1, e);
        if (n < e && toks_[n].kind == Kind::Dot) {
          j = next_sig(n + 1, e);
          continue;
        }
        if (n < e && toks_[n].kind == Kind::LParen) return std::nullopt;  // a table function
        r.end = j + 1;
        break;
      }
    }
    std::size_t a = next_sig(r.end, e);
    const bool as = is_word(a, e, "AS");
    if (as) a = next_sig(a + 1, e);
    if (name_token(a, e)) {
      r.alias = a;
    } else if (!as && toks_[i].kind != Kind::LParen && r.end == i + 1) {
      r.alias = i;  // a table's own name qualifies its columns
    } else {
      return std::nullopt;
    }
    return r;
  }

  // "qualifier.column" filling the significant tokens of [b, e).
  std::optional<ColumnOperand> column_operand(std::size_t b, std::size_t e) const {
    const std::size_t q = next_sig(b, e);
    const std::size_t d = next_sig(q + 1, e);
    const std::size_t c = next_sig(d + 1, e);
    if (!name_token(q, e) || d >= e || toks_[d].kind != Kind::Dot || !name_token(c, e) || next_sig(c + 1, e) < e) {
      return std::nullopt;
    }
    if (toks_[q].kind == Kind::Word && std::isdigit(static_cast<unsigned char>(toks_[q].value[0]))) return std::nullopt;
    return ColumnOperand{q, c + 1, toks_[q].value, toks_[c].value};
  }

  // Splits [b, e) at the words `separator` met outside parentheses; nullopt when a word of
  // `refused` is met there (the pieces would not be the operands of `separator`).
  std::optional<std::vector<std::pair<std::size_t, std::size_t>>> split_at_word(
      std::size_t b, std::size_t e, std::string_view separator, std::initializer_list<std::string_view> refused) const {
    std::vector<std::pair<std::size_t, std::size_t>> pieces;
    std::size_t start = b;
    for (std::size_t j = b; j < e; ++j) {
      const Token& t = toks_[j];
      if (t.kind == Kind::LParen && t.match > static_cast<long>(j)) {
        j = static_cast<std::size_t>(t.match);
        continue;
      }
      if (t.kind != Kind::Word) continue;
      for (const std::string_view w : refused) {
        if (ascii_iequals(t.value, w)) return std::nullopt;
      }
      if (ascii_iequals(t.value, separator)) {
        pieces.emplace_back(start, j);
        start = j + 1;
      }
    }
    pieces.emplace_back(start, e);
    return pieces;
  }

  // The disjunction of equalities filling [b, e), the parenthesised group of a condition.
  std::optional<BucketJoin> bucket_disjunction(std::size_t b, std::size_t e) const {
    const auto pieces = split_at_word(b, e, "OR", {"AND", "NOT", "CASE", "BETWEEN", "IS"});
    if (!pieces || pieces->size() < 2) return std::nullopt;
    std::vector<std::pair<ColumnOperand, ColumnOperand>> equalities;
    for (const auto& [pb, pe] : *pieces) {
      std::optional<std::size_t> eq;
      for (std::size_t j = pb; j < pe; ++j) {
        if (toks_[j].kind == Kind::Op && (toks_[j].value == "=" || toks_[j].value == "==")) {
          if (eq) return std::nullopt;
          eq = j;
        }
      }
      if (!eq) return std::nullopt;
      auto left = column_operand(pb, *eq);
      auto right = column_operand(*eq + 1, pe);
      if (!left || !right) return std::nullopt;
      equalities.emplace_back(std::move(*left), std::move(*right));
    }
    auto same = [](const ColumnOperand& x, const ColumnOperand& y) {
      return ascii_iequals(x.qualifier, y.qualifier) && ascii_iequals(x.column, y.column);
    };
    for (const bool other_on_right : {true, false}) {
      BucketJoin join;
      join.other = other_on_right ? equalities.front().second : equalities.front().first;
      bool fits = true;
      for (const auto& [left, right] : equalities) {
        const ColumnOperand& other = other_on_right ? right : left;
        const ColumnOperand& value = other_on_right ? left : right;
        fits = fits && same(other, join.other);
        join.values.push_back(value);
      }
      if (!fits) continue;
      if (ascii_iequals(join.values.front().qualifier, join.other.qualifier)) continue;
      for (const auto& v : join.values) {
        fits = fits && ascii_iequals(v.qualifier, join.values.front().qualifier);
      }
      if (fits) return join;
    }
    return std::nullopt;
  }

  // Whether the select list of the SELECT that owns the FROM at `from` shows the columns of
  // the relation aliased `alias` through a star (or cannot be read).
  bool select_list_has_star(std::size_t from, std::string_view alias) const {
    std::size_t select = 0;
    bool found = false;
    for (long j = prev_sig(from, 0); j >= 0; j = prev_sig(static_cast<std::size_t>(j), 0)) {
      const Token& t = toks_[static_cast<std::size_t>(j)];
      if (t.kind == Kind::RParen && t.match >= 0) {
        j = t.match;
        continue;
      }
      if (t.kind == Kind::LParen || t.kind == Kind::Semicolon) return true;
      if (t.kind == Kind::Word && (ascii_iequals(t.value, "FROM") || ascii_iequals(t.value, "WHERE"))) return true;
      if (t.kind == Kind::Word && ascii_iequals(t.value, "SELECT")) {
        select = static_cast<std::size_t>(j);
        found = true;
        break;
      }
    }
    if (!found) return true;
    for (std::size_t j = select + 1; j < from; ++j) {
      const Token& t = toks_[j];
      if (t.kind == Kind::LParen && t.match > static_cast<long>(j)) {
        j = static_cast<std::size_t>(t.match);
        continue;
      }
      if (t.kind != Kind::Op || t.value != "*") continue;
      const long p = prev_sig(j, select);
      if (p < 0) return true;
      const Token& before = toks_[static_cast<std::size_t>(p)];
      if (before.kind == Kind::Comma || before.kind == Kind::Word) {
        if (before.kind == Kind::Comma || ascii_iequals(before.value, "SELECT") || ascii_iequals(before.value, "DISTINCT") ||
            ascii_iequals(before.value, "ALL")) {
          return true;
        }
      }
      if (before.kind == Kind::Dot) {
        const long q = prev_sig(static_cast<std::size_t>(p), select);
        if (q < 0 || ascii_iequals(toks_[static_cast<std::size_t>(q)].value, alias)) return true;
      }
    }
    return false;
  }

  // Finds the time-bucket joins of the statement (each FROM followed by one inner join) and
  // marks the tokens that emit() replaces.
  void plan_bucket_joins() {
    const std::size_t e = toks_.size();
    for (std::size_t from = 0; from < e; ++from) {
      if (!is_word(from, e, "FROM")) continue;
      const auto left = aliased_relation(next_sig(from + 1, e), e);
      if (!left) continue;
      std::size_t j = next_sig(left->alias + 1, e);
      if (is_word(j, e, "INNER")) j = next_sig(j + 1, e);
      if (!is_word(j, e, "JOIN")) continue;
      const auto right = aliased_relation(next_sig(j + 1, e), e);
      if (!right) continue;
      const std::size_t on = next_sig(right->alias + 1, e);
      if (!is_word(on, e, "ON")) continue;
      // The condition runs to the first clause word, closing parenthesis or comma outside
      // parentheses.
      std::size_t end = on + 1;
      for (; end < e; ++end) {
        const Token& t = toks_[end];
        if (t.kind == Kind::LParen && t.match > static_cast<long>(end)) {
          end = static_cast<std::size_t>(t.match);
          continue;
        }
        if (t.kind == Kind::RParen || t.kind == Kind::Comma || t.kind == Kind::Semicolon) break;
        if (clause_word(end) && !ascii_iequals(t.value, "AS")) break;
      }
      const auto conjuncts = split_at_word(on + 1, end, "AND", {"OR", "NOT", "CASE", "BETWEEN"});
      if (!conjuncts) continue;
      for (const auto& [cb, ce] : *conjuncts) {
        const std::size_t open = next_sig(cb, ce);
        if (open >= ce || toks_[open].kind != Kind::LParen || toks_[open].match < 0) continue;
        const std::size_t close = static_cast<std::size_t>(toks_[open].match);
        if (close >= ce || next_sig(close + 1, ce) < ce) continue;
        auto join = bucket_disjunction(open + 1, close);
        if (!join) continue;
        const std::string& values_alias = join->values.front().qualifier;
        const std::string& left_alias = toks_[left->alias].value;
        const std::string& right_alias = toks_[right->alias].value;
        if (ascii_iequals(left_alias, right_alias)) break;
        if (ascii_iequals(values_alias, left_alias) && ascii_iequals(join->other.qualifier, right_alias)) {
          join->relation = *left;
        } else if (ascii_iequals(values_alias, right_alias) && ascii_iequals(join->other.qualifier, left_alias)) {
          join->relation = *right;
        } else {
          continue;
        }
        if (select_list_has_star(from, values_alias)) break;
        join->column = bucket_column_name();
        bucket_splices_[join->relation.begin] = BucketSplice{true, join->relation.alias + 1, bucket_joins_.size()};
        bucket_splices_[open] = BucketSplice{false, close + 1, bucket_joins_.size()};
        bucket_joins_.push_back(std::move(*join));
        break;
      }
    }
  }

  // A column name that no identifier of the statement has.
  std::string bucket_column_name() const {
    for (std::size_t k = bucket_joins_.size();; ++k) {
      std::string name = "__torma_bucket_" + std::to_string(k);
      bool taken = false;
      for (const Token& t : toks_) {
        taken = taken || ((t.kind == Kind::Ident || t.kind == Kind::Word) && ascii_iequals(t.value, name));
      }
      if (!taken) return name;
    }
  }

  std::string bucket_splice(const BucketSplice& splice) {
    const BucketJoin& join = bucket_joins_[splice.join];
    const std::string column = quote_identifier(join.column);
    const std::string alias = emit(join.relation.alias, join.relation.alias + 1);
    if (!splice.relation) {
      // DuckDB narrows the scan of a hash join's probe side by the value ranges of its build
      // side (keys and range predicates), but narrows nothing when one key is a column computed
      // beneath the join; a key that is an expression it only leaves out. Both buckets are
      // computed columns: the no-op coalesce keeps the other keys and the time ranges narrowing
      // the scan of the larger side.
      const std::string value = alias + "." + column;
      const std::string other = emit(join.other.begin, join.other.end);
      return "(coalesce(" + value + ", " + value + ") = coalesce(" + other + ", " + other + "))";
    }
    std::vector<std::string> values;
    std::vector<std::string> items;
    for (const ColumnOperand& v : join.values) {
      const std::string value = emit(v.begin, v.end);
      if (values.empty()) {
        items.push_back(value);
      } else {
        std::vector<std::string> equal;
        for (const std::string& earlier : values) equal.push_back(value + " = " + earlier);
        items.push_back("CASE WHEN " + common::join_texts(equal, " OR ") + " THEN NULL ELSE " + value + " END");
      }
      values.push_back(value);
    }
    return "(SELECT *, unnest([" + common::join_texts(items, ", ") + "]) AS " + column + " FROM " +
           emit(join.relation.begin, join.relation.end) + " AS " + alias + ") AS " + alias;
  }

  std::string_view src_;
  TranslationOptions options_;
  bool ranks_in_partitions_ = false;
  bool tokenized_ = false;
  std::vector<Token> toks_;
  std::vector<std::string> identifiers_;
  std::vector<std::string> other_identifiers_;
  std::vector<Translation::TableName> table_names_;
  static constexpr std::size_t kNoToken = static_cast<std::size_t>(-1);
  std::size_t table_name_ = kNoToken;  // the table name being emitted
  int emit_depth_ = 0;
  std::vector<BucketJoin> bucket_joins_;
  std::map<std::size_t, BucketSplice> bucket_splices_;
};

}  // namespace

Translation translate_spark_sql(std::string_view spark_sql, const TranslationOptions& options) {
  return Translator(spark_sql, options).run();
}

SparkStatement classify_spark_statement(std::string_view spark_sql) { return Translator(spark_sql).statement(); }

ReadStatement read_spark_statement(std::string_view spark_sql) {
  Translator translator(spark_sql);
  ReadStatement read{translator.statement(), {}};
  if (read.statement.kind == SparkStatement::Kind::Query) read.translation = translator.run();
  return read;
}

namespace {

// One run of a Java datetime pattern: `count` repetitions of a pattern letter, or literal text
// (quoted text with '' read as one quote, or a character that is no letter).
struct PatternRun {
  char letter = 0;  // 0: literal
  std::size_t count = 0;
  std::string literal;
};

std::vector<PatternRun> pattern_runs(std::string_view pattern) {
  std::vector<PatternRun> runs;
  const std::size_t n = pattern.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = pattern[i];
    if (c == '\'') {
      PatternRun run;
      if (i + 1 < n && pattern[i + 1] == '\'') {
        run.literal = "'";
        i += 2;
      } else {
        std::size_t j = i + 1;
        while (true) {
          if (j >= n) {
            throw SQLError(fmt::format("Unclosed quoted text in datetime pattern: {}", pattern), std::string(pattern));
          }
          if (pattern[j] == '\'') {
            if (j + 1 < n && pattern[j + 1] == '\'') {
              run.literal += '\'';
              j += 2;
              continue;
            }
            break;
          }
          run.literal += pattern[j++];
        }
        i = j + 1;
      }
      runs.push_back(std::move(run));
      continue;
    }
    if (!std::isalpha(static_cast<unsigned char>(c))) {
      runs.push_back(PatternRun{0, 0, std::string(1, c)});
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < n && pattern[j] == c) ++j;
    runs.push_back(PatternRun{c, j - i, {}});
    i = j;
  }
  return runs;
}

std::string strftime_literal(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// The zone letters as the session's zone (UTC) writes them.
std::optional<std::string> utc_zone_text(const PatternRun& run) {
  switch (run.letter) {
    case 'X': return std::string("Z");
    case 'x': return std::string(run.count == 1 ? "+00" : run.count == 2 || run.count == 4 ? "+0000" : "+00:00");
    case 'Z': return std::string(run.count <= 3 ? "+0000" : run.count == 4 ? "GMT" : "Z");
    case 'z': return std::string("UTC");
    default: return std::nullopt;
  }
}

// The strftime directive of one letter run.
std::string strftime_run(const PatternRun& run, bool for_parsing, std::string_view pattern) {
  const std::size_t count = run.count;
  // Formatting drops leading zeros for single letters; parsing accepts both forms anyway.
  auto num = [&](const char* padded, const char* unpadded) { return (count == 1 && !for_parsing) ? unpadded : padded; };
  switch (run.letter) {
    case 'y':
    case 'u':
      return count == 2 ? "%y" : "%Y";
    case 'M':
    case 'L':
      return count >= 4 ? "%B" : count == 3 ? "%b" : num("%m", "%-m");
    case 'd':
      return num("%d", "%-d");
    case 'D':
      return for_parsing || count >= 3 ? "%j" : "%-j";
    case 'H':
      return num("%H", "%-H");
    case 'h':
      return num("%I", "%-I");
    case 'm':
      return num("%M", "%-M");
    case 's':
      return num("%S", "%-S");
    case 'S':
      return for_parsing ? "%f" : count <= 3 ? "%g" : count <= 6 ? "%f" : "%n";
    case 'a':
      return "%p";
    case 'E':
      return count >= 4 ? "%A" : "%a";
    case 'X':
    case 'x':
      return "%z";
    case 'Z':
      return count <= 3 ? "%z" : "%Z";
    case 'z':
      return "%Z";
    default:
      throw SQLError(fmt::format("Unsupported datetime pattern letter '{}' in: {}", run.letter, pattern),
                     std::string(pattern));
  }
}

}  // namespace

std::string java_pattern_to_strftime(std::string_view pattern, bool for_parsing) {
  std::string out;
  for (const PatternRun& run : pattern_runs(pattern)) {
    out += run.letter == 0 ? strftime_literal(run.literal) : strftime_run(run, for_parsing, pattern);
  }
  return out;
}

std::string java_pattern_format_sql(std::string_view pattern, const std::string& timestamp_sql) {
  std::vector<std::string> pieces;
  std::string format;
  const auto flush = [&] {
    if (!format.empty()) pieces.push_back(fmt::format("strftime({}, {})", timestamp_sql, quote_literal(format)));
    format.clear();
  };
  const auto text = [&](const std::string& sql) {
    flush();
    pieces.push_back(sql);
  };
  for (const PatternRun& run : pattern_runs(pattern)) {
    if (run.letter == 0) {
      format += strftime_literal(run.literal);
    } else if (const auto zone = utc_zone_text(run)) {
      format += strftime_literal(*zone);
    } else if (run.letter == 'S' && run.count != 3 && run.count != 6 && run.count != 9) {
      // The leading digits of the fraction of the second.
      text(fmt::format("substr(strftime({}, '%n'), 1, {})", timestamp_sql, std::min<std::size_t>(run.count, 9)));
    } else if (run.letter == 'D' && run.count == 2) {
      text(fmt::format("lpad(strftime({}, '%-j'), 2, '0')", timestamp_sql));
    } else {
      format += strftime_run(run, false, pattern);
    }
  }
  flush();
  if (pieces.empty()) pieces.push_back(fmt::format("CASE WHEN ({}) IS NOT NULL THEN '' END", timestamp_sql));
  if (pieces.size() == 1) return pieces.front();
  return "(" + torma::common::join_texts(pieces, " || ") + ")";
}

std::string quote_identifier(std::string_view name) { return common::quote_doubling(name, '"'); }

std::string quote_literal(std::string_view text) {
  // DuckDB reads a statement as a C string, where a NUL ends it: a text holding NUL characters
  // is written as its pieces joined by chr(0).
  if (text.find('\0') == std::string_view::npos) return common::quote_doubling(text, '\'');
  std::string out = "(";
  std::size_t from = 0;
  for (std::size_t nul = text.find('\0'); nul != std::string_view::npos; nul = text.find('\0', from)) {
    out += common::quote_doubling(text.substr(from, nul - from), '\'') + " || chr(0) || ";
    from = nul + 1;
  }
  return out + common::quote_doubling(text.substr(from), '\'') + ")";
}

std::string spark_quote_identifier(std::string_view name) { return common::quote_doubling(name, '`'); }

std::string unquote_spark_identifier(std::string_view name) {
  if (name.size() >= 2 && name.front() == '`') {
    std::string r;
    if (common::spark_sql::read_quoted_identifier(name, 0, &r) == name.size()) return r;
  }
  return std::string(name);
}

std::string attribute_to_duckdb(std::string_view attribute) {
  // Spark's attribute syntax: parts separated by dots, each plain or in backticks.
  const auto parts = common::spark_sql::split_attribute(attribute);
  if (!parts) return quote_identifier(attribute);
  if (parts->size() == 1 && parts->front().name == "*") return "*";
  std::string r;
  for (std::size_t k = 0; k < parts->size(); ++k) {
    const std::string& name = (*parts)[k].name;
    if (k) r += '.';
    r += (k + 1 == parts->size() && name == "*" && parts->size() > 1) ? "*" : quote_identifier(name);
  }
  return r;
}

}  // namespace torma::engine
