// The assessment driver and the shallow run: sampling the primary view, generating the
// shallow pipeline in assessment mode, executing it and counting its dummy columns.
#include <cmath>

#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/common/module_loader.h"
#include "torma/engine/frame.h"
#include "torma/engine/translator.h"
#include "torma/orn/common/helpers/helpers.h"
#include "torma/orn/common/proto_bridge/proto_bridge.h"
#include "torma/orn/engine_keeper/engine_keeper.h"
#include "torma/orn/link_appraiser/link_appraiser.h"
#include "torma/vex/vex/vex.h"

namespace torma::orn::link_appraiser {
namespace {

using Metrics = time_tracker::PostTormaRQATimeTracking;

std::optional<std::string> text_or_none(const Json& value) {
  return value.is_string() ? std::optional(value.get<std::string>()) : std::nullopt;
}

// The generator is imported when the stage runs, as a job imports it: the keyword set becomes
// its argument record, with the live context and progress object in place of their names.
pipeline::Pipeline generate_with_vex(const Json& keywords, const engine::SQLContext& sql_context,
                                     common::ProgressReporter* progress) {
  const auto module = common::load_module(vex::VEX_MODULE);
  using Generate = void (*)(const vex::GeneratePipelineArgs*, vex::PipelineGenerationResult*);
  const auto generate = reinterpret_cast<Generate>(module->symbol(vex::GENERATE_PIPELINE_SYMBOL));
  if (!generate) throw common::ImportError("cannot import name 'VEX' from 'torma.vex.vex'");
  vex::FdwDefinitions fdw_definitions = vex::fdw_definitions_from_json(keywords.at("fdw_definitions"));
  vex::CutoffRounding cutoff_rounding = vex::cutoff_rounding_from_json(keywords.at("cutoff_rounding"));
  vex::GeneratePipelineArgs args;
  args.sqlContext = &sql_context;
  args.relationships = keywords.at("relationships");
  args.primary_table = keywords.at("primary_table").get<std::string>();
  args.target = text_or_none(keywords.at("target"));
  args.progress = progress;
  args.progress_start = keywords.at("progress_start").get<double>();
  args.progress_end = keywords.at("progress_end").get<double>();
  args.cutoff_date_col = text_or_none(keywords.at("cutoff_date_col"));
  args.fdw_definitions = &fdw_definitions;
  args.eda_metadata = &keywords.at("eda_metadata");
  args.row_idx_col = text_or_none(keywords.at("row_idx_col"));
  args.pid = text_or_none(keywords.at("pid"));
  args.skip_columns = keywords.at("skip_columns");
  args.cutoff_rounding = &cutoff_rounding;
  args.is_relationship_quality_assessment = keywords.at("is_relationship_quality_assessment").get<bool>();
  args.search_additional_fdws = keywords.at("search_additional_fdws").get<bool>();
  args.pushdown_enabled = keywords.at("pushdown_enabled").get<bool>();
  args.feature_complexity = keywords.at("feature_complexity").get<std::vector<std::string>>();
  args.return_structured_result = keywords.at("return_structured_result").get<bool>();
  if (keywords.contains("secondary_sources")) args.secondary_sources = keywords["secondary_sources"];
  if (keywords.contains("cutoff_format")) args.cutoff_format = keywords["cutoff_format"];
  vex::PipelineGenerationResult result;
  generate(&args, &result);
  return std::move(result.pipeline);
}

std::vector<std::string> sql_of_pipeline(const pipeline::Pipeline& pipeline) { return pipeline.generate_sql(); }

engine::DataFrame execute_pipeline(const engine::SQLContext& sql_context, const std::vector<std::string>& sqls,
                                   common::ProgressReporter* progress) {
  return pipeline::Pipeline::execute(sql_context, sqls, progress);
}

}  // namespace

common::Logger& logger() { return common::get_logger("torma.orn.link_appraiser"); }

RelationshipQualityAssessor::RelationshipQualityAssessor(const v1::EnvConfig& env_config_,
                                                         const v1::ColumnCullingOutput& fr_results_, std::string uid_,
                                                         std::string pid_, common::ProgressReporter* progress_,
                                                         api::ServiceSettings services, ShallowPipelineRunner runner_)
    : fr_results(fr_results_),
      uid(std::move(uid_)),
      pid(std::move(pid_)),
      assessment_id(helpers::object_id(fr_results_.rqa_assessment_id())),
      time_tracker(pid, uid),
      progress(progress_),
      api_client(services),
      recipe_service(uid, assessment_id, services),
      env_config(env_config_),
      runner(std::move(runner_)) {
  if (!runner.generate) runner.generate = generate_with_vex;
  if (!runner.generate_sql) runner.generate_sql = sql_of_pipeline;
  if (!runner.execute) runner.execute = execute_pipeline;
}

Json RelationshipQualityAssessor::extra_info() const { return Json{{"pid", pid}, {"uid", uid}}; }

std::vector<Json> RelationshipQualityAssessor::perform_assessment(const engine::SQLContext& sql_context) {
  time_tracker.start(Metrics::TOTAL);
  const std::int64_t sample_row_count = time_tracker.track_time(Metrics::SAMPLE_PRIMARY, [&]() -> std::int64_t {
    return fr_results.is_rqa_speedup() ? subsample_primary_table(sql_context) : fr_results.primary_row_count();
  });
  const pipeline::Pipeline pipeline = create_shallow_pipeline(sql_context, Metrics::PIPELINE_GENERATE);
  const engine::DataFrame sdf = execute_shallow_pipeline(pipeline, sql_context, Metrics::PIPELINE_EXECUTE);
  if (progress) progress->set_progress("", 70, "");
  std::vector<Json> quality_summaries = time_tracker.track_time(Metrics::SUMMARISE_RESULTS, [&] {
    const Json dict = pipeline.to_dict();
    const Json& tables_dict = dict.at("relational_schema").at("tables");
    const std::string& cutoff = fr_results.source_config().cutoff_date_col();
    const std::optional<std::string> cutoff_date_col = cutoff.empty() ? std::nullopt : std::optional(cutoff);
    return _summarise_output_dataframe(sdf, fr_results.relationships_config(), sample_row_count, tables_dict,
                                       cutoff_date_col);
  });
  time_tracker.finish(Metrics::TOTAL);
  if (progress) progress->set_progress("", 100, "");
  // The ratings are finished; a statistics upload that fails must not discard them.
  try {
    time_tracker.save_stats(Metrics::periods, api_client, env_config.profiling_disabled(),
                            env_config.metrics_disabled(), assessment_id);
  } catch (const std::exception& error) {
    logger().error(std::string("Saving the relationship quality assessment statistics failed: ") + error.what(),
                   extra_info());
  }
  return quality_summaries;
}

std::int64_t RelationshipQualityAssessor::subsample_primary_table(const engine::SQLContext& sql_context,
                                                                  std::optional<std::int64_t> min_sample_size) {
  const std::string& primary_table_name = fr_results.source_config().primary_table_name();
  const engine::DataFrame primary_table_df = sql_context.table(primary_table_name);
  const std::int64_t original_row_count = primary_table_df.count();
  auto estimate = static_cast<std::int64_t>(static_cast<double>(original_row_count) * fr_results.sampling_fraction());
  if (min_sample_size && estimate < *min_sample_size) estimate = *min_sample_size;
  if (original_row_count == 0) throw common::ZeroDivisionError("division by zero");
  const double sample_fraction = static_cast<double>(estimate) / static_cast<double>(original_row_count);
  const auto log = [&](std::string_view message, std::int64_t sample_row_count) {
    Json extras = extra_info();
    extras["sample_row_count"] = sample_row_count;
    extras["original_row_count"] = original_row_count;
    extras["sampling_fraction"] = sample_fraction;
    logger().info(message, extras);
  };
  if (sample_fraction < 0.5) {
    // Materialised once, so the count and every later query see the same rows.
    const engine::DataFrame sample_df = primary_table_df.sample(sample_fraction, 0).cache();
    sql_context.create_or_replace_temp_view(primary_table_name, sample_df);
    const std::int64_t sample_row_count = sample_df.count();
    log("Subsampled primary table", sample_row_count);
    return sample_row_count;
  }
  log("Subsampling is not needed", original_row_count);
  return original_row_count;
}

Json RelationshipQualityAssessor::generation_keywords() const {
  const v1::SourceConfig& source = fr_results.source_config();
  Json k = Json::object();
  k["sqlContext"] = "<SQLContext>";
  k["relationships"] = proto_bridge::extract_legacy_relationships(source);
  k["primary_table"] = source.primary_table_name();
  k["target"] = nullptr;
  k["progress"] = "<progress>";
  k["progress_start"] = 0;
  k["progress_end"] = 100;
  k["cutoff_date_col"] = source.cutoff_date_col();
  k["fdw_definitions"] = proto_bridge::extract_legacy_fdw_definitions(source);
  k["eda_metadata"] = proto_bridge::extract_legacy_eda(source);
  k["row_idx_col"] = source.row_idx_col();
  k["pid"] = pid;
  k["skip_columns"] = proto_bridge::extract_legacy_non_feature_list(source);
  k["cutoff_rounding"] = proto_bridge::extract_legacy_cutoff_rounding(source);
  k["is_relationship_quality_assessment"] = true;
  k["search_additional_fdws"] = true;
  k["pushdown_enabled"] = true;
  k["feature_complexity"] = Json::array({std::string(common::FeatureComplexity::BASIC)});
  k["return_structured_result"] = true;
  if (source.data_source_configs_size() > 0) {
    k["secondary_sources"] = proto_bridge::get_secondary_source_metadata(source);
    const auto cutoff_format = engine_keeper::get_cutoff_format(source, source.cutoff_date_col());
    k["cutoff_format"] = cutoff_format ? Json(*cutoff_format) : Json(nullptr);
  }
  return k;
}

pipeline::Pipeline RelationshipQualityAssessor::create_shallow_pipeline(const engine::SQLContext& sql_context,
                                                                        std::string_view tracker_metric) {
  const Json keywords = generation_keywords();
  recipe_service.set_generate_pipeline_parameters(keywords);
  pipeline::Pipeline pipeline = helpers::handle_torma_exceptions(
      logger(), extra_info(), "relationship quality assessment pipeline generation", [&] {
        // Generation takes the first part of the assessment's progress, execution the next.
        common::ProgressRange part(progress, 0, 40);
        return time_tracker.track_time(tracker_metric, [&] { return runner.generate(keywords, sql_context, &part); });
      });
  recipe_service.set_pipeline(pipeline);
  return pipeline;
}

engine::DataFrame RelationshipQualityAssessor::execute_shallow_pipeline(const pipeline::Pipeline& pipeline,
                                                                        const engine::SQLContext& sql_context,
                                                                        std::string_view tracker_metric) {
  const std::vector<std::string> sqls = runner.generate_sql(pipeline);
  recipe_service.set_sqls(Json(sqls));
  // Completion is sent once the SQL is recorded, so a consumer acting on it finds the SQL.
  recipe_service.set_complete();
  return helpers::handle_torma_exceptions(
      logger(), extra_info(), "relationship quality assessment pipeline execution", [&] {
        common::ProgressRange part(progress, 40, 70);
        return time_tracker.track_time(tracker_metric, [&] { return runner.execute(sql_context, sqls, &part); });
      });
}

Json RelationshipQualityAssessor::_generate_counts(const engine::DataFrame& df,
                                                  const std::vector<std::string>& dummy_cols) const {
  Json counts = Json::object();
  if (dummy_cols.empty()) return counts;
  std::vector<std::string> aggregates;
  for (const auto& c : dummy_cols) {
    const std::string q = engine::spark_quote_identifier(c);
    aggregates.push_back("count(CASE WHEN NOT isnull(" + q + ") AND NOT isnan(" + q + ") THEN " + q + " END) AS " + q);
  }
  const engine::Frame row = df.select_expr(aggregates).collect();
  for (std::size_t i = 0; i < row.num_columns(); ++i) counts[dummy_cols[i]] = row.column(i).at(0).as_int();
  return counts;
}

}  // namespace torma::orn::link_appraiser
