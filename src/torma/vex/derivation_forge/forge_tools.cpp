// Tool selection per column: the transformers and aggregators that apply to one column,
// configured for it, and the choice between one output per value and one distinct count.
#include "torma/common/constants.h"
#include "torma/common/enums.h"
#include "torma/vex/derivation_forge/derivation_forge.h"
#include "torma/vex/derivation_forge/forge_services.h"

namespace torma::vex {

using common::Json;
using common::QVTormaType;

namespace {

const std::string VALUE_COUNTS = "counts.ValueCountsAggregator";
const std::string COUNT_DISTINCT = "counts.CountDistinctAggregator";

void merge_into(ToolArguments& into, const ToolArguments& from) {
  for (const auto& [key, value] : from) into.set(key, value);
}

}  // namespace

std::vector<pipeline::ToolInstancePtr> DerivationForge::get_transformers(const Armory& armory,
                                                                         const Table& table,
                                                                         const Column& column,
                                                                         const std::string& cutoff) {
  std::vector<pipeline::ToolInstancePtr> result;
  for (const auto& cls : forge::offered_transformers(armory, column.dtype)) {
    if (!cls->validate(table, column, cutoff)) continue;
    ToolArguments arguments;
    merge_into(arguments, cls->get_parameters(table, column, cutoff));
    result.push_back(cls->create(std::move(arguments)));
  }
  return result;
}

std::vector<pipeline::ToolInstancePtr> DerivationForge::get_aggregators(
    const Armory& armory, const Table& table, const Column& column, const std::string& cutoff,
    const std::vector<ColumnPtr>& group_by_columns, const Json* logging_extras,
    const ToolArguments& extra) {
  std::vector<pipeline::ToolInstancePtr> result;
  if (auto it = column.metadata->find("nunique");
      it != column.metadata->end() && it->is_number() && it->get<double>() == 1.0) {
    return result;
  }
  bool value_counts = true;
  if (column.dtype == QVTormaType::CATEGORICAL || column.dtype == QVTormaType::LOW_CARD_INTEGER ||
      column.dtype == QVTormaType::KEY) {
    value_counts = is_valid_for_value_counts(column, group_by_columns);
  }
  for (const auto& cls : forge::offered_aggregators(armory, column.dtype)) {
    ToolArguments arguments = extra;  // Durations are values: each tool holds its own copy
    const std::string name = cls->pipeline_class_name();
    if (name == VALUE_COUNTS && !value_counts) continue;
    if (name == COUNT_DISTINCT && value_counts) continue;
    if (!cls->validate(table, column, cutoff)) continue;
    merge_into(arguments, cls->get_parameters(table, column, cutoff));
    result.push_back(cls->create(std::move(arguments)));
  }
  if (result.empty()) {
    forge_logger().debug("* feature not used " + column.name() + " (" + column.dtype + ")",
                         log_extras(logging_extras));
  }
  return result;
}

bool DerivationForge::is_valid_for_value_counts(const Column& column,
                                                const std::vector<ColumnPtr>& group_by_columns) {
  auto nunique = [](const Column& c) -> std::optional<double> {
    auto it = c.metadata->find("nunique");
    if (it == c.metadata->end()) return std::nullopt;
    if (!it->is_number()) throw common::TypeError("'<' not supported for the type of \"nunique\"");
    return it->get<double>();
  };
  const auto n = nunique(column);
  if (!n) return true;
  // The prediction-point key has no distinct count of its own: within one prediction point it
  // takes one value, so it does not divide the values among more groups.
  double product = 1;
  for (const auto& key : group_by_columns) {
    if (key->dtype == QVTormaType::INTERNAL_CUTOFF) continue;
    const auto g = nunique(*key);
    if (!g) return true;
    product *= *g;  // floating point: no wrap-around on large products
  }
  const double divisor = product < 1 ? 1 : product;
  return *n / divisor < common::MAX_AVERAGE_VALUE_COUNTS_NUM_KEYS;
}

}  // namespace torma::vex
