#pragma once
// Where a job's Spark session comes from. LocalSessionSource runs the engine in the job's own
// process with a thread count, shuffle partitions, jar list and driver options of its own;
// DistributedSessionSource takes the cluster defaults and the caller's settings. Both refuse
// the settings a job may not change, put the process in UTC, log the effective settings
// (secret values masked) and install the program's SQL functions (the engine does that when a
// session opens).
#include <memory>
#include <optional>
#include <string>

#include "torma/common/json.h"
#include "torma/engine/spark_session.h"

namespace torma::orn {

// The arguments of get_spark_session; absent values keep each source's defaults.
struct SessionRequest {
  std::optional<int> num_partitions;
  std::optional<int> n_jobs;
  // The job's Spark settings (a mapping) or null. The local source moves the jar lists out of
  // this very mapping.
  common::Json* spark_config = nullptr;
  std::optional<std::string> master;
  bool low_latency = false;
  const common::Json* additional_spark_config = nullptr;
  std::string snowflake_tmpdir;
  std::string krb5_config;
};

class SessionSource {
 public:
  virtual ~SessionSource() = default;
  virtual std::shared_ptr<engine::SparkSession> get_spark_session(const SessionRequest& request) = 0;
};

class LocalSessionSource : public SessionSource {
 public:
  std::shared_ptr<engine::SparkSession> get_spark_session(const SessionRequest& request) override;
};

class DistributedSessionSource : public SessionSource {
 public:
  std::shared_ptr<engine::SparkSession> get_spark_session(const SessionRequest& request) override;
};

// The folder of the program's jar files: $TORMA_ALL_JARS, else <prefix>/share/torma/jars.
std::string torma_all_jars();
// The program's installation prefix (the folder above the running executable's).
std::string host_prefix();
// The text a setting value is given to the session as: texts unchanged, other values as
// Python's str() writes them.
std::string setting_text(const common::Json& value);
// Whether a setting's value must not be shown (passwords, secrets, tokens, keys, credentials).
bool is_secret_setting(const std::string& key);

}  // namespace torma::orn
