#include "torma/pipeline/sql/sql_table.h"

#include "torma/common/strings.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "torma/common/error.h"
#include "torma/common/utils.h"
#include "torma/pipeline/sql/sql_text.h"

namespace torma::pipeline {

namespace detail {

// A plan read by a block: in FROM or JOIN, under `qualifier`.
struct Relation {
  std::shared_ptr<const PlanNode> plan;
  std::string qualifier;
};

struct JoinStep {
  std::string how;  // "INNER" or "LEFT"
  Relation relation;
  std::string on;   // the rendered condition
};

// One SELECT block and what was attached to it.
struct PlanNode {
  // Comment texts of the blocks this one took over (a join extended, a select filtered).
  std::vector<std::string> inherited_comments;
  bool distinct = false;
  std::vector<std::string> items;
  std::string table;  // the table a source block reads (raw); empty for every other block
  Relation from;
  std::vector<JoinStep> joins;
  std::vector<std::string> where;
  std::vector<std::string> group_by;
  std::vector<std::pair<std::string, std::string>> windows;
  std::vector<std::string> distribute_by;
  bool join_only = false;  // made by join(): SELECT * over the joined relations
  bool windowed = false;   // computes a window function

  std::vector<std::string> columns;
  std::string name;
  bool aliased = false;
  std::vector<std::string> tags;
  std::vector<std::string> descriptions;
  std::string cache_name;
};

}  // namespace detail

namespace {

using common::Json;
using common::ValueError;
using detail::JoinStep;
using detail::PlanNode;
using detail::Relation;
using NodePtr = std::shared_ptr<const PlanNode>;

struct ScopeEntry {
  std::string qualifier;
  const std::vector<std::string>* columns;
};

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// JSON text for messages; bytes that are not UTF-8 are replaced rather than failing.
std::string show(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string quote_name(std::string_view name) { return common::sql_escape_string(name); }

std::string qualified(std::string_view qualifier, std::string_view column) {
  return quote_name(qualifier) + "." + quote_name(column);
}

void require_name(const std::string& name, std::string_view what) {
  if (name.empty()) throw ValueError(std::string(what) + " must not be empty");
}

// Each text is one well-formed expression; raises ValueError otherwise.
void check_expressions(const std::vector<std::string>& texts, std::string_view what) {
  if (texts.empty()) throw ValueError(std::string(what) + " list must not be empty");
  for (const std::string& text : texts) detail::tokenize(text, what);
}

std::vector<ScopeEntry> scope_of(const PlanNode& block) {
  std::vector<ScopeEntry> scope;
  if (!block.table.empty()) {
    scope.push_back({block.name, &block.columns});
    return scope;
  }
  scope.push_back({block.from.qualifier, &block.from.plan->columns});
  for (const JoinStep& step : block.joins)
    scope.push_back({step.relation.qualifier, &step.relation.plan->columns});
  return scope;
}

std::vector<std::string> comment_texts(const PlanNode& node) {
  std::vector<std::string> texts = node.inherited_comments;
  texts.insert(texts.end(), node.tags.begin(), node.tags.end());
  texts.insert(texts.end(), node.descriptions.begin(), node.descriptions.end());
  return texts;
}

// A block may only be extended while nothing refers to it by a name of its own.
bool extendable(const PlanNode& node) { return !node.aliased && node.cache_name.empty(); }

// The same block, to be extended by the caller: what was attached to it becomes comments.
std::shared_ptr<PlanNode> extension_of(const PlanNode& node) {
  auto next = std::make_shared<PlanNode>(node);
  next->inherited_comments = comment_texts(node);
  next->tags.clear();
  next->descriptions.clear();
  next->cache_name.clear();
  next->aliased = false;
  next->join_only = false;
  return next;
}

// A new block reading `node` as its only relation, selecting every column.
std::shared_ptr<PlanNode> block_over(const NodePtr& node) {
  auto next = std::make_shared<PlanNode>();
  next->from = {node, node->name};
  next->items = {"*"};
  next->columns = node->columns;
  next->name = node->name;
  return next;
}

// A new block for a select over `node`: over the FROM clause of a join that may be extended,
// else over the plan itself.
std::shared_ptr<PlanNode> select_block(const NodePtr& node) {
  if (node->join_only && extendable(*node)) {
    auto next = std::make_shared<PlanNode>();
    next->inherited_comments = comment_texts(*node);
    next->from = node->from;
    next->joins = node->joins;
    next->name = node->name;
    return next;
  }
  return block_over(node);
}

// The columns the select list yields; `windowed`, when given, tells whether an item uses a
// window.
std::vector<std::string> output_columns(const std::vector<std::string>& items,
                                        const std::vector<ScopeEntry>& scope,
                                        bool* windowed = nullptr) {
  if (items.empty()) throw ValueError("Select list must not be empty");
  std::vector<std::string> columns;
  for (const std::string& item : items) {
    const detail::SelectItem read = detail::read_select_item(item);
    if (windowed && read.windowed) *windowed = true;
    switch (read.kind) {
      case detail::SelectItem::Kind::AllColumns:
        for (const ScopeEntry& entry : scope)
          columns.insert(columns.end(), entry.columns->begin(), entry.columns->end());
        break;
      case detail::SelectItem::Kind::AllOfRelation: {
        auto found = std::find_if(scope.begin(), scope.end(), [&](const ScopeEntry& entry) {
          return entry.qualifier == read.name;
        });
        if (found == scope.end())
          throw ValueError("Select item names no relation of this plan: " + item);
        columns.insert(columns.end(), found->columns->begin(), found->columns->end());
        break;
      }
      case detail::SelectItem::Kind::Named:
        columns.push_back(read.name);
        break;
    }
  }
  return columns;
}

// ---- join conditions ---------------------------------------------------------------------

const ScopeEntry* owner_of(const std::vector<ScopeEntry>& scope, std::string_view column) {
  for (const ScopeEntry& entry : scope) {
    if (contains(*entry.columns, column)) return &entry;
  }
  return nullptr;
}

// The left side: a column of the left plan (raw or escaped) is qualified with the relation
// that has it, the first in FROM order; a qualified escaped name or an expression over
// escaped names is the system's own text and stays as it is.
std::string left_side(const std::string& text, const std::vector<ScopeEntry>& scope) {
  if (const ScopeEntry* entry = owner_of(scope, text)) return qualified(entry->qualifier, text);
  const std::vector<detail::Token> tokens = detail::tokenize(text, "Join condition");
  if (auto chain = detail::identifier_chain(tokens, /*quoted_only=*/true)) {
    if (chain->size() > 1) return text;
    if (const ScopeEntry* entry = owner_of(scope, chain->front()))
      return qualified(entry->qualifier, chain->front());
  } else if (std::any_of(tokens.begin(), tokens.end(), [](const detail::Token& token) {
               return token.kind == detail::Token::Kind::Quoted;
             })) {
    return text;
  }
  throw ValueError("Join condition names no column of the left plan: " + text);
}

std::string right_side(const std::string& text, const ScopeEntry& right) {
  if (contains(*right.columns, text)) return qualified(right.qualifier, text);
  const std::vector<detail::Token> tokens = detail::tokenize(text, "Join condition");
  auto chain = detail::identifier_chain(tokens, /*quoted_only=*/true);
  if (chain && chain->size() == 1 && contains(*right.columns, chain->front()))
    return qualified(right.qualifier, chain->front());
  throw ValueError("Join condition names no column of the joined plan: " + text);
}

std::string equality(const Json& pair, const std::vector<ScopeEntry>& left,
                     const ScopeEntry& right) {
  if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
    throw ValueError("Join condition must be a [left, right] pair of texts or {\"or\": [pairs]}: " +
                     show(pair));
  return left_side(pair[0].get<std::string>(), left) + " = " +
         right_side(pair[1].get<std::string>(), right);
}

std::string join_condition(const Json& conditions, const std::vector<ScopeEntry>& left,
                           const ScopeEntry& right) {
  if (!conditions.is_array() || conditions.empty())
    throw ValueError("Join conditions must be a non-empty list: " + show(conditions));
  std::string on;
  for (const Json& entry : conditions) {
    if (!on.empty()) on += " AND ";
    if (entry.is_object()) {
      if (entry.size() != 1 || !entry.contains("or") || !entry["or"].is_array() ||
          entry["or"].empty())
        throw ValueError("Join condition must be a [left, right] pair of texts or {\"or\": [pairs]}: " +
                         show(entry));
      std::string any;
      for (const Json& pair : entry["or"]) {
        if (!any.empty()) any += " OR ";
        any += equality(pair, left, right);
      }
      on += "(" + any + ")";
    } else {
      on += equality(entry, left, right);
    }
  }
  return on;
}

std::string fresh_qualifier(const std::set<std::string>& taken) {
  for (std::size_t i = 1;; ++i) {
    std::string candidate = "__r" + std::to_string(i);
    if (!taken.count(candidate)) return candidate;
  }
}

// ---- equality ----------------------------------------------------------------------------

bool same_plan(const NodePtr& a, const NodePtr& b);

bool same_relation(const Relation& a, const Relation& b) {
  return a.qualifier == b.qualifier && same_plan(a.plan, b.plan);
}

bool same_plan(const NodePtr& a, const NodePtr& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  const PlanNode& x = *a;
  const PlanNode& y = *b;
  if (x.inherited_comments != y.inherited_comments || x.distinct != y.distinct ||
      x.items != y.items || x.table != y.table || x.where != y.where ||
      x.group_by != y.group_by || x.windows != y.windows || x.distribute_by != y.distribute_by ||
      x.join_only != y.join_only || x.columns != y.columns || x.name != y.name ||
      x.aliased != y.aliased || x.tags != y.tags || x.descriptions != y.descriptions ||
      x.cache_name != y.cache_name || x.joins.size() != y.joins.size())
    return false;
  if (x.table.empty() && !same_relation(x.from, y.from)) return false;
  for (std::size_t i = 0; i < x.joins.size(); ++i) {
    if (x.joins[i].how != y.joins[i].how || x.joins[i].on != y.joins[i].on ||
        !same_relation(x.joins[i].relation, y.joins[i].relation))
      return false;
  }
  return true;
}

// ---- rendering ---------------------------------------------------------------------------

// Every line of every text as a "--" comment line. Spark continues a line comment over a
// line break that follows a backslash, so such a line gets a blank at its end.
std::vector<std::string> comment_lines(const std::vector<std::string>& texts) {
  std::vector<std::string> lines;
  for (const std::string& text : texts) {
    if (text.empty()) continue;
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find_first_of("\r\n", start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\\') line += ' ';
      lines.push_back(line.empty() ? "--" : "-- " + line);
      if (end == text.size()) break;
      start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
    }
  }
  return lines;
}

struct BlockText {
  std::vector<std::string> comments;
  std::vector<std::string> body;
};

class Renderer {
 public:
  std::vector<std::string> render(const PlanNode& root) {
    const BlockText& text = block_text(root);
    std::vector<std::string> statements = std::move(statements_);
    std::vector<std::string> lines = text.comments;
    lines.insert(lines.end(), text.body.begin(), text.body.end());
    statements.push_back(common::join_texts(lines, "\n"));
    return statements;
  }

 private:
  const BlockText& block_text(const PlanNode& node) {
    auto found = memo_.find(&node);
    if (found != memo_.end()) return found->second;
    BlockText text;
    text.comments = comment_lines(comment_texts(node));
    std::vector<std::string>& body = text.body;
    body.push_back(node.distinct ? "SELECT DISTINCT" : "SELECT");
    for (std::size_t i = 0; i < node.items.size(); ++i)
      body.push_back("  " + node.items[i] + (i + 1 < node.items.size() ? "," : ""));
    if (!node.table.empty()) {
      body.push_back("FROM " + quote_name(node.table));
    } else {
      add_relation(body, "FROM ", node.from, "");
      for (const JoinStep& step : node.joins)
        add_relation(body, step.how + " JOIN ", step.relation, " ON " + step.on);
    }
    if (!node.where.empty()) {
      if (node.where.size() == 1) {
        body.push_back("WHERE " + node.where.front());
      } else {
        std::vector<std::string> parts;
        for (const std::string& predicate : node.where) parts.push_back("(" + predicate + ")");
        body.push_back("WHERE " + common::join_texts(parts, " AND "));
      }
    }
    if (!node.group_by.empty()) body.push_back("GROUP BY " + common::join_texts(node.group_by, ", "));
    if (!node.windows.empty()) {
      std::vector<std::string> parts;
      for (const auto& [window, definition] : node.windows)
        parts.push_back(quote_name(window) + " AS (" + definition + ")");
      body.push_back("WINDOW " + common::join_texts(parts, ", "));
    }
    if (!node.distribute_by.empty())
      body.push_back("DISTRIBUTE BY " + common::join_texts(node.distribute_by, ", "));
    return memo_.emplace(&node, std::move(text)).first->second;
  }

  void add_relation(std::vector<std::string>& body, const std::string& lead,
                    const Relation& relation, const std::string& tail) {
    const std::string as = " AS " + quote_name(relation.qualifier);
    if (!relation.plan->cache_name.empty()) {
      body.push_back(lead + quote_name(registered_name(*relation.plan)) + as + tail);
      return;
    }
    const BlockText& inner = block_text(*relation.plan);
    body.push_back(lead + "(");
    for (const std::string& line : inner.comments) body.push_back("  " + line);
    for (const std::string& line : inner.body) body.push_back("  " + line);
    body.push_back(")" + as + tail);
  }

  // The name a cached plan is registered under; its statement is added the first time.
  // The same statement under the same name is made once; a different plan under a name
  // already taken gets a numbered one.
  std::string registered_name(const PlanNode& node) {
    auto found = registered_.find(&node);
    if (found != registered_.end()) return found->second;
    const BlockText& text = block_text(node);  // adds the statements it depends on first
    const std::string content =
        common::join_texts(text.comments, "\n") + "\n\n" + common::join_texts(text.body, "\n");
    const std::string key = node.cache_name + '\n' + content;
    auto same = by_content_.find(key);
    std::string name;
    if (same != by_content_.end()) {
      name = same->second;
    } else {
      name = node.cache_name;
      for (int n = 2; used_names_.count(name); ++n) name = node.cache_name + " #" + std::to_string(n);
      used_names_.insert(name);
      by_content_.emplace(key, name);
      std::vector<std::string> lines = text.comments;
      lines.push_back("CACHE TABLE " + quote_name(name) + " AS");
      lines.insert(lines.end(), text.body.begin(), text.body.end());
      statements_.push_back(common::join_texts(lines, "\n"));
    }
    registered_.emplace(&node, name);
    return name;
  }

  std::map<const PlanNode*, BlockText> memo_;
  std::map<const PlanNode*, std::string> registered_;
  std::map<std::string, std::string> by_content_;
  std::set<std::string> used_names_;
  std::vector<std::string> statements_;
};

}  // namespace

// ---- SQLTable ----------------------------------------------------------------------------

SQLTable::SQLTable(std::shared_ptr<const detail::PlanNode> node) : node_(std::move(node)) {}

SQLTable::SQLTable(std::string expr, std::vector<std::string> columns) {
  require_name(expr, "Table name");
  if (columns.empty()) throw ValueError("A plan must read at least one column of " + expr);
  for (const std::string& column : columns) require_name(column, "Column name");
  auto node = std::make_shared<PlanNode>();
  for (const std::string& column : columns) node->items.push_back(quote_name(column));
  node->table = expr;
  node->columns = std::move(columns);
  node->name = std::move(expr);
  node_ = std::move(node);
}

SQLTable SQLTable::select(const std::vector<std::string>& items, const Json& windows) const {
  auto next = select_block(node_);
  bool items_windowed = false;
  next->columns = output_columns(items, scope_of(*next), &items_windowed);
  next->items = items;
  if (!windows.is_object())
    throw ValueError("Windows must map window names to definitions: " + show(windows));
  for (const auto& [window, definition] : windows.items()) {
    require_name(window, "Window name");
    if (!definition.is_string())
      throw ValueError("Window definition must be a text: " + show(definition));
    detail::tokenize(definition.get<std::string>(), "Window definition");
    next->windows.emplace_back(window, definition.get<std::string>());
  }
  next->windowed = !next->windows.empty() || items_windowed;
  return SQLTable(std::move(next));
}

SQLTable SQLTable::filter(const std::vector<std::string>& predicates) const {
  check_expressions(predicates, "Filter predicate");
  const PlanNode& node = *node_;
  const bool plain = !node.distinct && node.group_by.empty() && !node.windowed &&
                     node.distribute_by.empty();
  auto next = extendable(node) && plain ? extension_of(node) : block_over(node_);
  next->where.insert(next->where.end(), predicates.begin(), predicates.end());
  return SQLTable(std::move(next));
}

SQLTable SQLTable::distinct() const {
  auto next = extendable(*node_) && node_->distribute_by.empty() ? extension_of(*node_)
                                                                   : block_over(node_);
  next->distinct = true;
  return SQLTable(std::move(next));
}

SQLTable SQLTable::distributeBy(const std::vector<std::string>& expressions) const {
  check_expressions(expressions, "Distribution key");
  auto next = extendable(*node_) && node_->distribute_by.empty() ? extension_of(*node_)
                                                                   : block_over(node_);
  next->distribute_by = expressions;
  return SQLTable(std::move(next));
}

GroupedSQLTable SQLTable::groupBy(const std::vector<std::string>& keys) const {
  check_expressions(keys, "Group key");
  return GroupedSQLTable(node_, keys);
}

SQLTable SQLTable::join(const SQLTable& other, const Json& conditions, std::string_view how) const {
  std::string kind;
  if (how == "inner") {
    kind = "INNER";
  } else if (how == "left") {
    kind = "LEFT";
  } else {
    throw ValueError("Join type must be \"inner\" or \"left\": " + std::string(how));
  }
  auto next = std::make_shared<PlanNode>();
  const bool extends = node_->join_only && extendable(*node_);
  if (extends) {
    next->inherited_comments = comment_texts(*node_);
    next->from = node_->from;
    next->joins = node_->joins;
  } else {
    next->from = {node_, node_->name};
  }
  std::set<std::string> taken;
  taken.insert(next->from.qualifier);
  for (const JoinStep& step : next->joins) taken.insert(step.relation.qualifier);

  // Two relations of one FROM clause need different qualifiers: one that was never aliased
  // (it only inherited its name) gives way.
  std::string right_qualifier = other.node_->name;
  if (taken.count(right_qualifier)) {
    if (!other.node_->aliased) {
      right_qualifier = fresh_qualifier(taken);
    } else if (!extends && !node_->aliased) {
      next->from.qualifier = fresh_qualifier({right_qualifier});
      taken = {next->from.qualifier};
    } else {
      throw ValueError("Alias is already used in this join: " + right_qualifier);
    }
  }

  std::vector<ScopeEntry> left = scope_of(*next);
  const ScopeEntry right{right_qualifier, &other.node_->columns};
  next->joins.push_back({kind, {other.node_, right_qualifier}, join_condition(conditions, left, right)});
  next->items = {"*"};
  next->join_only = true;
  next->columns = node_->columns;
  next->columns.insert(next->columns.end(), other.node_->columns.begin(),
                       other.node_->columns.end());
  next->name = node_->name;
  return SQLTable(std::move(next));
}

SQLTable SQLTable::alias(std::string name) const {
  require_name(name, "Alias");
  auto next = std::make_shared<PlanNode>(*node_);
  next->name = std::move(name);
  next->aliased = true;
  return SQLTable(std::move(next));
}

SQLTable SQLTable::tag(std::string text) const {
  auto next = std::make_shared<PlanNode>(*node_);
  next->tags.push_back(std::move(text));
  return SQLTable(std::move(next));
}

SQLTable SQLTable::describe(std::string text) const {
  auto next = std::make_shared<PlanNode>(*node_);
  next->descriptions.push_back(std::move(text));
  return SQLTable(std::move(next));
}

SQLTable SQLTable::cache_as(std::string name) const {
  require_name(name, "Cache name");
  auto next = std::make_shared<PlanNode>(*node_);
  next->cache_name = std::move(name);
  return SQLTable(std::move(next));
}

const std::vector<std::string>& SQLTable::columns() const { return node_->columns; }

bool SQLTable::has_column(std::string_view column) const {
  return contains(node_->columns, column);
}

const std::string& SQLTable::name() const { return node_->name; }
const std::vector<std::string>& SQLTable::tags() const { return node_->tags; }
const std::vector<std::string>& SQLTable::descriptions() const { return node_->descriptions; }
const std::string& SQLTable::cache_name() const { return node_->cache_name; }

std::vector<std::string> SQLTable::sql() const { return Renderer().render(*node_); }

bool operator==(const SQLTable& a, const SQLTable& b) { return same_plan(a.node_, b.node_); }

// ---- GroupedSQLTable ---------------------------------------------------------------------

GroupedSQLTable::GroupedSQLTable(std::shared_ptr<const detail::PlanNode> source,
                                 std::vector<std::string> keys)
    : source_(std::move(source)), keys_(std::move(keys)) {}

SQLTable GroupedSQLTable::select(const std::vector<std::string>& items) const {
  auto next = select_block(source_);
  next->columns = output_columns(items, scope_of(*next));
  next->items = items;
  next->group_by = keys_;
  return SQLTable(std::move(next));
}

}  // namespace torma::pipeline
