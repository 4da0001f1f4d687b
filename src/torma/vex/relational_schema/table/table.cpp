// The Table record: construction, derived names, column insertion, date-column pairing, the
// collection search and the logging-extras update.
#include "torma/vex/relational_schema/table/table.h"

#include <algorithm>
#include <cmath>

#include "torma/common/enums.h"
#include "torma/common/pyjson.h"
#include "torma/vex/relational_schema/constants.h"

namespace torma::vex {

namespace {
using common::Json;

double median_of(const Column& column) {
  const auto found = column.metadata->find("median");
  if (found == column.metadata->end()) throw common::KeyError(key_error_text("median"));
  const Json& median = *found;
  if (!median.is_number()) throw common::TypeError("the median of a date column must be a number");
  return median.get<double>();
}
}  // namespace

bool RelationshipSet::insert(RelationshipPtr relationship) {
  if (!relationship) throw common::ValueError("a relationship set holds no empty record");
  if (contains(*relationship)) return false;
  items_.push_back(std::move(relationship));
  return true;
}

bool RelationshipSet::contains(const Relationship& relationship) const {
  return std::any_of(items_.begin(), items_.end(),
                     [&](const RelationshipPtr& r) { return *r == relationship; });
}

Table::Table(TableArgs args)
    : name(std::move(args.name)),
      group_by(std::move(args.group_by)),
      columns(args.columns ? std::move(args.columns) : std::make_shared<ColumnMap>()),
      foreign_keys(args.foreign_keys && !args.foreign_keys->empty()
                       ? std::move(args.foreign_keys)
                       : std::make_shared<ForeignKeys>()),
      time_index(std::move(args.time_index)),
      cutoff_rounding(std::move(args.cutoff_rounding)),
      metadata(args.metadata && !args.metadata->empty() ? std::move(args.metadata)
                                                        : std::make_shared<Json>(Json::object())),
      fdw_windows(std::move(args.fdw_windows)),
      bhg(std::move(args.bhg)),
      raw_table_name(std::move(args.raw_table_name)),
      join_by(std::move(args.join_by)),
      is_user_defined_table(args.is_user_defined_table) {
  if (!metadata->is_object()) throw common::TypeError("table metadata must be a mapping");
}

bool Table::is_primary() const { return name == common::QVTormaSpecial::TORMA_PRIMARY_TABLE; }

std::string Table::original_table_name() const {
  if (!group_by) return raw_table_name && !raw_table_name->empty() ? *raw_table_name : name;
  if (group_by->empty()) throw common::IndexError("list index out of range");
  return group_by->front().first;
}

std::string Table::repr() const { return "Table <" + name + ">"; }

ColumnPtr Table::find_column(const std::string& column_name) const {
  auto it = columns->find(column_name);
  return it == columns->end() ? nullptr : it->second;
}

void Table::add_column(ColumnPtr column, const Json* logging_extras) {
  if (!column) throw common::ValueError("add_column needs a column");
  if (columns->contains(column->name())) {
    logger().warning("Overwriting existing column: " + column->name(), log_extras(logging_extras));
  }
  const std::string key = column->name();
  columns->insert_or_assign(key, std::move(column));
}

const OrderedMap<std::vector<ColumnPtr>>& Table::get_duration_pairs() const {
  return duration_pairs_memo_.get([this] {
    std::vector<ColumnPtr> dates;
    for (const auto& [key, column] : *columns) {
      if (column->dtype == common::QVTormaType::DATETIME &&
          column->name() != common::QVTormaSpecial::TORMA_CUTOFF) {
        dates.push_back(column);
      }
    }
    OrderedMap<std::vector<ColumnPtr>> pairs;
    if (dates.size() > 10) return pairs;
    std::stable_sort(dates.begin(), dates.end(),
                     [](const ColumnPtr& a, const ColumnPtr& b) { return a->name() < b->name(); });
    for (std::size_t i = 0; i < dates.size(); ++i) {
      for (std::size_t j = i + 1; j < dates.size(); ++j) {
        const ColumnPtr& a = dates[i];
        const ColumnPtr& b = dates[j];
        if (median_of(*a) < median_of(*b)) {
          pairs[a->name()].push_back(b);
        } else {
          pairs[b->name()].push_back(a);
        }
      }
    }
    return pairs;
  });
}

bool Table::has_collection(const Tables& tables, const Table& table,
                           std::set<std::string>* path) const {
  std::set<std::string> own;
  if (!path) path = &own;
  if (path->count(name)) return false;
  path->insert(name);
  for (const auto& [neighbour, relationships] : *foreign_keys) {
    if (neighbour == name) continue;
    if (neighbour == table.name) {
      for (const auto& r : relationships) {
        if (common::is_collection_relationship(r->rel_type.value_or(""))) return true;
      }
      continue;
    }
    const TablePtr& next = tables.at(neighbour);
    if (next->has_collection(tables, table, path)) return true;
  }
  return false;
}

void Table::update_logging_extras(Json* logging_extras, std::string_view state) {
  if (!logging_extras || !logging_extras->is_object() || logging_extras->empty()) return;
  (*logging_extras)["state"] = std::string(state);
}

TableArgs Table::args() const {
  return TableArgs{
      .name = name,
      .group_by = group_by,
      .columns = columns,
      .foreign_keys = foreign_keys,
      .time_index = time_index,
      .cutoff_rounding = cutoff_rounding,
      .metadata = metadata,
      .fdw_windows = fdw_windows,
      .bhg = bhg,
      .raw_table_name = raw_table_name,
      .join_by = join_by,
      .is_user_defined_table = is_user_defined_table,
  };
}

TablePtr Table::clone(CloneMemo& memo) const {
  auto copy = [&] {
    auto copied_columns = memo.get(columns, [&] {
      auto out = std::make_shared<ColumnMap>();
      for (const auto& [key, column] : *columns) out->insert_or_assign(key, column->clone(memo));
      return out;
    });
    auto copied_keys = memo.get(foreign_keys, [&] {
      auto out = std::make_shared<ForeignKeys>();
      for (const auto& [other, relationships] : *foreign_keys) {
        RelationshipSet set;
        for (const auto& r : relationships) set.insert(r->clone(memo));
        out->insert_or_assign(other, std::move(set));
      }
      return out;
    });
    auto copied_metadata = memo.get(metadata, [&] { return std::make_shared<Json>(*metadata); });
    TableArgs copied = args();
    copied.columns = std::move(copied_columns);
    copied.foreign_keys = std::move(copied_keys);
    copied.metadata = std::move(copied_metadata);
    return std::make_shared<Table>(std::move(copied));
  };
  // A table not held by a shared pointer cannot be reached twice through one graph.
  auto self = std::const_pointer_cast<Table>(weak_from_this().lock());
  if (!self) return copy();
  return memo.get(self, copy);
}

TablePtr Table::clone() const {
  CloneMemo memo;
  return clone(memo);
}

std::string null_replacement_sql(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number_integer()) return value.dump();
  if (value.is_number_float()) {
    const double v = value.get<double>();
    if (std::isnan(v)) return "CAST('NaN' AS DOUBLE)";
    if (std::isinf(v)) return v > 0 ? "CAST('Infinity' AS DOUBLE)" : "CAST('-Infinity' AS DOUBLE)";
    return common::py_float_repr(v);
  }
  if (value.is_string()) return common::spark_string_literal(value.get<std::string>());
  throw common::ValueError("A null replacement must be a number, a flag or a text, not " +
                           std::string(value.type_name()));
}

}  // namespace torma::vex
