#include "torma/orn/recipe_draft_task/recipe_draft_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "torma/common/error.h"
#include "torma/common/utils.h"
#include "torma/engine/spark_session.h"
#include "torma/orn/common/fault_types/fault_types.h"
#include "torma/orn/recipe_draft_task/job_test_fixture.h"
#include "torma/tests/host_run.h"

namespace torma::orn::recipe_draft_task {
namespace {

using namespace job_test;

class CreateJob : public TormaOrnCreatePipeline {
 public:
  using TormaOrnCreatePipeline::TormaOrnCreatePipeline;
  using TormaOrnCreatePipeline::_begin_generation;
  using TormaOrnCreatePipeline::_publish_generation;
  using TormaOrnCreatePipeline::_save_sql_context_data;
  using TormaOrnCreatePipeline::last_session_;
};

JobRun create(const ProjectFolder& folder, const v1::TormaORNInputConfig& config,
              const std::function<void(CreateJob&)>& inspect = nullptr) {
  return folder.run<CreateJob>(config, MODULE_NAME, inspect);
}

Json parameters(const JobRun& run) { return run.payload("torma_recipe/")["pipeline_parameters"]; }

// The requests of the progress document started under `command`.
std::vector<Json> progress_under(const JobRun& run, const std::string& command) {
  std::vector<Json> found;
  for (const Json& r : run.requests)
    if (r["route"].get<std::string>().rfind("progress/", 0) == 0 && r["payload"]["command"] == command)
      found.push_back(r["payload"]);
  return found;
}

TEST(CreationJob, TheComplexityListFollowsTheEnvironment) {
  ProjectFolder folder("create_complexity");
  struct Case {
    bool unsupervised, level_metrics, ngram;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {true, false, false, {"BASIC"}},
      {false, false, false, {"BASIC", "JSON"}},
      {false, true, false, {"BASIC", "JSON", "MODERATE"}},
      {true, false, true, {"BASIC", "ADVANCED_TEXT"}},
      {false, true, true, {"BASIC", "JSON", "MODERATE", "ADVANCED_TEXT"}},
  };
  for (const auto& c : cases) {
    auto config = project_config(folder.dir());
    config.mutable_env_config()->set_is_unsupervised_mode(c.unsupervised);
    config.mutable_env_config()->set_is_torma_level_metrics_enabled(c.level_metrics);
    config.mutable_env_config()->set_is_torma_ngram_text_processing_enabled(c.ngram);
    const JobRun run = create(folder, config);
    EXPECT_FALSE(run.failure) << run.error_message();
    EXPECT_EQ(parameters(run)["feature_complexity"], Json(c.expected)) << c.unsupervised << c.level_metrics << c.ngram;
  }
}

TEST(CreationJob, SettingsAreBuiltOnlyWhenEnabledAndLevelMetricsStayHiddenUnlessEnabled) {
  ProjectFolder folder("create_settings");
  struct Case {
    const char* title;
    bool enabled, level_metrics;
    std::vector<std::pair<std::string, std::string>> settings;
    Json recorded;           // the recorded "quarn_settings"
    const char* error_part;  // empty: the job succeeds
  };
  const std::vector<Case> cases = {
      {"disabled: none, whatever is listed", false, false, {{"enable_level_metrics", "true"}}, nullptr, ""},
      {"enabled with an empty list", true, false, {}, Json::array(), ""},
      // Hidden only from what users are offered: a value given is still taken.
      {"level metrics asked for while they are hidden", true, false, {{"enable_level_metrics", "true"}},
       Json::parse(R"([{"name": "enable_level_metrics", "value": true}])"), ""},
      {"an unknown setting", true, true, {{"no_such_setting", "1"}}, nullptr, "Invalid quarn setting name no_such_setting"},
      {"level metrics asked for and enabled", true, true, {{"enable_level_metrics", "true"}},
       Json::parse(R"([{"name": "enable_level_metrics", "value": true}])"), ""},
  };
  for (const auto& c : cases) {
    auto config = project_config(folder.dir());
    config.mutable_env_config()->set_is_torma_quarn_settings_enabled(c.enabled);
    config.mutable_env_config()->set_is_torma_level_metrics_enabled(c.level_metrics);
    for (const auto& [name, value] : c.settings) {
      auto* setting = config.mutable_source_config()->add_quarn_settings();
      setting->set_name(name);
      setting->set_value(value);
    }
    const JobRun run = create(folder, config);
    if (*c.error_part) {
      ASSERT_TRUE(run.failure) << c.title;
      EXPECT_NE(run.error_message().find(c.error_part), std::string::npos) << c.title << ": " << run.error_message();
      // Nothing reached the recipe service: the settings fail before the parameters are sent.
      EXPECT_TRUE(parameters(run).is_null()) << c.title;
      continue;
    }
    ASSERT_FALSE(run.failure) << c.title << ": " << run.error_message();
    const Json params = parameters(run);
    EXPECT_EQ(params.value("quarn_settings", Json()), c.recorded) << c.title;
  }
}

// Per-category statistics need is_torma_level_metrics_enabled, is_torma_quarn_settings_enabled
// and the setting "enable_level_metrics" together; the first without the others is said once.
TEST(CreationJob, LevelMetricsWithoutTheirOtherTwoSettingsAreSaidOnce) {
  ProjectFolder folder("create_level_metrics");
  const std::string warning =
      "is_torma_level_metrics_enabled is on, but per-category statistics also need is_torma_quarn_settings_enabled "
      "on and the quarn setting \"enable_level_metrics\" set to true: none are derived";
  struct Case {
    bool level_metrics, settings_enabled;
    const char* setting;  // the value of "enable_level_metrics", or none
    bool warned;
  };
  const std::vector<Case> cases = {
      {false, false, nullptr, false}, {false, true, "true", false}, {true, false, nullptr, true},
      {true, false, "true", true},    {true, true, nullptr, true},  {true, true, "false", true},
      {true, true, "true", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.level_metrics << c.settings_enabled << (c.setting ? c.setting : "-"));
    auto config = project_config(folder.dir());
    config.mutable_env_config()->set_is_torma_level_metrics_enabled(c.level_metrics);
    config.mutable_env_config()->set_is_torma_quarn_settings_enabled(c.settings_enabled);
    if (c.setting) {
      auto* setting = config.mutable_source_config()->add_quarn_settings();
      setting->set_name("enable_level_metrics");
      setting->set_value(c.setting);
    }
    const JobRun run = create(folder, config);
    ASSERT_FALSE(run.failure) << run.error_message();
    const auto said = std::count_if(run.logs.begin(), run.logs.end(),
                                    [&](const common::LogRecord& r) { return r.message == warning; });
    EXPECT_EQ(said, c.warned ? 1 : 0);
  }
}

TEST(CreationJob, TheRequestDecidesTargetAndSamplingKeys) {
  ProjectFolder folder("create_request");
  struct Case {
    const char* title;
    std::string original_request;
    std::string request;
    Json target;         // the target the generator and the progress document received
    bool sampling_keys;  // whether "partition_column" and "feature_selection_rows" were sent
  };
  const std::string user_cv = R"("cv_method": "UserCV", "user_partition_col": "fold", "training_level": "T")";
  const std::vector<Case> cases = {
      {"no unsupervised mode", "{}", R"({"command": "c", "target": "churned", )" + user_cv + "}", "churned", true},
      {"unsupervised false", R"({"unsupervised_mode": false})", R"({"command": "c", "target": "churned", )" + user_cv + "}",
       "churned", true},
      {"unsupervised empty", R"({"unsupervised_mode": ""})", R"({"command": "c", "target": "churned", )" + user_cv + "}",
       "churned", true},
      {"unsupervised true drops the target", R"({"unsupervised_mode": true})",
       R"({"command": "c", "target": "churned", )" + user_cv + "}", nullptr, true},
      {"culling off", "{}", R"({"command": "c", "target": "churned", "quarn_supervised_column_culling": false, )" + user_cv + "}",
       "churned", false},
      {"culling zero", "{}", R"({"command": "c", "target": "churned", "quarn_supervised_column_culling": 0, )" + user_cv + "}",
       "churned", false},
      {"culling empty", "{}", R"({"command": "c", "target": "churned", "quarn_supervised_column_culling": "", )" + user_cv + "}",
       "churned", false},
      {"culling on", "{}", R"({"command": "c", "target": "churned", "quarn_supervised_column_culling": true, )" + user_cv + "}",
       "churned", true},
  };
  for (const auto& c : cases) {
    auto config = project_config(folder.dir());
    config.set_original_request(c.original_request);
    config.set_request(c.request);
    const JobRun run = create(folder, config);
    const Json params = parameters(run);
    ASSERT_TRUE(params.is_object()) << c.title << ": " << run.error_message();
    EXPECT_EQ(params.value("target", Json()), c.target) << c.title;
    EXPECT_EQ(params.contains("partition_column"), c.sampling_keys) << c.title;
    if (c.sampling_keys) {
      EXPECT_EQ(params["partition_column"], "fold") << c.title;
      EXPECT_EQ(params["feature_selection_rows"], Json::array({"T"})) << c.title;
    }
    const auto recipe_progress = progress_under(run, "torma_orn_recipe");
    ASSERT_FALSE(recipe_progress.empty()) << c.title;
    EXPECT_EQ(recipe_progress.front()["percent"], 0.0) << c.title;
    // The job's own progress keeps the request's command.
    EXPECT_FALSE(progress_under(run, "c").empty()) << c.title;
  }
}

TEST(CreationJob, OptionalKeysArePresentOnlyWhenTheConfigurationGivesThem) {
  ProjectFolder folder("create_optional");
  struct Case {
    const char* title;
    bool secondary_sources;
    std::string cutoff_format;
    std::string row_idx_col;
  };
  for (const Case& c : std::vector<Case>{{"none given", false, "", ""},
                                         {"all given", true, "yyyy-MM-dd HH:mm:ss", "customer_id"}}) {
    auto config = project_config(folder.dir());
    auto* source = config.mutable_source_config();
    if (c.secondary_sources) {
      auto& orders = (*source->mutable_secondary_sources())["orders"];
      orders.set_data_source_type("csv");
      orders.set_snapshot_policy("dynamic");
      orders.mutable_time_index()->set_column_name("order_time");
      orders.mutable_time_index()->set_date_format("%Y-%m-%d %H:%M:%S");
    }
    source->set_cutoff_format(c.cutoff_format);
    source->set_row_idx_col(c.row_idx_col);
    const JobRun run = create(folder, config);
    const Json params = parameters(run);
    ASSERT_TRUE(params.is_object()) << c.title << ": " << run.error_message();
    EXPECT_EQ(params.contains("secondary_sources"), c.secondary_sources) << c.title;
    if (c.secondary_sources) {
      EXPECT_TRUE(params["secondary_sources"].contains("orders")) << c.title;
    }
    EXPECT_EQ(params.contains("cutoff_format"), !c.cutoff_format.empty()) << c.title;
    EXPECT_EQ(params.value("row_idx_col", Json()), c.row_idx_col.empty() ? Json() : Json(c.row_idx_col)) << c.title;
    EXPECT_EQ(params["return_structured_result"], true) << c.title;
    EXPECT_EQ(params["search_additional_fdws"], true) << c.title;
    EXPECT_EQ(params["pushdown_enabled"], true) << c.title;
  }
}

TEST(CreationJob, TheResultCarriesTheSettledWindowsAndRoundings) {
  ProjectFolder folder("create_adjusted");
  struct Case {
    const char* title;
    bool rounding;
  };
  for (const Case& c : std::vector<Case>{{"no rounding", false}, {"a day's rounding on orders", true}}) {
    auto config = project_config(folder.dir());
    // With column culling on, generation evaluates its features on the sample, the rounded
    // prediction point's joins included.
    config.set_request(R"({"command": "torma_orn", "target": "churned", "quarn_supervised_column_culling": true, )"
                       R"("cv_method": "UserCV", "user_partition_col": "fold", "training_level": "T"})");
    if (c.rounding) {
      auto& rounding = (*config.mutable_source_config()->mutable_cutoff_rounding())["orders"];
      rounding.set_duration(1);
      rounding.set_time_unit("DAY");
    }
    const JobRun run = create(folder, config);
    ASSERT_FALSE(run.failure) << c.title << ": " << run.error_message();
    ASSERT_TRUE(run.result.has_success()) << c.title;
    const auto& adjusted = run.result.success().adjusted_preprocessed_data();
    EXPECT_EQ(adjusted.cutoff_rounding().size(), c.rounding ? 1u : 0u) << c.title;
    if (c.rounding) {
      EXPECT_EQ(adjusted.cutoff_rounding().at("orders").time_unit(), "DAY") << c.title;
    }
    ASSERT_EQ(adjusted.fdw_by_secondary_identifier().count("orders"), 1u) << c.title;
    const auto& windows = adjusted.fdw_by_secondary_identifier().at("orders").fdw_map();
    ASSERT_TRUE(windows.count("FDWs")) << c.title;
    // The user's 30-day window, with its sign, among those generation settled.
    bool found = false;
    for (const auto& w : windows.at("FDWs").fdws()) found |= w.duration() == -30 && w.time_unit() == "DAY";
    EXPECT_TRUE(found) << c.title;
  }
}

TEST(CreationJob, StoresItsObjectsInTheirForms) {
  ProjectFolder folder("create_objects");
  const auto config = project_config(folder.dir());
  const JobRun run = create(folder, config);
  ASSERT_FALSE(run.failure) << run.error_message();
  EXPECT_FALSE(run.temporary_files_left);

  // What the services saw, in order: the loading under the request's command, the status,
  // the new progress document at 0, the generation parameters, the generation's progress.
  auto first = [&](const std::function<bool(const Json&)>& match) {
    for (std::size_t i = 0; i < run.requests.size(); ++i)
      if (match(run.requests[i])) return static_cast<long>(i);
    return -1L;
  };
  const long loading = first([](const Json& r) { return r["payload"].value("state", Json()) == "LOAD_DATASETS"; });
  const long status = first([](const Json& r) {
    return r["route"] == "project/p-42/status" && r["payload"]["status"] == "TORMA_RECIPE_CREATION";
  });
  const long reset = first([](const Json& r) { return r["payload"].value("command", Json()) == "torma_orn_recipe"; });
  const long params = first([](const Json& r) { return r["payload"].contains("pipeline_parameters"); });
  const long generating =
      first([](const Json& r) { return r["payload"].value("state", Json()) == "FEATURE_EXTRACTION"; });
  EXPECT_TRUE(0 <= loading && loading < status && status < reset && reset < params && params < generating)
      << loading << " " << status << " " << reset << " " << params << " " << generating;
  EXPECT_EQ(run.requests[static_cast<std::size_t>(reset)]["payload"]["percent"], 0.0);

  const fs::path out = folder.dir() / "out";
  const std::string table_map = read_file(out / "stored" / "table_map.json");
  EXPECT_EQ(table_map, R"({"0": "`QV_PRIMARY_TABLE`", "1": "`orders`", "2": "`products`"})");
  for (const char* index : {"0", "1", "2"}) EXPECT_TRUE(fs::is_regular_file(out / "stored" / "tables" / index));

  // The JSON copy: beside the message, indent 2, keys in dict-form order, no final newline.
  const std::string json_copy = read_file(out / "pipeline.pb_original.json");
  ASSERT_FALSE(json_copy.empty());
  EXPECT_EQ(json_copy.back(), '}');
  EXPECT_EQ(json_copy.substr(0, 14), "{\n  \"target\": ");
  EXPECT_NE(json_copy.find("\n    \""), std::string::npos);  // a nested level, four blanks
  const Json copy = common::pyjson::loads(json_copy);
  std::vector<std::string> keys;
  for (const auto& [key, value] : copy.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"target", "cutoff", "output_columns", "primary_table", "row_idx_col",
                                            "metadata", "relational_schema"}));

  // The message: exactly a pipeline message, the same pipeline as the copy.
  v1::Pipeline message;
  ASSERT_TRUE(message.ParseFromString(read_file(out / "pipeline.pb")));
  EXPECT_EQ(message.target(), "churned");
  ASSERT_EQ(static_cast<std::size_t>(message.output_columns_size()), copy["output_columns"].size());
  for (int i = 0; i < message.output_columns_size(); ++i)
    EXPECT_EQ(message.output_columns(i), copy["output_columns"][static_cast<std::size_t>(i)].get<std::string>());

  // The sample: a header, no index column, one line per primary row, line feeds only.
  const std::string sample = read_file(out / "sample.csv");
  EXPECT_EQ(sample.find('\r'), std::string::npos);
  const std::string header = sample.substr(0, sample.find('\n'));
  EXPECT_NE(header.front(), ',');
  EXPECT_NE(header.find("churned"), std::string::npos);
  EXPECT_EQ(std::count(sample.begin(), sample.end(), '\n'), 13);
  EXPECT_EQ(sample.back(), '\n');
}

// Every file under `dir` but the lock files, as path relative to it -> content.
std::map<std::string, std::string> stored_files(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name.size() > 5 && name.substr(name.size() - 5) == ".lock") continue;
    out[fs::relative(entry.path(), dir).string()] = read_file(entry.path());
  }
  return out;
}

TEST(CreationJob, PlacesThatClashAreRefusedBeforeAnythingIsWritten) {
  ProjectFolder folder("create_clash");
  const auto config = project_config(folder.dir());
  const fs::path out = folder.dir() / "out";
  ASSERT_FALSE(create(folder, config).failure);
  fs::remove(out / "result.pb");
  fs::remove(out / "service_requests.jsonl");
  const std::map<std::string, std::string> first = stored_files(out);
  ASSERT_TRUE(first.count("stored/generation.json"));

  struct Case {
    const char* title;
    std::function<void(v1::TormaORNInputConfig&)> change;
    std::string message;
    std::string occupied;  // a stored object's place that a folder takes (relative to out/)
  };
  const std::vector<Case> cases = {
      {"sample = pipeline", [&](auto& c) { c.set_quarn_downsample_location(c.quarn_pipeline_location()); },
       "The output locations coincide: quarn_pipeline_location and quarn_downsample_location are both "},
      {"result = pipeline", [&](auto& c) { c.set_torma_orn_output_location(c.quarn_pipeline_location()); },
       "The output locations coincide: quarn_pipeline_location and torma_orn_output_location"},
      {"sample = the JSON copy", [&](auto& c) { c.set_quarn_downsample_location(c.quarn_pipeline_location() + "_original.json"); },
       "The output locations coincide: the pipeline's JSON copy and quarn_downsample_location"},
      {"sample inside the stored tables",
       [&](auto& c) { c.set_quarn_downsample_location((out / "stored" / "tables" / "sample.csv").string()); },
       "quarn_downsample_location (" + (out / "stored" / "tables" / "sample.csv").string() +
           ") lies inside the folder of the stored tables"},
      {"pipeline = the index file",
       [&](auto& c) { c.set_quarn_pipeline_location((out / "stored" / "table_map.json").string()); },
       "The output locations coincide: quarn_pipeline_location and the index file of the stored tables"},
      {"pipeline = temp_output_location", [&](auto& c) { c.set_quarn_pipeline_location((out / "stored").string()); },
       "is the folder of temp_output_location"},
      {"pipeline inside the sample", [&](auto& c) { c.set_quarn_pipeline_location((out / "sample.csv" / "p.pb").string()); },
       "lies inside quarn_downsample_location"},
      {"the sample's place is a folder", [](auto&) {}, "quarn_downsample_location (" + (out / "sample.csv").string() + ") is taken by a folder",
       "sample.csv"},
      {"the pipeline's place is a folder", [](auto&) {}, "is taken by a folder", "pipeline.pb"},
      {"the index file's place is a folder", [](auto&) {}, "is taken by a folder", "stored/table_map.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    auto changed = config;
    c.change(changed);
    if (!c.occupied.empty()) {
      fs::remove(out / c.occupied);
      fs::create_directories(out / c.occupied / "occupied");
    }
    const JobRun run = create(folder, changed);
    EXPECT_NE(run.error_message().find(c.message), std::string::npos) << run.error_message();
    EXPECT_FALSE(run.temporary_files_left);
    if (!c.occupied.empty()) {
      fs::remove_all(out / c.occupied);
      write_file(out / c.occupied, first.at(c.occupied));
    }
    // Nothing of the refused run: the earlier generation is there as it was, nothing beside it.
    // (The fixture clears the result location before each run, the pipeline too when that is
    // its place: the host's run below shows the pipeline kept.)
    if (changed.torma_orn_output_location() != config.torma_orn_output_location()) {
      fs::remove(changed.torma_orn_output_location());
      fs::remove(fs::path(changed.torma_orn_output_location()).parent_path() / "service_requests.jsonl");
      write_file(changed.torma_orn_output_location(), first.at(fs::relative(changed.torma_orn_output_location(), out).string()));
    }
    fs::remove(out / "result.pb");
    fs::remove(out / "service_requests.jsonl");
    EXPECT_EQ(stored_files(out), first);
    // No data was read either: the refusal comes before the session.
    EXPECT_TRUE(run.requests.empty() || run.payload("status").is_null());
  }
}

// A result location that another object of the job holds: the job refuses the clash before
// writing anything, and the error result is not put over that object either; the host says so
// beside the failure line.
TEST(CreationJob, AResultLocationHeldByAStoredObjectKeepsThatObjectThroughTheHost) {
  ProjectFolder folder("create_result_clash");
  const auto config = project_config(folder.dir());
  const fs::path out = folder.dir() / "out";
  ASSERT_FALSE(create(folder, config).failure);
  fs::remove(out / "result.pb");
  // What the runs below may add: the service records beside their result locations.
  const auto kept = [&] {
    auto files = stored_files(out);
    std::erase_if(files, [](const auto& file) { return file.first.ends_with("service_requests.jsonl"); });
    return files;
  };
  const std::map<std::string, std::string> first = kept();
  ASSERT_TRUE(first.count("pipeline.pb"));

  struct Case {
    std::string what;  // the object whose place the result names
    fs::path place;
  };
  const std::vector<Case> cases = {
      {"quarn_pipeline_location", config.quarn_pipeline_location()},
      {"the pipeline's JSON copy", config.quarn_pipeline_location() + "_original.json"},
      {"quarn_downsample_location", config.quarn_downsample_location()},
      {"the index file of the stored tables", out / "stored" / "table_map.json"},
      {"the generation record of the stored tables", out / "stored" / "generation.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto changed = config;
    changed.set_torma_orn_output_location(c.place.string());
    const fs::path config_path = folder.dir() / "clash.txtpb";
    write_file(config_path, proto_bridge::to_text_form(changed));
    const tests::HostRun run = tests::run_host("run torma.orn.recipe_draft_task -c " + config_path.string());
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("torma: job 'torma.orn.recipe_draft_task' failed: "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("The output locations coincide: " + c.what), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("torma: the error result could not be uploaded: The result message is not uploaded: "
                              "torma_orn_output_location (" +
                              c.place.string() + ") is the place of " + c.what + ", which it would overwrite"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(kept(), first);
  }
  // A result location of its own still gets the result.
  const tests::HostRun run = tests::run_host("run torma.orn.recipe_draft_task -c " + (folder.dir() / "config.txtpb").string());
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(fs::exists(out / "result.pb"));
}

TEST(CreationJob, ARerunReplacesEveryStoredObjectAndAFailedMessageUploadRestoresTheEarlierCopy) {
  ProjectFolder folder("create_rerun");
  auto config = project_config(folder.dir());
  const fs::path out = folder.dir() / "out";
  ASSERT_FALSE(create(folder, config).failure);
  const std::string first_copy = read_file(out / "pipeline.pb_original.json");

  // A second run with other windows stores a different pipeline over the first.
  auto& windows = (*config.mutable_source_config()->mutable_fdw_by_secondary_identifier())["orders"];
  (*windows.mutable_fdw_map())["FDWs"].mutable_fdws(0)->set_duration(-14);
  const JobRun second = create(folder, config);
  ASSERT_FALSE(second.failure) << second.error_message();
  const std::string second_copy = read_file(out / "pipeline.pb_original.json");
  EXPECT_NE(second_copy, first_copy);
  EXPECT_NE(second_copy.find("14 days"), std::string::npos);
  v1::Pipeline message;
  ASSERT_TRUE(message.ParseFromString(read_file(out / "pipeline.pb")));
  EXPECT_NE(message.DebugString().find("14 days"), std::string::npos);

  // A third run whose message cannot be stored leaves the second run's pair in place.
  fs::remove(out / "pipeline.pb");
  fs::create_directories(out / "pipeline.pb" / "occupied");
  (*windows.mutable_fdw_map())["FDWs"].mutable_fdws(0)->set_duration(-21);
  EXPECT_TRUE(create(folder, config).failure);
  EXPECT_EQ(read_file(out / "pipeline.pb_original.json"), second_copy);
}

TEST(CreationJob, TheSessionIsStoppedOnSuccessAndOnFailure) {
  ProjectFolder folder("create_session");
  struct Case {
    const char* title;
    std::string request;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"success", R"({"command": "c", "target": "churned", "quarn_supervised_column_culling": false})", false},
      {"a supervised request without a target", R"({"command": "c", "quarn_supervised_column_culling": false})", true},
      {"a generation failure", R"({"command": "c", "target": "no_such_column", "quarn_supervised_column_culling": false})",
       true},
  };
  for (const auto& c : cases) {
    auto config = project_config(folder.dir());
    config.set_request(c.request);
    bool stopped = false;
    const JobRun run = create(folder, config, [&](CreateJob& job) {
      ASSERT_TRUE(job.last_session_) << c.title;
      stopped = job.last_session_->stopped();
    });
    EXPECT_EQ(static_cast<bool>(run.failure), c.fails) << c.title;
    EXPECT_TRUE(stopped) << c.title;
  }
  // The missing target is a plain key error, not a user error.
  auto config = project_config(folder.dir());
  config.set_request(cases[1].request);
  const JobRun run = create(folder, config);
  ASSERT_TRUE(run.result.has_error());
  EXPECT_EQ(run.result.error().details(), "<class 'KeyError'>");
}

TEST(CreationJob, AMissingResourceBecomesAUserErrorWithOneLogLine) {
  ProjectFolder folder("create_missing");
  auto config = project_config(folder.dir());
  // The sampling rows of a random partitioning come from stored arrays; this one is missing.
  config.set_request(R"({"command": "c", "target": "churned", "cv_method": "RandomCV"})");
  config.mutable_source_config()->add_training_partition_mapping((folder.dir() / "no_such_rows.npy").string());
  const JobRun run = create(folder, config);
  ASSERT_TRUE(run.failure);
  try {
    std::rethrow_exception(run.failure);
  } catch (const fault_types::VestrelError& error) {
    EXPECT_TRUE(error.user_error());
    EXPECT_NE(error.message().find("no_such_rows.npy"), std::string::npos) << error.message();
  } catch (...) {
    ADD_FAILURE() << "not a VestrelError: " << run.error_message();
  }
  std::vector<common::LogRecord> errors;
  for (const auto& r : run.logs)
    if (r.level == common::ERROR) errors.push_back(r);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].message.find("no_such_rows.npy"), std::string::npos);
  EXPECT_EQ(errors[0].extras, (Json{{"pid", "p-42"}, {"uid", "u-7"}}));
  EXPECT_FALSE(errors[0].exc_text.empty());
  EXPECT_FALSE(fs::exists(folder.dir() / "out" / "stored" / "table_map.json"));
}

TEST(StoredTables, TheIndexFileListsExactlyThisRunsTablesUnderTheirEscapedNames) {
  ProjectFolder folder("stored_tables");
  const auto config = project_config(folder.dir());
  write_file(folder.dir() / "config.txtpb", proto_bridge::to_text_form(config));
  CreateJob job(pask::Context({"-c", (folder.dir() / "config.txtpb").string()}, {}));
  const fs::path stored = folder.dir() / "out" / "stored";

  struct Case {
    const char* title;
    std::vector<std::string> names;  // plain names, registered with one row each
    std::string table_map;
  };
  const std::vector<Case> cases = {
      {"no table", {}, "{}"},
      {"names that need quoting and names outside ASCII",
       {"a b", "caf\u00e9", "q`uote", "t.x", "\u65e5\u672c", "\U0001F600"},
       R"({"0": "`a b`", "1": "`caf\u00e9`", "2": "`q``uote`", "3": "`t.x`", "4": "`\u65e5\u672c`", )"
       R"("5": "`\ud83d\ude00`"})"},
      // Fewer tables than the run before: the index file is the list, the rest are leftovers.
      {"a re-run with fewer tables", {"orders", "customers"}, R"({"0": "`customers`", "1": "`orders`"})"},
  };
  for (const auto& c : cases) {
    engine::SQLContext context;
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      context.create_or_replace_temp_view(common::sql_escape_string(c.names[i]),
                                          context.sql(fmt::format("SELECT {} AS n, 'v' AS s", i)));
    }
    job._begin_generation();
    job._save_sql_context_data(context);
    job._publish_generation();
    const std::string text = read_file(stored / "table_map.json");
    EXPECT_EQ(text, c.table_map) << c.title;
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }));

    // Read back as the execution job does: each stored dataset under its stored name, found
    // again by the plain name escaped once.
    const Json map = common::pyjson::loads(text);
    engine::SQLContext reader;
    for (const auto& [index, name] : map.items())
      reader.create_or_replace_temp_view(name.get<std::string>(),
                                         reader.read_parquet((stored / "tables" / index).string()));
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      const engine::Frame rows = reader.table(common::sql_escape_string(c.names[i])).collect();
      ASSERT_EQ(rows.num_rows(), 1u) << c.title << ": " << c.names[i];  // replaced, never appended
      EXPECT_EQ(rows["n"].at(0).as_int(), static_cast<int64_t>(i)) << c.title << ": " << c.names[i];
    }
  }
  EXPECT_FALSE(fs::exists(folder.dir() / "tmp") && !fs::is_empty(folder.dir() / "tmp"));
}

TEST(StoredTables, OnlyParquetBackedKindsAreWritten) {
  engine::SQLContext context;
  EXPECT_THROW(write_pmxetl(context, context.sql("SELECT 1 AS a"), "/tmp/x", "csv"), common::ValueError);
}

TEST(ValidationStart, TheEarliestBacktestStart) {
  struct Case {
    const char* backtests;
    Json expected;  // null text "error" for a ValueError
  };
  const std::vector<Case> cases = {
      {"null", nullptr},
      {"[]", nullptr},
      {R"([{"validation_start_date": "2024-03-01"}, {"validation_start_date": "2023-12-15 08:00:00"}])",
       "2023-12-15 08:00:00"},
      {R"([{"validation_start_date": 5}])", "error"},
      {R"([{}])", "error"},
  };
  for (const auto& c : cases) {
    const Json backtests = Json::parse(c.backtests);
    if (c.expected == "error") {
      EXPECT_THROW(find_earliest_validation_start_date(backtests), common::ValueError) << c.backtests;
    } else {
      EXPECT_EQ(find_earliest_validation_start_date(backtests), c.expected) << c.backtests;
    }
  }
}

}  // namespace
}  // namespace torma::orn::recipe_draft_task
