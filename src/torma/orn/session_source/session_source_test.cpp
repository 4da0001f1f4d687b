#include "torma/orn/session_source/session_source.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "torma/common/exceptions.h"
#include "torma/common/logging.h"
#include "torma/common/utils.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace torma::orn {
namespace {

using common::Json;

std::string setting(const engine::SparkSession& s, const std::string& key) { return s.conf_get(key).value_or("<unset>"); }

// Sets or unsets environment variables for the scope.
class Env {
 public:
  Env(std::vector<std::pair<std::string, std::optional<std::string>>> values) {
    for (const auto& [k, v] : values) {
      const char* old = std::getenv(k.c_str());
      saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
    }
  }
  ~Env() {
    for (const auto& [k, v] : saved_) v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class SessionSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stop();
    jars = std::filesystem::temp_directory_path() / ("torma_jars_" + std::to_string(::getpid()));
    std::filesystem::create_directories(jars);
    for (const char* name : {"a.jar", "b.txt", "c.jar.sha1"}) std::ofstream(jars / name) << "x";
  }
  void TearDown() override {
    stop();
    std::filesystem::remove_all(jars);
  }
  static void stop() {
    if (auto s = engine::SparkSession::active()) s->stop();
  }
  std::filesystem::path jars;
};

TEST_F(SessionSourceTest, LocalSettingsPrecedence) {
  Env env({{"TORMA_ALL_JARS", jars.string()}, {"TMPDIR", "/scratch/"}, {"KRB5_CONFIG", std::nullopt}});
  const std::string lib = host_prefix() + "/lib ";
  struct Case {
    std::string name;
    SessionRequest request;
    Json spark_config;
    Json additional;
    std::vector<std::pair<std::string, std::string>> expected;
  };
  const int cpus = common::cpu_count();
  const std::string tmp = " -Djava.io.tmpdir=/scratch/torma -Dnet.snowflake.jdbc.temporaryCredentialCacheDir=/scratch/torma/snowflake"
                          " -Dnet.snowflake.jdbc.ocspResponseCacheDir=/scratch/torma/snowflake";
  const std::vector<Case> cases{
      {"defaults", {}, nullptr, nullptr,
       {{"spark.master", "local[" + std::to_string(cpus) + "]"}, {"spark.sql.shuffle.partitions", std::to_string(3 * cpus)},
        {"spark.driver.extraJavaOptions", "-noverify -Djava.library.path=" + lib + " -XX:+UseG1GC" + tmp}}},
      {"jobs", {.n_jobs = 2}, nullptr, nullptr, {{"spark.master", "local[2]"}, {"spark.sql.shuffle.partitions", "6"}}},
      {"partitions", {.num_partitions = 5, .n_jobs = 2}, nullptr, nullptr, {{"spark.sql.shuffle.partitions", "5"}}},
      {"low latency", {.num_partitions = 5, .n_jobs = 4, .low_latency = true}, nullptr, nullptr,
       {{"spark.master", "local[1]"}, {"spark.sql.shuffle.partitions", "1"}}},
      {"other master", {.master = "local[*]"}, nullptr, nullptr, {{"spark.master", "local[*]"}, {"spark.sql.shuffle.partitions", "<unset>"}}},
      {"user partitions win", {.n_jobs = 2}, {{"spark.sql.shuffle.partitions", 9}}, {{"spark.sql.shuffle.partitions", "8"}},
       {{"spark.sql.shuffle.partitions", "9"}}},
      {"user java options replace the collector", {}, {{"spark.driver.extraJavaOptions", "-Xmx1g"}}, nullptr,
       {{"spark.driver.extraJavaOptions", "-noverify -Djava.library.path=" + lib + "-Xmx1g" + tmp}}},
      {"default java options are replaced", {}, nullptr, {{"spark.driver.extraJavaOptions", "-Dx"}, {"spark.app.name", "a"}},
       {{"spark.driver.extraJavaOptions", "-noverify -Djava.library.path=" + lib + " -XX:+UseG1GC" + tmp}, {"spark.app.name", "a"}}},
      {"refused only from the job", {}, {{"spark.sql.caseSensitive", true}}, nullptr, {{"spark.sql.caseSensitive", "<unset>"}}},
      {"applied from the additional settings", {}, nullptr, {{"spark.sql.caseSensitive", true}}, {{"spark.sql.caseSensitive", "True"}}},
      {"user over additional over defaults", {}, {{"k", "user"}}, {{"k", "additional"}, {"j", "additional"}},
       {{"k", "user"}, {"j", "additional"}}},
  };
  LocalSessionSource source;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json spark_config = c.spark_config;
    SessionRequest request = c.request;
    if (!spark_config.is_null()) request.spark_config = &spark_config;
    if (!c.additional.is_null()) request.additional_spark_config = &c.additional;
    common::LogCapture logs("torma.orn.session_source");
    auto session = source.get_spark_session(request);
    for (const auto& [key, value] : c.expected) EXPECT_EQ(setting(*session, key), value) << key;
    if (c.name == "refused only from the job") {
      EXPECT_TRUE(logs.find("Skipped illegal config spark.sql.caseSensitive: True", common::WARNING));
    }
    EXPECT_EQ(logs.messages().size() >= session->get_all().size(), true);
    stop();
  }
  // The process computes in UTC afterwards.
  std::time_t now = std::time(nullptr);
  std::tm local{}, utc{};
  localtime_r(&now, &local);
  gmtime_r(&now, &utc);
  EXPECT_EQ(local.tm_hour, utc.tm_hour);
}

TEST_F(SessionSourceTest, LocalJarsAndThreads) {
  Env env({{"TORMA_ALL_JARS", jars.string()}});
  LocalSessionSource source;
  Json spark_config{{"spark.jars", {"X.jar"}}, {"other", 1}};
  auto session = source.get_spark_session({.n_jobs = 2, .spark_config = &spark_config});
  const std::string listed = setting(*session, "spark.jars");
  EXPECT_NE(listed.find(jars.string() + "/a.jar"), std::string::npos);
  EXPECT_NE(listed.find(jars.string() + "/c.jar.sha1"), std::string::npos);
  EXPECT_EQ(listed.find("b.txt"), std::string::npos);
  EXPECT_TRUE(listed.ends_with(",X.jar"));
  EXPECT_TRUE(setting(*session, "spark.driver.extraClassPath").ends_with(":X.jar"));
  EXPECT_EQ(spark_config, (Json{{"other", 1}}));  // the jar list moved out of the caller's mapping
  EXPECT_EQ(session->engine()->options().threads, 2);
  stop();

  Json bad{{"spark.jars", "a.jar"}};
  try {
    source.get_spark_session({.spark_config = &bad});
    ADD_FAILURE();
  } catch (const common::InvalidArgumentError& e) {
    EXPECT_STREQ(e.what(), "spark.jars(a.jar) must be a list");
  }
  EXPECT_FALSE(engine::SparkSession::active());
}

TEST_F(SessionSourceTest, DistributedSettings) {
  struct Case {
    SessionRequest request;
    Json spark_config;
    std::string java_options;
  };
  const std::vector<Case> cases{
      {{}, nullptr, ""},
      {{.snowflake_tmpdir = "/data/tmp"}, nullptr,
       " -Djava.io.tmpdir=/data/tmp/torma -Dnet.snowflake.jdbc.temporaryCredentialCacheDir=/data/tmp/torma/snowflake"
       " -Dnet.snowflake.jdbc.ocspResponseCacheDir=/data/tmp/torma/snowflake"},
      {{.krb5_config = "/etc/krb5.conf"}, nullptr, " -Djava.security.krb5.conf=/etc/krb5.conf"},
      {{.snowflake_tmpdir = "/data/tmp/"}, {{"spark.driver.extraJavaOptions", "-Dmine"}, {"spark.jars", "one.jar"}}, "-Dmine"},
      {{.num_partitions = 3, .n_jobs = 3, .master = "local", .low_latency = true}, nullptr, ""},
  };
  DistributedSessionSource source;
  for (const auto& c : cases) {
    Json spark_config = c.spark_config;
    SessionRequest request = c.request;
    if (!spark_config.is_null()) request.spark_config = &spark_config;
    auto session = source.get_spark_session(request);
    EXPECT_EQ(setting(*session, "spark.driver.extraJavaOptions"), c.java_options);
    EXPECT_EQ(setting(*session, "spark.master"), "<unset>");
    EXPECT_EQ(setting(*session, "spark.sql.shuffle.partitions"), "<unset>");
    EXPECT_EQ(spark_config, c.spark_config);  // the caller's mapping is not changed
    if (!spark_config.is_null()) {
      EXPECT_EQ(setting(*session, "spark.jars"), "one.jar");
    }
    stop();
  }
}

TEST_F(SessionSourceTest, SecretSettingsAreNeverLogged) {
  Json spark_config{{"spark.hadoop.fs.s3a.secret.key", "TOPSECRET"}, {"spark.snowflake.password", "TOPSECRET"}};
  const Json additional{{"spark.hadoop.fs.s3a.access.key", "TOPSECRET"}};
  common::LogCapture logs("");
  DistributedSessionSource().get_spark_session({.spark_config = &spark_config, .additional_spark_config = &additional});
  for (const auto& m : logs.messages()) EXPECT_EQ(m.find("TOPSECRET"), std::string::npos) << m;
  EXPECT_TRUE(logs.find("Spark config spark.snowflake.password : *********(redacted)"));
  for (const char* key : {"x.password", "fs.azure.account.key", "oauth.token", "apikey", "user.credentials"}) {
    EXPECT_TRUE(is_secret_setting(key)) << key;
  }
  for (const char* key : {"spark.master", "spark.sql.shuffle.partitions", "spark.jars", "spark.driver.memory"}) {
    EXPECT_FALSE(is_secret_setting(key)) << key;
  }
}

}  // namespace
}  // namespace torma::orn
