// The creation job under faults, as a user meets them: killed at many moments, two runs started
// together on the same locations, a sample location that cannot be written. After each, the
// column-culling step and the execution job run as the platform runs them: they refuse with the
// generation error or give the dataset of one whole generation, compared with a clean run of
// each. All jobs run through the host, in their own processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "torma/orn/recipe_draft_task/job_test_fixture.h"
#include "torma/tests/host_run.h"

extern char** environ;

namespace torma::orn::recipe_apply_task {
namespace {

using namespace job_test;
using torma::tests::run_host;

// A run of the host whose output is read line by line; `stop` is asked after every line and
// kills the process with SIGKILL when it says so.
struct HostProcess {
  bool killed = false;
  int status = -1;  // the exit status when it ended by itself
  std::vector<std::string> lines;
};

HostProcess run_host_until(const std::vector<std::string>& args,
                           const std::function<bool(std::size_t, const std::string&)>& stop = {}) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
  const std::string host = std::string(TORMA_BINARY_DIR) + "/bin/torma";
  std::vector<char*> argv{const_cast<char*>(host.c_str())};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // The store steps say what they wrote from level INFO on: kill points inside them.
  std::vector<std::string> env_texts{"TORMA_LOG_LEVEL=info"};
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("TORMA_LOG_LEVEL=", 0) != 0) env_texts.push_back(*e);
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, host.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  HostProcess run;
  if (spawned != 0) {
    ::close(pipe_ends[0]);
    return run;
  }
  FILE* out = ::fdopen(pipe_ends[0], "r");
  char* line = nullptr;
  std::size_t capacity = 0;
  while (::getline(&line, &capacity, out) > 0) {
    run.lines.emplace_back(line);
    if (!run.killed && stop && stop(run.lines.size() - 1, run.lines.back())) {
      ::kill(pid, SIGKILL);
      run.killed = true;
    }
  }
  std::free(line);
  std::fclose(out);
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line;
  return text;
}

// Files that a write in progress leaves: staged parts, the engine's temporary files, a journal.
std::vector<std::string> leftovers_under(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".part") != std::string::npos || name.find(".tmp-") != std::string::npos ||
        name == ".publishing.json")
      found.push_back(fs::relative(entry.path(), dir).string());
  }
  return found;
}

// Makes a folder unwritable, also for the superuser (who ignores permission bits) by marking it
// immutable; undone by the destructor.
class UnwritableFolder {
 public:
  explicit UnwritableFolder(fs::path folder) : folder_(std::move(folder)) {
    fs::create_directories(folder_);
    if (::geteuid() == 0) {
      const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY);
      int flags = 0;
      immutable_ = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                   (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
      if (fd >= 0) ::close(fd);
    } else {
      ::chmod(folder_.c_str(), 0555);
    }
  }
  ~UnwritableFolder() {
    if (immutable_) {
      const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY);
      int flags = 0;
      if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
      }
      if (fd >= 0) ::close(fd);
    }
    ::chmod(folder_.c_str(), 0755);
  }
  // Whether a file can still be made there (the platform offers no way to prevent it).
  bool writable() const {
    const fs::path probe = folder_ / "probe";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0) return false;
    ::close(fd);
    fs::remove(probe);
    return true;
  }

 private:
  fs::path folder_;
  bool immutable_ = false;
};

class GenerationFaults : public ::testing::Test {
 protected:
  GenerationFaults() : folder_("generation_faults") {}

  void SetUp() override {
    const fs::path dir = folder_.dir();
    config_a_ = project_config(dir);
    config_b_ = config_a_;
    // Generation B differs from A in its window, hence in its pipeline and its dataset.
    auto& windows = (*config_b_.mutable_source_config()->mutable_fdw_by_secondary_identifier())["orders"];
    (*windows.mutable_fdw_map())["FDWs"].mutable_fdws(0)->set_duration(-14);
    write_config("a.txtpb", config_a_);
    write_config("b.txtpb", config_b_);

    v1::TormaORNInputConfig execute = config_a_;
    execute.set_column_culling_results_location((dir / "culling.pb").string());
    execute.set_quarn_full_dataset_location((dir / "full.csv").string());
    execute.set_torma_orn_output_location((dir / "execute_result.pb").string());
    execute.mutable_source_config()->set_primary_table_source_row_count(12);
    write_config("execute.txtpb", execute);
  }

  void write_config(const std::string& name, const v1::TormaORNInputConfig& config) const {
    write_file(folder_.dir() / name, proto_bridge::to_text_form(config));
  }
  std::vector<std::string> create_args(const std::string& config) const {
    return {"run", "torma.orn.recipe_draft_task", "-c", (folder_.dir() / config).string()};
  }

  // The steps after creation: the full dataset's rows in order (sorted: the dataset's row order
  // is not what is compared here), or "refused" when a step refused with the generation error.
  std::string execute() const {
    fs::remove(folder_.dir() / "full.csv");
    const std::string config = (folder_.dir() / "execute.txtpb").string();
    for (const char* module : {"torma.demo.column_culling", "torma.orn.recipe_apply_task"}) {
      const auto run = run_host(std::string("run ") + module + " -c " + config);
      if (run.status == 0) continue;
      EXPECT_NE(run.output.find("run the creation job again"), std::string::npos) << module << ": " << run.output;
      return "refused";
    }
    std::istringstream in(read_file(folder_.dir() / "full.csv"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (lines.empty()) return "empty";
    std::sort(lines.begin() + 1, lines.end());
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
  }

  // "A", "B", "refused", or the unexpected dataset itself.
  std::string outcome() const {
    const std::string dataset = execute();
    if (dataset == dataset_a_) return "A";
    if (dataset == dataset_b_) return "B";
    return dataset;
  }

  // Leaves generation B stored; the datasets of both generations are made once for all tests
  // (the project's data and configurations are the same in each).
  void clean_runs() {
    if (!dataset_a_.empty()) {
      const HostProcess run = run_host_until(create_args("b.txtpb"));
      ASSERT_EQ(run.status, 0) << joined(run.lines);
      return;
    }
    for (auto [config, dataset] : {std::pair{"a.txtpb", &dataset_a_}, std::pair{"b.txtpb", &dataset_b_}}) {
      const HostProcess run = run_host_until(create_args(config));
      ASSERT_EQ(run.status, 0) << joined(run.lines);
      *dataset = execute();
      ASSERT_NE(*dataset, "refused");
      lines_of_a_clean_run_ = run.lines;
    }
    ASSERT_NE(dataset_a_, dataset_b_);
  }

  ProjectFolder folder_;
  v1::TormaORNInputConfig config_a_;
  v1::TormaORNInputConfig config_b_;
  static std::string dataset_a_;
  static std::string dataset_b_;
  static std::vector<std::string> lines_of_a_clean_run_;
};
std::string GenerationFaults::dataset_a_;
std::string GenerationFaults::dataset_b_;
std::vector<std::string> GenerationFaults::lines_of_a_clean_run_;

TEST_F(GenerationFaults, AKilledCreationLeavesOneWholeGeneration) {
  ASSERT_NO_FATAL_FAILURE(clean_runs());
  const std::size_t total = lines_of_a_clean_run_.size();
  ASSERT_GT(total, 8u);

  // Kill points: progress lines of the loading and the generation, then each store step and
  // the publication, by the lines they print.
  struct Point {
    std::string name;
    std::function<bool(std::size_t, const std::string&)> stop;
    bool before_publication;
  };
  auto at_line = [](std::size_t n) { return [n](std::size_t i, const std::string&) { return i == n; }; };
  auto at_text = [](std::string text) {
    return [text](std::size_t, const std::string& line) { return line.find(text) != std::string::npos; };
  };
  const std::vector<Point> points = {
      {"line 2", at_line(2), true},
      {"half way", at_line(total / 2), true},
      {"the first stored table", at_text("Wrote stored table 0 of generation"), true},
      {"the last stored table", at_text("Wrote stored table 2 of generation"), true},
      {"the pipeline", at_text("Wrote the pipeline of generation"), true},
      {"the sample", at_text("Wrote the sample of generation"), true},
      {"the publication", at_text("Publishing generation"), false},
      {"after the publication", at_text("Published generation"), false},
  };
  std::string current = "B";  // the generation on record; empty when it may be either
  int kills_with_leftovers = 0;
  for (std::size_t k = 0; k < points.size(); ++k) {
    const Point& point = points[k];
    const std::string started = k % 2 == 0 ? "A" : "B";
    SCOPED_TRACE(point.name + ", a run of " + started + " over " + (current.empty() ? "A or B" : current));
    const HostProcess run = run_host_until(create_args(k % 2 == 0 ? "a.txtpb" : "b.txtpb"), point.stop);
    ASSERT_TRUE(run.killed) << joined(run.lines);
    if (!leftovers_under(folder_.dir() / "out").empty()) ++kills_with_leftovers;

    const std::string got = outcome();
    // A kill that came before the publication leaves the earlier generation; a kill that came
    // only once the publication had started (the killed run said so) may leave either whole
    // generation, or the half-published state that every reader refuses until the next run
    // completes it.
    // The process goes on between printing a line and the kill: a run killed "before" its
    // publication may have begun it unseen, which the journal it left tells.
    bool journal_left = false;
    for (const auto& entry : fs::recursive_directory_iterator(folder_.dir() / "out")) {
      if (entry.path().filename() == ".publishing.json") journal_left = true;
    }
    const bool reached_publication =
        journal_left || joined(run.lines).find("Publishing generation") != std::string::npos;
    std::set<std::string> allowed = {"A", "B", "refused"};
    if (!reached_publication && !current.empty()) allowed = {current};
    if (point.name == "after the publication") allowed = {started};
    EXPECT_TRUE(point.before_publication || reached_publication) << joined(run.lines);
    EXPECT_TRUE(allowed.count(got)) << "got: " << got;
    // A publication left half done is completed by the next run, whichever generation it was.
    current = !journal_left && (got == "A" || got == "B") ? got : "";
  }
  // Kills inside the store steps found their files half written.
  EXPECT_GE(kills_with_leftovers, 1);

  // The next run removes what the killed ones left, here and in the temporary folder.
  const HostProcess last = run_host_until(create_args("a.txtpb"));
  ASSERT_EQ(last.status, 0) << joined(last.lines);
  EXPECT_EQ(leftovers_under(folder_.dir() / "out"), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(folder_.dir() / "tmp"));
  EXPECT_EQ(outcome(), "A");
}

TEST_F(GenerationFaults, TwoCreationRunsStartedTogetherDoNotInterleave) {
  ASSERT_NO_FATAL_FAILURE(clean_runs());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    HostProcess a, b;
    std::thread other([&] { b = run_host_until(create_args("b.txtpb")); });
    a = run_host_until(create_args("a.txtpb"));
    other.join();
    // The second waits for the first: both succeed, one after the other.
    EXPECT_EQ(a.status, 0) << joined(a.lines);
    EXPECT_EQ(b.status, 0) << joined(b.lines);
    const std::string got = outcome();
    EXPECT_TRUE(got == "A" || got == "B") << got;
  }
}

TEST_F(GenerationFaults, ASampleLocationThatCannotBeWrittenLeavesTheEarlierGeneration) {
  for (const char* place : {"used", "new"}) {
    SCOPED_TRACE(place);
    // A folder the first run wrote its sample (and lock file) to, or one it never used.
    const fs::path samples = folder_.dir() / (std::string("samples_") + place);
    auto a = config_a_;
    auto b = config_b_;
    a.set_quarn_downsample_location((samples / "sample.csv").string());
    b.set_quarn_downsample_location((samples / "sample.csv").string());
    write_config("a_sample.txtpb", a);
    write_config("b_sample.txtpb", b);
    ASSERT_EQ(run_host_until(create_args(std::string(place) == "used" ? "a_sample.txtpb" : "a.txtpb")).status, 0);
    // The clean run of A (the sample's place does not change the full dataset).
    if (dataset_a_.empty()) dataset_a_ = execute();
    ASSERT_EQ(outcome(), "A");
    const std::map<std::string, std::string> before = [&] {
      std::map<std::string, std::string> files;
      for (const auto& entry : fs::recursive_directory_iterator(folder_.dir() / "out"))
        if (entry.is_regular_file()) files[entry.path().string()] = read_file(entry.path());
      return files;
    }();
    {
      const UnwritableFolder unwritable(samples);
      if (unwritable.writable()) GTEST_SKIP() << "no way to make a folder unwritable here";
      const HostProcess run = run_host_until(create_args("b_sample.txtpb"));
      EXPECT_NE(run.status, 0) << joined(run.lines);
      EXPECT_NE(joined(run.lines).find(samples.string()), std::string::npos) << joined(run.lines);
    }
    EXPECT_EQ(outcome(), "A");
    EXPECT_EQ(leftovers_under(folder_.dir() / "out"), std::vector<std::string>{});
    for (const auto& [path, content] : before) {
      if (path.find("result.pb") == std::string::npos && path.find("service_requests") == std::string::npos)
        EXPECT_EQ(read_file(path), content) << path;
    }
  }
}

// The number of a process that has ended.
pid_t ended_process() {
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) return 0;
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// Every job killed at points of its run (its publication among them), then each run once: the
// files of the killed runs are gone, beside the outputs and in the temporary folder, and so are
// the files that an ended process (or one whose number a later process took) left under each
// name a write gives; the files of a process that still runs stay.
TEST_F(GenerationFaults, EveryJobRemovesWhatKilledRunsLeft) {
  const fs::path dir = folder_.dir();
  auto predict = config_a_;
  predict.set_quarn_full_dataset_location((dir / "predictions.csv").string());
  predict.set_torma_orn_output_location((dir / "predict_result.pb").string());
  write_config("predict.txtpb", predict);
  struct Job {
    std::string module, config;
  };
  const std::vector<Job> jobs = {{"torma.orn.recipe_draft_task", "a.txtpb"},
                                 {"torma.demo.column_culling", "execute.txtpb"},
                                 {"torma.orn.recipe_apply_task", "execute.txtpb"},
                                 {"torma.orn.scoring_task", "predict.txtpb"}};
  const auto args = [&](const Job& job) {
    return std::vector<std::string>{"run", job.module, "-c", (dir / job.config).string()};
  };
  const auto at_line = [](std::size_t n) { return [n](std::size_t i, const std::string&) { return i == n; }; };
  const auto at_text = [](std::string text) {
    return [text](std::size_t, const std::string& line) { return line.find(text) != std::string::npos; };
  };
  int kills_with_leftovers = 0;
  for (const Job& job : jobs) {
    SCOPED_TRACE(job.module);
    const HostProcess clean = run_host_until(args(job));
    ASSERT_EQ(clean.status, 0) << joined(clean.lines);
    const std::size_t total = clean.lines.size();
    std::vector<std::function<bool(std::size_t, const std::string&)>> points;
    for (const std::size_t n : std::set<std::size_t>{1, total / 2, total - 2, total - 1})
      if (n < total) points.push_back(at_line(n));
    // The store steps and the publication, where the job says so.
    for (const char* text : {"Wrote the pipeline of generation", "Publishing generation", "Published generation",
                             "\"percent\": 100.0"})
      if (joined(clean.lines).find(text) != std::string::npos) points.push_back(at_text(text));
    for (const auto& stop : points) {
      const HostProcess run = run_host_until(args(job), stop);
      if (!run.killed) continue;
      const std::vector<std::string> left = leftovers_under(dir);
      if (!left.empty() || !fs::is_empty(dir / "tmp")) ++kills_with_leftovers;
      // A part is written in one go under one name: never a part of a part.
      for (const std::string& name : left) {
        const auto first = name.find(".part");
        EXPECT_EQ(name.find(".part", first + 1), std::string::npos) << name;
      }
    }
  }
  EXPECT_GE(kills_with_leftovers, 1);

  // What ended processes left under the names the writes give, and what a running process has.
  const pid_t ended = ended_process();
  ASSERT_GT(ended, 0);
  const std::string own = std::to_string(::getpid());
  const std::string gone = std::to_string(ended);
  const std::string hex = "0123456789abcdef";
  const std::vector<fs::path> of_ended = {
      dir / fmt::format(".full.csv.{}.{}.part", gone, hex),
      dir / fmt::format("..full.csv.{0}.{1}.part.{0}.{1}.part", gone, hex),
      dir / fmt::format(".predictions.csv.{}.{}.part", gone, hex),
      dir / fmt::format(".predict_result.pb.{}.{}.part", gone, hex),
      dir / fmt::format(".execute_result.pb.{}.{}.part", gone, hex),
      dir / fmt::format(".culling.pb.{}.{}.part", gone, hex),
      dir / "out" / fmt::format(".result.pb.{}.{}.part", gone, hex),
      dir / "tmp" / fmt::format(".torma_{0}_Ab12Cd.{0}.{1}.part", gone, hex),
      dir / "tmp" / fmt::format("torma_{}_Ab12Cd", gone),
      dir / "tmp" / fmt::format("torma-engine-{}-0", gone) / "spill.tmp",
  };
  // Files of this test's own number, last written long before this process started: another
  // process had the number then.
  const std::vector<fs::path> of_a_reused_number = {
      dir / fmt::format(".full.csv.{}.{}.part", own, hex),
      dir / "tmp" / fmt::format(".torma_{0}_Ef34Gh.{0}.{1}.part", own, hex),
  };
  const std::vector<fs::path> of_a_live_process = {
      dir / fmt::format(".predictions.csv.{}.{}.part", own, hex),
      dir / "tmp" / fmt::format(".torma_{0}_Ij56Kl.{0}.{1}.part", own, hex),
      dir / "tmp" / fmt::format("torma_{}_Ij56Kl", own),
  };
  for (const auto* group : {&of_ended, &of_a_reused_number, &of_a_live_process})
    for (const fs::path& file : *group) write_file(file, "half written");
  for (const fs::path& file : of_a_reused_number) {
    const struct timespec times[2] = {{978307200, 0}, {978307200, 0}};  // 2001-01-01
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }

  for (const Job& job : jobs) {
    const HostProcess run = run_host_until(args(job));
    ASSERT_EQ(run.status, 0) << job.module << ": " << joined(run.lines);
  }
  std::vector<std::string> left = leftovers_under(dir);
  std::erase_if(left, [&](const std::string& name) {
    return std::any_of(of_a_live_process.begin(), of_a_live_process.end(),
                       [&](const fs::path& live) { return fs::relative(live, dir).string() == name; });
  });
  EXPECT_EQ(left, std::vector<std::string>{});
  for (const auto* group : {&of_ended, &of_a_reused_number})
    for (const fs::path& file : *group) EXPECT_FALSE(fs::exists(file)) << file;
  for (const fs::path& file : of_a_live_process) EXPECT_TRUE(fs::exists(file)) << file;
  std::vector<std::string> in_tmp;
  for (const auto& entry : fs::directory_iterator(dir / "tmp")) in_tmp.push_back(entry.path().filename().string());
  std::sort(in_tmp.begin(), in_tmp.end());
  EXPECT_EQ(in_tmp, (std::vector<std::string>{of_a_live_process[1].filename().string(),
                                              of_a_live_process[2].filename().string()}));
}

}  // namespace
}  // namespace torma::orn::recipe_apply_task
