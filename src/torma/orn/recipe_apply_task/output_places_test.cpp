// No job writes over what it reads, what the creation job stored, or another of its own outputs:
// each job, with each of its output locations set to each such place (named plainly, as a
// file:// URL, through "..", a symbolic link or a hard link), is refused with a message that
// names both, and leaves every file as it was, with no file added anywhere (the temporary
// folder included). All jobs run through the host, in their own processes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "torma/orn/recipe_draft_task/job_test_fixture.h"
#include "torma/tests/host_run.h"

namespace torma::orn::recipe_apply_task {
namespace {

using namespace job_test;
using torma::tests::run_host;

// Every file under `dir` with its bytes (links read through).
std::map<std::string, std::string> files_under(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_directory()) {
      files[entry.path().string() + "/"] = "";
      continue;
    }
    files[entry.path().string()] = fs::is_symlink(entry.path()) ? "-> " + fs::read_symlink(entry.path()).string()
                                                                : read_file(entry.path());
  }
  return files;
}

// The differences between two listings, for the failure's message.
std::string changes(const std::map<std::string, std::string>& before, const std::map<std::string, std::string>& after) {
  std::string text;
  for (const auto& [path, bytes] : after) {
    const auto it = before.find(path);
    if (it == before.end()) text += "added " + path + "\n";
    else if (it->second != bytes) text += "changed " + path + "\n";
  }
  for (const auto& [path, bytes] : before)
    if (!after.count(path)) text += "removed " + path + "\n";
  return text;
}

class OutputPlaces : public ::testing::Test {
 protected:
  OutputPlaces() : folder_("output_places") {}

  void SetUp() override {
    const fs::path dir = folder_.dir();
    create_ = project_config(dir);
    create_.clear_quarn_full_dataset_location();
    execute_ = create_;
    execute_.set_column_culling_results_location((dir / "out" / "culling.pb").string());
    execute_.set_quarn_full_dataset_location((dir / "out" / "full.csv").string());
    execute_.set_torma_orn_output_location((dir / "out" / "execute" / "result.pb").string());
    execute_.mutable_source_config()->set_primary_table_source_row_count(12);
    predict_ = create_;
    predict_.clear_quarn_downsample_location();
    predict_.set_quarn_full_dataset_location((dir / "out" / "predictions.csv").string());
    predict_.set_torma_orn_output_location((dir / "out" / "predict" / "result.pb").string());
    for (const auto& [name, config] : {std::pair{"create", &create_}, {"execute", &execute_}, {"predict", &predict_}})
      write_file(dir / (std::string(name) + ".txtpb"), proto_bridge::to_text_form(*config));
    // Every stored object and output there once, so that each place holds a file.
    for (const auto& [module, config] :
         {std::pair{"torma.orn.recipe_draft_task", "create"}, {"torma.demo.column_culling", "execute"},
          {"torma.orn.recipe_apply_task", "execute"}, {"torma.orn.scoring_task", "predict"}}) {
      const auto run = run_host(fmt::format("run {} -c {}", module, (dir / config).string() + ".txtpb"));
      ASSERT_EQ(run.status, 0) << module << ": " << run.output;
    }
  }

  ProjectFolder folder_;
  v1::TormaORNInputConfig create_, execute_, predict_;
};

TEST_F(OutputPlaces, NoOutputReplacesAnInputAStoredObjectOrAnotherOutput) {
  const fs::path dir = folder_.dir();
  const fs::path out = dir / "out";
  // A place and the name its role goes by in the messages.
  struct Role {
    std::string what;
    fs::path path;
  };
  // The configuration the refused runs read (written anew for each run, in place).
  const fs::path config = dir / "clash.txtpb";
  write_file(config, "");
  const Role config_file{"the configuration file", config};
  const std::vector<Role> data = {{"the file of data source QV_PRIMARY_TABLE", dir / "customers.csv"},
                                  {"the file of data source orders", dir / "orders.csv"},
                                  {"the file of data source products", dir / "products.csv"}};
  const std::vector<Role> generation = {
      {"quarn_pipeline_location", out / "pipeline.pb"},
      {"the pipeline's JSON copy", out / "pipeline.pb_original.json"},
      {"the index file of the stored tables", out / "stored" / "table_map.json"},
      {"the generation record of the stored tables", out / "stored" / "generation.json"},
      {"the folder of the stored tables", out / "stored" / "tables" / "0"},
  };
  const Role sample{"quarn_downsample_location", out / "sample.csv"};
  const auto result_of = [&](const std::string& folder) {
    return std::vector<Role>{{"torma_orn_output_location", out / folder / "result.pb"},
                             {"the service record beside the result", out / folder / "service_requests.jsonl"}};
  };
  const auto joined = [](std::vector<std::vector<Role>> groups) {
    std::vector<Role> all;
    for (const auto& group : groups) all.insert(all.end(), group.begin(), group.end());
    return all;
  };

  using Setter = std::function<void(v1::TormaORNInputConfig&, const std::string&)>;
  struct Output {
    std::string what;
    Setter set;
  };
  const Output pipeline{"quarn_pipeline_location", [](auto& c, const auto& l) { c.set_quarn_pipeline_location(l); }};
  const Output sample_output{"quarn_downsample_location",
                             [](auto& c, const auto& l) { c.set_quarn_downsample_location(l); }};
  const Output result{"torma_orn_output_location", [](auto& c, const auto& l) { c.set_torma_orn_output_location(l); }};
  const Output dataset{"quarn_full_dataset_location",
                       [](auto& c, const auto& l) { c.set_quarn_full_dataset_location(l); }};
  const Output culling{"column_culling_results_location",
                       [](auto& c, const auto& l) { c.set_column_culling_results_location(l); }};

  struct Job {
    std::string module;
    const v1::TormaORNInputConfig* config;
    std::string config_name;
    std::vector<Output> outputs;
    std::vector<Role> places;  // every place of the job but its outputs' own
  };
  const Role culling_result{"column_culling_results_location", out / "culling.pb"};
  const Role full{"quarn_full_dataset_location", out / "full.csv"};
  const Role predictions{"quarn_full_dataset_location", out / "predictions.csv"};
  const std::vector<Job> jobs = {
      {"torma.orn.recipe_draft_task", &create_, "create", {pipeline, sample_output, result},
       joined({{config_file}, data, generation, {sample}, result_of("")})},
      {"torma.demo.column_culling", &execute_, "execute", {culling},
       joined({{config_file, culling_result}, data, generation, {sample}})},
      {"torma.orn.recipe_apply_task", &execute_, "execute", {dataset, result},
       joined({{config_file, culling_result, full}, data, generation, {sample}, result_of("execute")})},
      {"torma.orn.scoring_task", &predict_, "predict", {dataset, result},
       joined({{config_file, predictions}, data, generation, result_of("predict")})},
  };

  // The same place named five ways; links are made before the files are listed.
  fs::create_directories(dir / "links");
  int made = 0;
  const std::vector<std::pair<std::string, std::function<std::string(const fs::path&)>>> namings = {
      {"plain", [](const fs::path& p) { return p.string(); }},
      {"file://", [](const fs::path& p) { return "file://" + p.string(); }},
      {"..", [](const fs::path& p) { return (p.parent_path() / "elsewhere" / ".." / p.filename()).string(); }},
      {"symbolic link", [&](const fs::path& p) {
         const fs::path link = dir / "links" / ("s" + std::to_string(made++));
         fs::create_symlink(p, link);
         return link.string();
       }},
      {"hard link", [&](const fs::path& p) {
         const fs::path link = dir / "links" / ("h" + std::to_string(made++));
         fs::create_hard_link(p, link);
         return link.string();
       }},
  };

  std::size_t case_number = 0;
  for (const Job& job : jobs) {
    for (const Output& output : job.outputs) {
      std::vector<Role> targets = job.places;
      // The job's other outputs are places too.
      for (const Output& other : job.outputs) {
        if (other.what == output.what) continue;
        const auto own = std::find_if(targets.begin(), targets.end(), [&](const Role& r) { return r.what == other.what; });
        if (own == targets.end()) ADD_FAILURE() << "no place for " << other.what;
      }
      // An output's own place, and the JSON copy that goes beside the pipeline wherever it goes.
      std::erase_if(targets, [&](const Role& r) {
        return r.what == output.what || (output.what == pipeline.what && r.what == "the pipeline's JSON copy");
      });
      for (const Role& target : targets) {
        // The service record lies beside the result wherever the result goes: only a name in the
        // same folder names the record's place.
        const bool beside = output.what == result.what && target.what.starts_with("the service record");
        const auto& [naming, name] = namings[beside ? 0 : case_number++ % namings.size()];
        SCOPED_TRACE(job.module + ": " + output.what + " = " + target.what + " (" + naming + ")");
        ASSERT_TRUE(fs::exists(target.path)) << target.path;
        auto changed = *job.config;
        output.set(changed, name(target.path));
        write_file(config, proto_bridge::to_text_form(changed));
        const auto before = files_under(dir);
        const auto run = run_host(fmt::format("run {} -c {}", job.module, config.string()));
        EXPECT_NE(run.status, 0) << run.output;
        // The refusal names both places: the output and what holds its place.
        const std::string line = run.output.substr(0, run.output.find('\n', run.output.find("failed: ")));
        EXPECT_NE(line.find(output.what), std::string::npos) << run.output;
        EXPECT_NE(line.find(target.what), std::string::npos) << run.output;
        // The error result goes to a result location of its own: the one change allowed.
        auto after = files_under(dir);
        if (output.what != result.what && !changed.torma_orn_output_location().empty())
          after[changed.torma_orn_output_location()] = before.at(changed.torma_orn_output_location());
        EXPECT_EQ(changes(before, after), "");
      }
    }
  }
}

}  // namespace
}  // namespace torma::orn::recipe_apply_task
