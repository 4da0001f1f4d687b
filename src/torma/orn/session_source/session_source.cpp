#include "torma/orn/session_source/session_source.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "torma/common/strings.h"
#include "torma/common/enums.h"
#include "torma/common/exceptions.h"
#include "torma/common/logging.h"
#include "torma/common/pyrepr.h"
#include "torma/common/utils.h"

namespace torma::orn {

using common::Json;

namespace {

common::Logger& logger() { return common::get_logger("torma.orn.session_source"); }

constexpr const char* kJarKeys[] = {"spark.jars", "spark.driver.extraClassPath"};
constexpr const char* kIllegalConfigs[] = {"spark.sql.caseSensitive", "spark.sql.session.timeZone"};

bool is_illegal(const std::string& key) {
  return std::find(std::begin(kIllegalConfigs), std::end(kIllegalConfigs), key) != std::end(kIllegalConfigs);
}

bool is_empty_mapping(const Json* mapping) { return !mapping || mapping->is_null() || mapping->empty(); }

std::string join_path(const std::string& first, const std::string& second) {
  return first.ends_with("/") ? first + second : first + "/" + second;
}

std::string masked(const std::string& key, const std::string& value) {
  return is_secret_setting(key) ? std::string("*********(redacted)") : value;
}

// The process computes in UTC from here on.
void use_utc() {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

// The Spark options that name the program's temporary folder and the warehouse driver's
// caches below `base`.
std::string tmpdir_options(const std::string& base) {
  const std::string tmpdir = base.ends_with("/") ? base + "torma" : base + "/torma";
  const std::string cache = tmpdir + "/snowflake";
  return fmt::format(" -Djava.io.tmpdir={} -Dnet.snowflake.jdbc.temporaryCredentialCacheDir={}"
                     " -Dnet.snowflake.jdbc.ocspResponseCacheDir={}",
                     tmpdir, cache, cache);
}

void log_settings(const engine::SparkSession& session) {
  for (const auto& [key, value] : session.get_all()) {
    logger().info("Spark config " + key + " : " + masked(key, value));
  }
}

// Applies the job's own settings, refusing the ones a job may not change.
void apply_user_settings(engine::SparkSession::Builder& builder, const Json* spark_config) {
  if (is_empty_mapping(spark_config)) return;
  for (const auto& [key, value] : spark_config->items()) {
    if (is_illegal(key)) {
      logger().warning("Skipped illegal config " + key + ": " + masked(key, setting_text(value)));
      continue;
    }
    builder.config(key, setting_text(value));
  }
}

}  // namespace

std::string setting_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return common::pyrepr(value);
}

bool is_secret_setting(const std::string& key) {
  const std::string k = common::ascii_lower(key);
  for (const char* word : {"password", "secret", "token", "credential", "private", "passphrase"}) {
    if (k.find(word) != std::string::npos) return true;
  }
  return k.ends_with(".key") || k.ends_with("accesskey") || k.ends_with("access.key") || k.ends_with("apikey");
}

std::string torma_all_jars() {
  if (const char* env = std::getenv("TORMA_ALL_JARS"); env && *env) return env;
  return join_path(host_prefix(), "share/torma/jars");
}

std::string host_prefix() {
  std::error_code ec;
  const auto exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return "/usr";
  return exe.parent_path().parent_path().string();
}

std::shared_ptr<engine::SparkSession> LocalSessionSource::get_spark_session(const SessionRequest& request) {
  int n_jobs = request.n_jobs.value_or(0);
  if (n_jobs == 0) n_jobs = common::cpu_count();
  int num_partitions = request.num_partitions.value_or(0);
  if (num_partitions == 0) num_partitions = n_jobs * 3;

  // The jar folder's entries in listing order; the default folder may be absent (nothing to
  // load), a folder named by TORMA_ALL_JARS must be listable.
  std::vector<std::string> jars;
  const std::string jar_folder = torma_all_jars();
  std::error_code ec;
  if (std::getenv("TORMA_ALL_JARS") || std::filesystem::exists(jar_folder, ec)) {
    for (const auto& entry : std::filesystem::directory_iterator(jar_folder)) {
      const std::string name = entry.path().filename().string();
      if (name.find(".jar") != std::string::npos) jars.push_back(join_path(jar_folder, name));
    }
  }

  std::string gc_option = " -XX:+UseG1GC";
  Json* spark_config = request.spark_config;
  if (!is_empty_mapping(spark_config)) {
    for (const char* key : kJarKeys) {
      const auto it = spark_config->find(key);
      if (it == spark_config->end()) continue;
      if (!it->is_array()) {
        throw common::InvalidArgumentError(fmt::format("{}({}) must be a list", key, setting_text(*it)));
      }
      for (const auto& jar : *it) jars.push_back(setting_text(jar));
      spark_config->erase(key);
    }
    if (const auto it = spark_config->find("spark.driver.extraJavaOptions"); it != spark_config->end()) {
      gc_option = setting_text(*it);
    }
  }

  std::string driver_options = "-noverify -Djava.library.path=" + join_path(host_prefix(), "lib ") + gc_option;
  if (const char* tmp = std::getenv("TMPDIR")) driver_options += tmpdir_options(tmp);
  if (const char* krb5 = std::getenv("KRB5_CONFIG")) driver_options += std::string(" -Djava.security.krb5.conf=") + krb5;

  const std::string given_master = request.master.value_or(std::string(common::SparkClusterManagerType::LOCAL));
  Json config = common::get_spark_config(given_master);
  if (!is_empty_mapping(request.additional_spark_config)) {
    for (const auto& [key, value] : request.additional_spark_config->items()) config[key] = value;
  }

  auto builder = engine::SparkSession::builder();
  builder.config("spark.jars", common::join_texts(jars, ",")).config("spark.driver.extraClassPath", common::join_texts(jars, ":"));
  for (const auto& [key, value] : config.items()) builder.config(key, setting_text(value));
  use_utc();

  if (request.low_latency) {
    n_jobs = 1;
    num_partitions = 1;
  }
  std::string master = given_master;
  if (master == common::SparkClusterManagerType::LOCAL) {
    master = fmt::format("local[{}]", n_jobs);
    builder.config("spark.sql.shuffle.partitions", std::to_string(num_partitions));
  }
  apply_user_settings(builder, spark_config);
  builder.config("spark.driver.extraJavaOptions", driver_options);
  builder.master(master);
  auto session = builder.get_or_create(request.low_latency);
  log_settings(*session);
  return session;
}

std::shared_ptr<engine::SparkSession> DistributedSessionSource::get_spark_session(const SessionRequest& request) {
  std::string driver_options;
  if (!request.snowflake_tmpdir.empty()) driver_options += tmpdir_options(request.snowflake_tmpdir);
  if (!request.krb5_config.empty()) driver_options += " -Djava.security.krb5.conf=" + request.krb5_config;

  Json config = common::get_spark_config(common::SparkClusterManagerType::CLUSTER);
  if (!is_empty_mapping(request.additional_spark_config)) {
    for (const auto& [key, value] : request.additional_spark_config->items()) config[key] = value;
  }
  auto builder = engine::SparkSession::builder();
  for (const auto& [key, value] : config.items()) builder.config(key, setting_text(value));
  use_utc();
  builder.config("spark.driver.extraJavaOptions", driver_options);
  apply_user_settings(builder, request.spark_config);
  auto session = builder.get_or_create();
  log_settings(*session);
  return session;
}

}  // namespace torma::orn
