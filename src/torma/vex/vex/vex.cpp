#include "torma/vex/vex/vex.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "torma/common/enums.h"
#include "torma/common/exceptions.h"
#include "torma/common/input_auditor/input_auditor.h"
#include "torma/common/logging.h"
#include "torma/common/utils.h"
#include "torma/engine/frame_text.h"
#include "torma/vex/column_culling/size_limit.h"
#include "torma/vex/derivation_forge/derivation_forge.h"
#include "torma/vex/recipe_assembler/recipe_assembler.h"
#include "torma/vex/recipe_runner/recipe_runner.h"
#include "torma/vex/search_knob_checks/search_knob_checks.h"

namespace torma::vex {
namespace {

using common::Json;
using pipeline::Pipeline;

const std::string PRIMARY(common::QVTormaSpecial::TORMA_PRIMARY_TABLE);
const std::string DUMMY(common::QVTormaSpecial::TORMA_DUMMY);
const std::string WEIGHT(common::QVTormaSpecial::TORMA_WEIGHT);
// The value-counts-to-text tool, whose outputs pruning treats apart.
const char* SUMMARIZER_CLASSNAME = "counts.ValueCounts2TextTransformer";

common::Logger& logger() { return common::get_logger(VEX_MODULE); }

std::optional<std::string> none_if_empty(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

Json signed_pair(const Duration& d, bool negative) {
  return Json::array({negative ? -d.duration() : d.duration(), d.time_unit()});
}

Json as_given(const WindowValue& value, bool negative) {
  if (const auto* d = std::get_if<Duration>(&value)) return signed_pair(*d, negative);
  return std::get<Json>(value);
}

Json as_recorded(const WindowValue& value) {
  if (const auto* d = std::get_if<Duration>(&value)) return d->to_dict();
  return std::get<Json>(value);
}

// One table's windows and gap, each value written by `write`.
template <class Write>
Json windows_json(const TableWindows& windows, Write write) {
  Json entry = Json::object();
  if (windows.FDWs) {
    entry["FDWs"] = Json::array();
    for (const auto& w : *windows.FDWs) entry["FDWs"].push_back(write(w));
  }
  if (const auto* gap = std::get_if<WindowValue>(&windows.BHG)) {
    entry["BHG"] = write(*gap);
  } else if (const auto* gaps = std::get_if<GapValues>(&windows.BHG)) {
    entry["BHG"] = Json::array();
    for (const auto& g : *gaps) entry["BHG"].push_back(g ? write(*g) : Json(nullptr));
  } else {
    entry["BHG"] = nullptr;
  }
  return entry;
}

SkipColumns skip_pairs(const Json& skip_columns) {
  SkipColumns out;
  if (skip_columns.is_null()) return out;
  if (!skip_columns.is_array()) throw common::InvalidArgumentError("skip_columns must be a list of [table, column] pairs");
  for (const Json& pair : skip_columns) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      throw common::InvalidArgumentError("skip_columns must be a list of [table, column] pairs");
    }
    out.emplace(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return out;
}

// The output columns that are not special features.
std::size_t feature_count(const Pipeline& p) {
  const Json& specials = p.metadata.contains(Pipeline::SPECIAL_FEATURES) ? p.metadata[Pipeline::SPECIAL_FEATURES]
                                                                          : Json::array();
  std::set<std::string> special;
  for (const auto& s : specials) special.insert(s.get<std::string>());
  return static_cast<std::size_t>(std::count_if(p.output_columns.begin(), p.output_columns.end(),
                                                [&](const std::string& c) { return !special.count(c); }));
}

// Drops every view that the run registered: its name was not there at the start.
void drop_new_tables(const engine::SQLContext& ctx, const std::set<std::string>& existing) {
  for (const auto& t : ctx.table_names()) {
    if (existing.count(t)) continue;
    if (ctx.is_cached(t)) ctx.uncache_table(common::sql_escape_string(t));
    ctx.drop_temp_view(t);
  }
}

// In assessment mode the shallow pipeline holds only dummy-derived features and the prediction
// point: every other primary column is skipped. When nothing would be left, the first original
// column stays, so the shallow frame still has the primary rows.
std::vector<std::string> shallow_skip_list(const Table& primary, const std::optional<std::string>& cutoff) {
  std::vector<std::string> skip;
  bool kept = false;
  std::optional<std::string> first_original;
  for (const auto& [name, column] : *primary.columns) {
    if (name.find(DUMMY) != std::string::npos || (cutoff && name == *cutoff)) {
      kept = true;
      continue;
    }
    if (!first_original && column->is_original() && name != std::string(common::QVTormaSpecial::TORMA_CUTOFF)) {
      first_original = name;
    }
    skip.push_back(name);
  }
  if (!kept && first_original) std::erase(skip, *first_original);
  return skip;
}

}  // namespace

std::vector<Pipeline> feature_recipes(const Pipeline& main, std::size_t max_features) {
  if (max_features == 0) throw common::ValueError("a feature recipe needs room for one feature");
  const Table& primary = *schema_of(main).tables->at(PRIMARY);
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  std::map<std::string, std::size_t> index;
  for (const auto& name : main.output_columns) {
    const ColumnPtr& column = primary.columns->at(name);
    const std::string key = column->definition && column->definition->join ? column->definition->join->table_name : "";
    auto [it, added] = index.emplace(key, groups.size());
    if (added) groups.push_back({key, {}});
    groups[it->second].second.push_back(name);
  }
  std::vector<Pipeline> out;
  for (const auto& [key, names] : groups) {
    for (std::size_t i = 0; i < names.size(); i += max_features) {
      std::vector<std::string> batch(names.begin() + static_cast<std::ptrdiff_t>(i),
                                     names.begin() + static_cast<std::ptrdiff_t>(std::min(names.size(), i + max_features)));
      out.emplace_back(main.target, main.cutoff, main.relational_schema, std::move(batch), main.primary_table,
                       main.row_idx_col);
    }
  }
  return out;
}

Json fdw_definitions_as_given(const FdwDefinitions& fdw_definitions) {
  Json out = Json::object();
  for (const auto& [table, windows] : fdw_definitions) {
    out[table] = windows_json(windows, [](const WindowValue& v) { return as_given(v, true); });
  }
  return out;
}

Json cutoff_rounding_as_given(const CutoffRounding& cutoff_rounding) {
  Json out = Json::object();
  for (const auto& [table, value] : cutoff_rounding) out[table] = as_given(value, false);
  return out;
}

Json serialize_generate_pipeline_parameters(const GeneratePipelineArgs& a) {
  Json out = Json::object();
  if (a.sqlContext) out["sqlContext"] = "<SQLContext>";
  out["relationships"] = a.relationships;
  out["primary_table"] = a.primary_table;
  if (a.target) out["target"] = *a.target;
  if (a.progress) out["progress"] = "<ProgressReporter>";
  out["progress_start"] = a.progress_start;
  out["progress_end"] = a.progress_end;
  if (a.cutoff_date_col) out["cutoff_date_col"] = *a.cutoff_date_col;
  if (a.fdw_definitions) {
    Json fdw = Json::object();
    for (const auto& [table, windows] : *a.fdw_definitions) fdw[table] = windows_json(windows, as_recorded);
    out["fdw_definitions"] = fdw;
  }
  if (a.eda_metadata) out["eda_metadata"] = *a.eda_metadata;
  if (a.row_idx_col) out["row_idx_col"] = *a.row_idx_col;
  if (a.pid) out["pid"] = *a.pid;
  out["skip_columns"] = a.skip_columns;
  if (a.cutoff_rounding) {
    Json rounding = Json::object();
    for (const auto& [table, value] : *a.cutoff_rounding) rounding[table] = as_recorded(value);
    out["cutoff_rounding"] = rounding;
  }
  auto flag = [&](const char* key, const std::optional<bool>& value) {
    if (value) out[key] = *value;
  };
  flag("is_relationship_quality_assessment", a.is_relationship_quality_assessment);
  flag("search_additional_fdws", a.search_additional_fdws);
  flag("pushdown_enabled", a.pushdown_enabled);
  flag("do_pushdown_join_filter", a.do_pushdown_join_filter);
  if (a.quarn_settings) {
    Json list = Json::array();
    for (const auto& [name, value] : a.quarn_settings->settings().items()) list.push_back({{"name", name}, {"value", value}});
    out["quarn_settings"] = list;
  }
  out["feature_complexity"] = a.feature_complexity;
  const SamplingParameters& s = a.sampling;
  std::vector<std::string> order = s.key_order;
  for (const char* key : {"exclude_rows_after", "partition_column", "exclude_rows", "feature_selection_rows"}) {
    if (std::find(order.begin(), order.end(), key) == order.end()) order.emplace_back(key);
  }
  for (const auto& key : order) {
    if (key == "exclude_rows_after" && s.exclude_rows_after) {
      out[key] = engine::timestamp_text(s.exclude_rows_after->ns);
    } else if (key == "partition_column" && s.partition_column) {
      out[key] = *s.partition_column;
    } else if (key == "exclude_rows" && s.exclude_rows) {
      out[key] = *s.exclude_rows;
    } else if (key == "feature_selection_rows" && s.feature_selection_rows) {
      out[key] = *s.feature_selection_rows;
    }
  }
  flag("return_structured_result", a.return_structured_result);
  if (a.secondary_sources) out["secondary_sources"] = *a.secondary_sources;
  if (a.cutoff_format) out["cutoff_format"] = *a.cutoff_format;
  if (a.project_size_limit) out["project_size_limit"] = *a.project_size_limit;
  if (a.feature_importance) out["feature_importance"] = *a.feature_importance;
  return out;
}

void VEX::push_down_time_index_filter(const common::TimeIndexFilterInput& input) {
  common::push_down_time_index_filter(input);
}

PipelineGenerationResult VEX::generate_pipeline(const GeneratePipelineArgs& a) {
  if (!a.sqlContext) throw common::ValueError("generate_pipeline needs a SQL context");
  const engine::SQLContext& ctx = *a.sqlContext;
  const double s = a.progress_start;
  const double range = a.progress_end - a.progress_start;
  const std::optional<std::string> cutoff = none_if_empty(a.cutoff_date_col);
  const std::optional<std::string> row_idx_col = none_if_empty(a.row_idx_col);
  const std::optional<std::string> target = none_if_empty(a.target);
  const bool rqa = a.is_relationship_quality_assessment.value_or(false);
  Json logging_extras = {{"pid", a.pid ? Json(*a.pid) : Json(nullptr)}};
  auto journal = std::make_shared<common::QuarnJournal>(a.primary_table);
  const std::vector<std::string> names_before = ctx.table_names();
  const std::set<std::string> existing_tables(names_before.begin(), names_before.end());

  // Input checks, on the values as the caller gave them.
  if (!existing_tables.count(PRIMARY)) {
    throw common::InvalidArgumentError(
        fmt::format("The primary table {} must be registered in the SQL context as {}", a.primary_table, PRIMARY));
  }
  const SkipColumns skip_columns = skip_pairs(a.skip_columns);
  if (a.fdw_definitions) {
    // A window counts back from the prediction point along a table's time index.
    const Json& time_index = a.relationships.is_object() && a.relationships.contains("time_index")
                                 ? a.relationships["time_index"]
                                 : Json::object();
    for (const auto& [table, windows] : *a.fdw_definitions) {
      if (windows.FDWs && !windows.FDWs->empty() && !(time_index.is_object() && time_index.contains(table))) {
        throw common::InvalidArgumentError(
            fmt::format("Table {} has time windows but no time index in the relationships", table));
      }
    }
  }
  {
    common::InputAuditor auditor(ctx);
    auditor.validate_arguments(a.fdw_definitions ? fdw_definitions_as_given(*a.fdw_definitions) : Json::object(),
                               a.relationships,
                               a.cutoff_rounding ? cutoff_rounding_as_given(*a.cutoff_rounding) : Json::object());
    auditor.validate_primary_table_data(target, cutoff, row_idx_col);
  }
  if (target && !rqa) {
    // Pruning and class-aware sampling compare the classes: one value leaves nothing to learn.
    const std::string column = common::sql_escape_string(*target);
    const engine::Frame distinct =
        ctx.table(PRIMARY).select_expr({"count(DISTINCT " + column + ") AS n"}).collect();
    if (distinct["n"].at(0).as_int() < 2) {
      throw common::InvalidArgumentError(fmt::format("The target column {} must hold at least two distinct values", *target));
    }
  }

  try {
    // Schema: profiles every reachable table and converts the caller's windows in place.
    SchemaCreateArgs create_args;
    create_args.fdw_definitions = a.fdw_definitions;
    create_args.cutoff_rounding = a.cutoff_rounding;
    create_args.logging_extras = &logging_extras;
    create_args.eda_metadata = a.eda_metadata;
    create_args.quarn_journal = journal.get();
    create_args.progress = a.progress;
    create_args.progress_start = s;
    create_args.progress_end = s + (rqa ? 0.60 : 0.30) * range;
    create_args.search_additional_fdws = a.search_additional_fdws.value_or(false);
    create_args.is_rqa = rqa;
    create_args.skip_columns = &a.skip_columns;
    create_args.quarn_settings = a.quarn_settings.get();
    std::shared_ptr<RelationalSchema> schema = RelationalSchema::create(ctx, a.relationships, create_args);

    // Candidates.
    DerivationForge forge(cutoff, logging_extras, journal.get(), a.feature_complexity, skip_columns, a.progress,
                          s + (rqa ? 0.60 : 0.30) * range, rqa ? a.progress_end : s + 0.45 * range, rqa,
                          a.do_pushdown_join_filter.value_or(false), a.quarn_settings);
    const bool additional_lookup_joins = forge.generate_candidates(*schema).second;

    // Assembly.
    const Table& primary = *schema->tables->at(PRIMARY);
    std::optional<std::vector<std::string>> skip_feature_compute;
    if (rqa) skip_feature_compute = shallow_skip_list(primary, cutoff);
    Pipeline pipeline = RecipeAssembler(a.primary_table, target, cutoff, row_idx_col, skip_columns)
                            .build_for_relational_schema(schema, skip_feature_compute);
    pipeline.metadata[Pipeline::ADDITIONAL_LOOKUP_JOINS_GENERATED] = additional_lookup_joins;
    if (primary.metadata && primary.metadata->contains("row_count")) {
      pipeline.metadata[Pipeline::ROW_COUNT] = (*primary.metadata)["row_count"];
    }
    journal->log(common::QuarnEvents::TOTAL_NUM_FEATURES_EXPLORED, {{"num_features", feature_count(pipeline)}});
    if (a.quarn_settings && !rqa) remove_deselected_features_from_initial_pipeline(pipeline, *a.quarn_settings);

    if (rqa) {
      if (a.progress) a.progress->set_progress(common::ProgressState::FEATURE_EXTRACTION, a.progress_end, "");
      drop_new_tables(ctx, existing_tables);
      return {std::move(pipeline), engine::Frame(), journal};
    }
    if (pipeline.output_columns.empty()) {
      throw common::InvalidArgumentError("No feature could be derived from the primary table");
    }

    // Sampled evaluation of the feature recipes, with pruning.
    const std::vector<Pipeline> recipes = feature_recipes(pipeline);
    RecipeRunnerArgs runner_args;
    runner_args.sqlContext = &ctx;
    runner_args.primary_table = PRIMARY;
    runner_args.cutoff_date_col = cutoff;
    runner_args.partition_column = a.sampling.partition_column;
    runner_args.feature_selection_rows = a.sampling.feature_selection_rows;
    runner_args.exclude_rows = a.sampling.exclude_rows;
    if (a.sampling.exclude_rows_after) runner_args.exclude_rows_after = *a.sampling.exclude_rows_after;
    runner_args.quarn_journal = journal.get();
    runner_args.target = target;
    if (a.cutoff_format && a.cutoff_format->is_string()) runner_args.cutoff_format = a.cutoff_format->get<std::string>();
    runner_args.num_features = static_cast<std::int64_t>(pipeline.output_columns.size());
    runner_args.existing_tables = existing_tables;
    runner_args.summarizer_classname = SUMMARIZER_CLASSNAME;
    const engine::Frame sampled = RecipeRunner(runner_args).execute(pipeline, recipes, a.progress, s + 0.45 * range,
                                                                    s + 0.95 * range, &logging_extras);
    drop_new_tables(ctx, existing_tables);

    // Size limit.
    const double limit = a.project_size_limit.value_or(PROJECT_SIZE_LIMIT);
    const double total = pipeline.metadata.value(Pipeline::TOTAL_CSV_OUTPUT_BYTES_ESTIMATE, 0.0);
    if (total >= limit) {
      journal->log(common::QuarnEvents::DETECTED_PROJECT_DATASET_SIZE_LIMIT,
                   {{"initial_size_mb", total / (1024.0 * 1024.0)}, {"size_limit_mb", limit / (1024.0 * 1024.0)}});
      reduce_features_to_allowable_size(pipeline, pipeline.metadata.value(Pipeline::ROW_COUNT, 0.0), limit,
                                        a.feature_importance, journal.get());
    }

    // The sample keeps the final output columns in the pipeline's order, which is the order of
    // the columns the pipeline's statements give (the full dataset's), and the weights last.
    std::vector<std::string> kept;
    const std::vector<std::string> sampled_names = sampled.columns();
    const std::unordered_set<std::string> sampled_columns(sampled_names.begin(), sampled_names.end());
    for (const auto& name : pipeline.output_columns) {
      if (sampled_columns.contains(name)) kept.push_back(name);
    }
    if (sampled.has_column(WEIGHT)) kept.push_back(WEIGHT);
    // Its rows come in the primary table's order, as the recipes numbered them.
    engine::Frame sample = sampled.select(kept);

    journal->log(common::QuarnEvents::TOTAL_NUM_FEATURES_GENERATED, {{"num_features", feature_count(pipeline)}});
    logger().debug(journal->to_text(), logging_extras);
    if (a.progress) a.progress->set_progress(common::ProgressState::FEATURE_EXTRACTION, a.progress_end, "");
    return {std::move(pipeline), std::move(sample), journal};
  } catch (...) {
    drop_new_tables(ctx, existing_tables);
    throw;
  }
}

}  // namespace torma::vex

void torma_vex_generate_pipeline(const torma::vex::GeneratePipelineArgs* args,
                                 torma::vex::PipelineGenerationResult* result) {
  *result = torma::vex::VEX::generate_pipeline(*args);
}
