// A wide lookup table: 128 rows of a key and thousands of numeric columns, looked up by a
// primary table of 1,000 rows through its unique key. For each width the creation job and then
// the prediction job run as whole host processes (`torma run`), beside DuckDB's own read of the
// same file (`CREATE TABLE ... AS SELECT * FROM read_csv(...)`) in a process of its own. Reports
// each one's time and peak resident memory and their ratios to DuckDB's read.
//
// The data are made here, the same at every run: half the columns hold integers, half numbers
// with one decimal. The job configurations declare every column of the lookup table a number.
//
//   wide_table_bench <work folder> [widths (10000,1000)]
// BENCH_TORMA names another host executable (another build's bin/torma) to run the jobs with.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "duckdb.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr int kLookupRows = 128;
constexpr int kPrimaryRows = 1000;

// A fixed-sequence generator, so that the files are the same on every machine.
struct Lcg {
  std::uint64_t state;
  std::uint32_t next(std::uint32_t bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state >> 33) % bound;
  }
};

// A text as a JSON string, and that again as a text-format protocol-buffer string.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void write_data(const fs::path& folder, int width) {
  Lcg random{static_cast<std::uint64_t>(width)};
  std::ofstream lookup(folder / "items.csv");
  lookup << "item_id";
  for (int c = 1; c <= width; ++c) lookup << ",v" << c;
  lookup << "\n";
  for (int row = 1; row <= kLookupRows; ++row) {
    lookup << row;
    for (int c = 1; c <= width; ++c) {
      const std::uint32_t value = random.next(1000);
      if (c % 2) {
        lookup << ',' << value;
      } else {
        lookup << ',' << value / 10 << '.' << value % 10;
      }
    }
    lookup << "\n";
  }
  std::ofstream primary(folder / "primary.csv");
  primary << "customer_id,item_id,prediction_point,churned\n";
  for (int row = 1; row <= kPrimaryRows; ++row) {
    primary << row << ',' << 1 + random.next(kLookupRows) << ",2024-0" << 1 + random.next(9) << '-'
            << 10 + random.next(18) << " 00:00:00," << random.next(2) << "\n";
  }
}

// The creation and the prediction job's configurations over the files in `folder`.
void write_configs(const fs::path& folder, int width) {
  std::string columns = "{\\\"name\\\": \\\"item_id\\\"}", kinds = "\\\"N\\\"";
  for (int c = 1; c <= width; ++c) {
    columns += ", {\\\"name\\\": \\\"v" + std::to_string(c) + "\\\"}";
    kinds += ", \\\"N\\\"";
  }
  const std::string f = folder.string();
  const auto common = [&](const std::string& request, const std::string& outputs) {
    return "env_config {\n  user { id: \"bench-user\" }\n  process_id: \"wide-bench\"\n  temp_output_location: " +
           quoted(f + "/stored") +
           "\n}\nsource_config {\n"
           "  primary_table_name: \"QV_PRIMARY_TABLE\"\n  project_name: \"wide\"\n"
           "  torma_recipe_id: \"65a0b1c2d3e4f5a6b7c8d9e0\"\n"
           "  data_source_configs { key: \"QV_PRIMARY_TABLE\" value { type: \"csv\" config { key: \"path\" value: " +
           quoted(quoted(f + "/primary.csv")) +
           " } } }\n"
           "  data_source_configs { key: \"items\" value { type: \"csv\" config { key: \"path\" value: " +
           quoted(quoted(f + "/items.csv")) +
           " } } }\n"
           "  eda_metadata { key: \"QV_PRIMARY_TABLE\" value { eda_config: \"{\\\"columns\\\": [{\\\"name\\\": "
           "\\\"customer_id\\\"}, {\\\"name\\\": \\\"item_id\\\"}, {\\\"name\\\": \\\"prediction_point\\\"}, "
           "{\\\"name\\\": \\\"churned\\\"}], \\\"var_types\\\": [\\\"N\\\", \\\"N\\\", \\\"D\\\", \\\"N\\\"], "
           "\\\"typeConvert\\\": {\\\"prediction_point\\\": \\\"%Y-%m-%d %H:%M:%S\\\"}}\" } }\n"
           "  eda_metadata { key: \"items\" value { eda_config: \"{\\\"columns\\\": [" +
           columns + "], \\\"var_types\\\": [" + kinds +
           "], \\\"typeConvert\\\": {}}\" } }\n"
           "  relationships {\n    foreign_keys { key: \"QV_PRIMARY_TABLE\" value: \"{\\\"items\\\": "
           "[{\\\"left_keys\\\": [\\\"item_id\\\"], \\\"right_keys\\\": [\\\"item_id\\\"], \\\"type\\\": "
           "\\\"fk_lookup\\\"}]}\" }\n  }\n"
           "  cutoff_date_col: \"prediction_point\"\n}\noriginal_request: \"{}\"\nrequest: " +
           quoted(request) + "\n" + outputs;
  };
  std::ofstream(folder / "create.txtpb")
      << common("{\"command\": \"torma_orn\", \"target\": \"churned\", \"quarn_supervised_column_culling\": false}",
                "torma_orn_output_location: " + quoted(f + "/create_result.pb") +
                    "\nquarn_pipeline_location: " + quoted(f + "/pipeline.pb") +
                    "\nquarn_downsample_location: " + quoted(f + "/sample.csv") + "\n");
  std::ofstream(folder / "predict.txtpb")
      << common("{\"command\": \"torma_orn\"}",
                "torma_orn_output_location: " + quoted(f + "/predict_result.pb") +
                    "\nquarn_pipeline_location: " + quoted(f + "/pipeline.pb") +
                    "\nquarn_full_dataset_location: " + quoted(f + "/predictions.csv") + "\n");
}

struct Run {
  double seconds = 0;
  double peak_mb = 0;
};

Run waited(pid_t pid, const char* what, bench::Clock::time_point start) {
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed (exit status %d)\n", what, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    std::exit(1);
  }
  return {bench::seconds_since(start), usage.ru_maxrss / 1024.0};
}

// DuckDB's own read of the file into a table, in a process of its own.
Run plain_read(const fs::path& csv) {
  std::fflush(stdout);
  const auto start = bench::Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    duckdb_database db;
    duckdb_connection con;
    if (duckdb_open(nullptr, &db) != DuckDBSuccess || duckdb_connect(db, &con) != DuckDBSuccess) _exit(1);
    const std::string sql = "CREATE TABLE items AS SELECT * FROM read_csv('" + csv.string() + "')";
    duckdb_result result;
    bench::check(duckdb_query(con, sql.c_str(), &result), &result, "plain DuckDB");
    duckdb_destroy_result(&result);
    duckdb_disconnect(&con);
    duckdb_close(&db);
    _exit(0);
  }
  return waited(pid, "plain DuckDB", start);
}

// One job as a user starts it; its output goes to `log`.
Run host_job(const std::string& host, const char* module, const fs::path& config, const fs::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<std::string> words = {host, "run", module, "-c", config.string()};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const auto start = bench::Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, host.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", host.c_str());
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  const Run run = waited(pid, module, start);
  return run;
}

std::vector<int> widths_of(const char* text) {
  std::vector<int> widths;
  std::stringstream list(text);
  for (std::string item; std::getline(list, item, ',');) widths.push_back(std::atoi(item.c_str()));
  return widths;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: wide_table_bench <work folder> [widths (10000,1000)]\n");
    return 2;
  }
  const fs::path work = fs::absolute(argv[1]);
  const std::vector<int> widths = widths_of(argc > 2 ? argv[2] : "10000,1000");
  const char* other_host = std::getenv("BENCH_TORMA");
  const std::string host = other_host ? other_host : std::string(TORMA_BINARY_DIR) + "/bin/torma";
  std::printf("host: %s\n", host.c_str());
  for (const int width : widths) {
    const fs::path folder = work / ("w" + std::to_string(width));
    fs::remove_all(folder);
    fs::create_directories(folder);
    write_data(folder, width);
    write_configs(folder, width);
    const fs::path csv = folder / "items.csv";
    const Run plain = plain_read(csv);
    const Run create = host_job(host, "torma.orn.recipe_draft_task", folder / "create.txtpb", folder / "create.log");
    const Run predict = host_job(host, "torma.orn.scoring_task", folder / "predict.txtpb", folder / "predict.log");
    std::printf("lookup table of %d numeric columns and %d rows (%.1f MB CSV), primary table of %d rows\n", width,
                kLookupRows, static_cast<double>(fs::file_size(csv)) / 1e6, kPrimaryRows);
    std::printf("  %-34s %8.2f s %8.1f MiB\n", "DuckDB's read (CREATE TABLE AS)", plain.seconds, plain.peak_mb);
    std::printf("  %-34s %8.2f s %8.1f MiB   time ratio %6.2f  memory ratio %5.2f\n", "creation job", create.seconds,
                create.peak_mb, create.seconds / plain.seconds, create.peak_mb / plain.peak_mb);
    std::printf("  %-34s %8.2f s %8.1f MiB   time ratio %6.2f  memory ratio %5.2f\n", "prediction job",
                predict.seconds, predict.peak_mb, predict.seconds / plain.seconds, predict.peak_mb / plain.peak_mb);
    std::fflush(stdout);
  }
  return 0;
}
