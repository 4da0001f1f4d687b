#include "torma/vex/relational_schema/schema/relational_schema.h"

#include <algorithm>
#include <deque>
#include <unordered_map>

#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/pipeline/validators/validators.h"
#include "torma/vex/relational_schema/records/join_texts.h"

namespace torma::vex {

using common::Json;

// ---- Window definitions ---------------------------------------------------------------------

namespace {

// A list of gaps holds gaps (arrays or mappings) and absent elements only; an array with any
// other element ([-1, "DAY"]) is one gap.
bool is_gap_list_json(const Json& value) {
  if (!value.is_array()) return false;
  for (const auto& e : value) {
    if (!e.is_array() && !e.is_object() && !e.is_null()) return false;
  }
  return true;
}

}  // namespace

TableWindows TableWindows::from_json(const Json& entry, std::string_view table) {
  const std::string where = table.empty() ? std::string() : " of table " + std::string(table);
  if (!entry.is_object()) throw common::TypeError("window definition" + where + " must be a mapping");
  TableWindows out;
  if (auto it = entry.find("FDWs"); it != entry.end()) {
    // A kind without windows reads as null from the job messages (an empty list is written as
    // an empty one): a table with gaps but no windows.
    if (!it->is_array() && !it->is_null()) throw common::TypeError("\"FDWs\"" + where + " must be a list");
    std::vector<WindowValue> windows;
    if (it->is_array()) {
      for (const auto& w : *it) windows.emplace_back(w);
    }
    out.FDWs = std::move(windows);
  }
  if (auto it = entry.find("BHG"); it != entry.end()) {
    if (is_gap_list_json(*it)) {
      GapValues gaps;
      for (const auto& g : *it) {
        if (g.is_null()) {
          gaps.emplace_back(std::nullopt);
        } else {
          gaps.emplace_back(WindowValue{g});
        }
      }
      out.BHG = std::move(gaps);
    } else {
      out.BHG = WindowValue{*it};
    }
  }
  return out;
}

Duration window_duration(const WindowValue& value) {
  if (const auto* d = std::get_if<Duration>(&value)) return *d;
  return Duration::create_from_json(std::get<Json>(value));
}

std::vector<Duration> TableWindows::windows() const {
  std::vector<Duration> out;
  if (!FDWs) return out;
  for (const auto& w : *FDWs) out.push_back(window_duration(w));
  return out;
}

TableGap TableWindows::gap() const {
  if (const auto* one = std::get_if<WindowValue>(&BHG)) {
    if (const auto* raw = std::get_if<Json>(one); raw && !json_truth(*raw)) {
      return std::monostate{};
    }
    return window_duration(*one);
  }
  if (const auto* list = std::get_if<GapValues>(&BHG)) {
    GapList gaps;
    for (const auto& g : *list) {
      if (g) {
        gaps.emplace_back(window_duration(*g));
      } else {
        gaps.emplace_back(std::nullopt);
      }
    }
    return gaps;
  }
  return std::monostate{};
}

FdwDefinitions fdw_definitions_from_json(const Json& data) {
  FdwDefinitions out;
  if (data.is_null()) return out;
  if (!data.is_object()) throw common::TypeError("window definitions must be a mapping");
  for (const auto& [table, entry] : data.items()) {
    out.insert_or_assign(table, TableWindows::from_json(entry, table));
  }
  return out;
}

CutoffRounding cutoff_rounding_from_json(const Json& data) {
  CutoffRounding out;
  if (data.is_null()) return out;
  if (!data.is_object()) throw common::TypeError("prediction-point roundings must be a mapping");
  for (const auto& [table, value] : data.items()) out.insert_or_assign(table, WindowValue{value});
  return out;
}

// ---- The record -----------------------------------------------------------------------------

RelationalSchema::RelationalSchema(std::shared_ptr<Tables> tables_)
    : tables(tables_ ? std::move(tables_) : std::make_shared<Tables>()) {}

void RelationalSchema::add_table(const TablePtr& table) {
  const std::string base_name = table->name;
  int counter = 0;
  while (tables->contains(table->name)) {
    ++counter;
    table->name = base_name + "_" + std::to_string(counter);
  }
  tables->insert_or_assign(table->name, table);
}

std::string RelationalSchema::repr() const {
  std::vector<std::string> keys = tables->keys();
  std::sort(keys.begin(), keys.end());
  return "RelationalSchema [" + join_texts(keys, ", ") + "]";
}

Json RelationalSchema::to_dict() const {
  Json inner = Json::object();
  for (const auto& [key, table] : *tables) inner[key] = table->to_dict();
  Json data = Json::object();
  data["tables"] = std::move(inner);
  return pipeline::RelationalSchemaDict::convert(std::move(data));
}

std::shared_ptr<RelationalSchema> RelationalSchema::from_dict(const Json& data,
                                                              bool validate_schema) {
  if (validate_schema) pipeline::RelationalSchemaDict::check(data);
  if (!data.is_object() || !data.contains("tables")) throw common::KeyError("'tables'");
  auto tables = std::make_shared<Tables>();
  // The check above covered each table's form with everything in it.
  for (const auto& [key, table_dict] : data.at("tables").items()) {
    tables->insert_or_assign(key, Table::from_dict(table_dict, false));
  }
  return std::make_shared<RelationalSchema>(std::move(tables));
}

void RelationalSchema::trim_metadata(const std::string& field) {
  for (auto& [key, table] : *tables) {
    if (table->metadata->is_object()) table->metadata->erase(field);
  }
}

void RelationalSchema::trim(const std::vector<std::string>& selected_features,
                            const std::optional<std::string>& cutoff, bool keep_time_index) {
  const std::vector<std::string> features = selected_features;
  auto trimmed = trim_tables(*tables, features,
                             std::string(common::QVTormaSpecial::TORMA_PRIMARY_TABLE), cutoff,
                             keep_time_index);
  tables = std::make_shared<Tables>(std::move(trimmed));
}

void add_row_number_column(Table& primary) {
  const std::string row_number(common::QVTormaSpecial::TORMA_ROW_NUMBER);
  if (primary.columns->contains(row_number)) return;
  primary.add_column(Column::create({.dtype = std::string(common::QVTormaType::INTEGER),
                                     .table_name = primary.name,
                                     .name = row_number,
                                     .definition = std::make_shared<ColumnDefinition>(Inputs{{primary.name, row_number}}),
                                     .metadata = std::make_shared<Json>(Json{{"feature_depth", 0}}),
                                     .from_dict = true}));
}

std::vector<std::string> RelationalSchema::generate_sql(const std::vector<std::string>& features,
                                                        const std::optional<std::string>& cutoff,
                                                        common::Json* logging_extras, bool numbered) const {
  const std::string primary(common::QVTormaSpecial::TORMA_PRIMARY_TABLE);
  const std::optional<std::string> prediction_point =
      cutoff && !cutoff->empty() ? cutoff : std::nullopt;
  // Generation only reads columns, joins and relationships; trimming replaces a table's column
  // and key mappings, and numbering adds to the primary table's columns. So each table is a
  // new record over what the original holds, and the numbered primary table gets a mapping
  // of its own (given to every table that shared the original's).
  std::unordered_map<const Table*, TablePtr> records;
  Tables copy;
  for (const auto& [name, table] : *tables) {
    TablePtr& record = records[table.get()];
    if (!record) record = std::make_shared<Table>(table->args());
    copy.insert_or_assign(name, record);
  }
  if (numbered) {
    Table& numbered_primary = *copy.at(primary);
    const std::shared_ptr<ColumnMap> shared = numbered_primary.columns;
    const auto own = std::make_shared<ColumnMap>(*shared);
    for (auto& [name, record] : records) {
      if (record->columns == shared) record->columns = own;
    }
    add_row_number_column(numbered_primary);
  }
  // A primary table that carries row numbers gives them first in every recipe's output, so
  // the outputs of several recipes can be merged row by row.
  std::vector<std::string> selected = features;
  const std::string row_number(common::QVTormaSpecial::TORMA_ROW_NUMBER);
  if (copy.at(primary)->columns->contains(row_number) &&
      std::find(selected.begin(), selected.end(), row_number) == selected.end()) {
    selected.insert(selected.begin(), row_number);
  }
  const Tables trimmed = trim_tables(copy, selected, primary, prediction_point, true);
  return trimmed.at(primary)
      ->materialize(trimmed, {.selected_features = selected,
                              .cutoff = prediction_point,
                              .verbose = false,
                              .logging_extras = logging_extras})
      .sql();
}

// ---- Reachability ---------------------------------------------------------------------------

Reachability find_reachable_tables(const AllKeys& all_keys) {
  const std::string primary(common::QVTormaSpecial::TORMA_PRIMARY_TABLE);
  const std::string lookup(common::Relationships::FK_LOOKUP_RELATION);

  // Tables are numbered in order of first mention so that the searches below work on indices.
  std::unordered_map<std::string, std::size_t> index;
  std::vector<std::string> names;
  auto id_of = [&](const std::string& name) {
    auto [it, added] = index.emplace(name, names.size());
    if (added) names.push_back(name);
    return it->second;
  };
  id_of(primary);
  std::vector<std::vector<std::pair<std::size_t, const RelationshipSet*>>> adjacency;
  for (const auto& [table, neighbours] : all_keys) {
    const std::size_t from = id_of(table);
    if (adjacency.size() < names.size()) adjacency.resize(names.size());
    for (const auto& [neighbour, rels] : *neighbours) {
      const std::size_t to = id_of(neighbour);
      if (adjacency.size() < names.size()) adjacency.resize(names.size());
      adjacency[from].emplace_back(to, &rels);
    }
  }
  adjacency.resize(names.size());
  const std::size_t n = names.size();
  const std::size_t root = index.at(primary);

  // First reach: the depth-first pre-order from the primary table. Walking every simple path
  // reaches tables first in exactly this order, since re-entering a finished table can only
  // meet tables already reached.
  Reachability out;
  out.reachable_tables.push_back(primary);
  std::vector<char> seen(n, 0);
  seen[root] = 1;
  {
    std::vector<std::pair<std::size_t, std::size_t>> stack{{root, 0}};
    while (!stack.empty()) {
      auto& [node, next] = stack.back();
      if (next == adjacency[node].size()) {
        stack.pop_back();
        continue;
      }
      const std::size_t to = adjacency[node][next++].first;
      if (seen[to]) continue;
      seen[to] = 1;
      out.reachable_tables.push_back(names[to]);
      stack.emplace_back(to, 0);
    }
  }

  // A relationship from T toward N is examined when a path from the primary table reaches T
  // without passing through N (T may be N itself: a table is not its own ancestor). For the
  // primary table as N only its own relationships count.
  auto reach_avoiding = [&](std::size_t avoid) {
    std::vector<char> r(n, 0);
    if (avoid == root) {
      r[root] = 1;
      return r;
    }
    std::deque<std::size_t> queue{root};
    r[root] = 1;
    while (!queue.empty()) {
      const std::size_t node = queue.front();
      queue.pop_front();
      for (const auto& [to, rels] : adjacency[node]) {
        if (to == avoid || r[to]) continue;
        r[to] = 1;
        queue.push_back(to);
      }
    }
    return r;
  };

  // Kinds are recorded for the reached tables in order of first reach; the primary table has
  // a kind only through a relationship of its own to itself.
  std::vector<std::size_t> order;
  order.push_back(root);
  for (std::size_t i = 1; i < out.reachable_tables.size(); ++i) {
    order.push_back(index.at(out.reachable_tables[i]));
  }
  for (const std::size_t target : order) {
    const auto from_ok = reach_avoiding(target);
    std::optional<std::string> kind;
    for (const std::size_t from : order) {
      const bool examined = from == target ? seen[from] != 0 : from_ok[from] != 0;
      if (!examined) continue;
      for (const auto& [to, rels] : adjacency[from]) {
        if (to != target) continue;
        for (const auto& rel : *rels) {
          const std::string rel_type = rel->rel_type.value_or("");
          if (!kind || *kind != lookup) kind = rel_type;
        }
      }
    }
    if (kind) out.rel_type_dict.insert_or_assign(names[target], *kind);
  }
  return out;
}

}  // namespace torma::vex

extern "C" torma::pipeline::PipelineSchema* torma_relational_schema_from_dict(
    const torma::common::Json* data) {
  if (data == nullptr) throw torma::common::ValueError("no schema dict form given");
  auto schema = torma::vex::RelationalSchema::from_dict(*data);
  return new torma::vex::RelationalSchema(*schema);
}
