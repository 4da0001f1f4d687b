#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "torma/common/exceptions.h"
#include "torma/common/logging.h"
#include "torma/common/query_session/query_session.h"
#include "torma/common/query_session/test_support.h"
#include "torma/datasource/warehouse.h"
#include "torma/engine/test_util.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace torma::common {
namespace {

using engine::test::rows_text;

constexpr const char* kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr const char* kHost = "acct.snowflakecomputing.com";
constexpr const char* kPassword = "s3cr3t-Pa55word";

class WarehouseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::stop_active_session();
    gateway = std::make_shared<datasource::AttachedWarehouse>(cipher);
    gateway->add_account(kHost, dir.path.string());
    gateway->add_user(kHost, "ALICE", kPassword);
    // The warehouse's tables, in its own database file.
    engine::SQLContext setup;
    setup.execute_engine_sql("ATTACH '" + dir.file("SALES.duckdb") + "' AS w");
    setup.execute_engine_sql("CREATE SCHEMA w.\"PUBLIC\"");
    setup.execute_engine_sql("CREATE TABLE w.\"PUBLIC\".\"CUSTOMERS\" AS SELECT * FROM (VALUES (1, 'ann'), (2, 'bob'), (3, 'cy')) t(\"CUSTOMER_ID\", \"NAME\")");
    setup.execute_engine_sql("CREATE TABLE w.\"PUBLIC\".\"ORDERS\" AS SELECT * FROM (VALUES (10, 1, 5.0), (11, 3, 7.0), (12, 2, 9.0)) t(\"ORDER_ID\", \"CUSTOMER_ID\", \"AMOUNT\")");
    setup.execute_engine_sql("CREATE TABLE w.\"PUBLIC\".\"ITEMS\" AS SELECT * FROM (VALUES (10, 'x'), (11, 'y'), (12, 'z')) t(\"ORDER_ID\", \"SKU\")");
    setup.execute_engine_sql("DETACH w");
  }
  void TearDown() override { test::stop_active_session(); }

  Json source(const std::string& table, Json extra = Json::object()) {
    Json config{{"url", std::string("jdbc:snowflake://") + kHost + "/?db=SALES&schema=PUBLIC&warehouse=WH&tracing=all"},
                {"dbtable", table},
                {"user", "ALICE"},
                {"credentials", {{"password", cipher.encrypt(kPassword)}}}};
    for (const auto& [k, v] : extra.items()) config[k] = v;
    return Json{{"type", "jdbc"}, {"config", config}};
  }

  test::TempDir dir;
  datasource::CredentialCipher cipher{kKey};
  std::shared_ptr<datasource::AttachedWarehouse> gateway;
};

TEST_F(WarehouseTest, PushDownModeEndToEnd) {
  const std::string csv = dir.write("primary.csv", "customer_id,Cutoff\n1,2020-01-01\n2,2020-02-01\n");
  const Json config{{"QV_PRIMARY_TABLE", {{"type", "csv"}, {"config", {{"path", csv}}}}},
                    {"customers", source("CUSTOMERS")},
                    {"orders", source("ORDERS")},
                    {"items", source("ITEMS")},
                    {"unreached", source("ITEMS")}};
  const Json relationships{
      {"foreign_keys",
       {{"QV_PRIMARY_TABLE", {{"customers", {{{"left_keys", {"customer_id", "TORMA_CUTOFF_x"}}, {"right_keys", {"CUSTOMER_ID", "NAME"}}}}}}},
        {"customers", {{"orders", {{{"left_keys", {"CUSTOMER_ID"}}, {"right_keys", {"CUSTOMER_ID"}}}}}}},
        {"items", {{"orders", {{{"left_keys", {"ORDER_ID"}}, {"right_keys", {"ORDER_ID"}}}}}}}}}};
  const Json metadata{{"QV_PRIMARY_TABLE", test::eda({{"customer_id", "N"}, {"Cutoff", "C"}})},
                      {"customers", test::eda({{"CUSTOMER_ID", "N"}, {"NAME", "C"}})},
                      {"orders", test::eda({{"ORDER_ID", "N"}, {"CUSTOMER_ID", "N"}, {"AMOUNT", "N"}})},
                      {"items", test::eda({{"ORDER_ID", "N"}, {"SKU", "C"}})}};
  LogCapture logs("");
  std::vector<std::string> errors;
  {
    SparkSQLContext context(config, {.eda_metadata = metadata, .do_pushdown_join_filter = true,
                                     .gateway = gateway});
    EXPECT_EQ(context.push_down_write_config["sfURL"], kHost);
    test::RecordingProgress progress;
    auto sql = context.get_sql_context({.progress = &progress, .progress_end = 50, .relationships = relationships});
    // Depth first from the primary table, neighbours in name order; the first range is not capped.
    std::vector<std::pair<double, std::string>> starts;
    for (const auto& [state, percent, message] : progress.calls) {
      if (message.starts_with("Loading dataset ") && (starts.empty() || starts.back().second != message)) starts.emplace_back(percent, message);
    }
    EXPECT_EQ(starts, (std::vector<std::pair<double, std::string>>{
                          {0, "Loading dataset customers"}, {10, "Loading dataset orders"}, {20, "Loading dataset items"}}));
    EXPECT_EQ(sql.table_names(), (std::vector<std::string>{"QV_PRIMARY_TABLE", "customers", "items", "orders"}));
    EXPECT_EQ(rows_text(sql.table("customers")), "1|ann;2|bob");
    EXPECT_EQ(rows_text(sql.table("orders").select({"ORDER_ID"})), "10;12");
    EXPECT_EQ(rows_text(sql.table("items").select({"SKU"})), "x;z");
    EXPECT_EQ(sql.table("QV_PRIMARY_TABLE").columns(), (std::vector<std::string>{"customer_id", "Cutoff"}));
    EXPECT_TRUE(sql.is_cached("QV_PRIMARY_TABLE"));
    // The copy of the primary table is in the warehouse, under its own column names, until the
    // session stops.
    const auto tables = gateway->list_tables(sql, kHost, "SALES", "PUBLIC");
    ASSERT_EQ(tables.size(), 4u);
    EXPECT_TRUE(tables[3].starts_with("_TMP_VESTREL_"));
    Json options = context.push_down_write_config;
    context.handle_snowflake_write_config_authentication(options);
    options["dbtable"] = "\"" + tables[3] + "\"";
    EXPECT_EQ(gateway->read(sql, options).columns(), (std::vector<std::string>{"customer_id", "Cutoff"}));
    // The stored configuration keeps the credentials in their stored form.
    EXPECT_FALSE(context.push_down_write_config.dump().find(kPassword) != std::string::npos);
    context.spark_session->stop();
  }
  engine::SQLContext after;
  EXPECT_EQ(gateway->list_tables(after, kHost, "SALES", "PUBLIC"), (std::vector<std::string>{"CUSTOMERS", "ITEMS", "ORDERS"}));

  // A wrong password is refused without being shown.
  {
    Json wrong = config;
    wrong["customers"]["config"]["credentials"]["password"] = cipher.encrypt(std::string(kPassword) + "x");
    SparkSQLContext context(wrong, {.eda_metadata = metadata, .do_pushdown_join_filter = true,
                                    .gateway = gateway});
    try {
      context.get_sql_context({.relationships = relationships});
      ADD_FAILURE();
    } catch (const std::exception& e) {
      errors.push_back(e.what());
      EXPECT_NE(std::string(e.what()).find("QV_PRIMARY_TABLE"), std::string::npos) << e.what();
    }
  }
  // Neither log records, error texts nor files hold the clear password.
  for (const auto& r : logs.records()) {
    EXPECT_EQ((r.message + r.extras.dump() + r.exc_text).find(kPassword), std::string::npos) << r.message;
  }
  for (const auto& e : errors) EXPECT_EQ(e.find(kPassword), std::string::npos) << e;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(kPassword), std::string::npos) << entry.path();
  }
}

TEST_F(WarehouseTest, SourceConversion) {
  SparkSQLContext context(Json::object(), {.primary_table_name = "P", .gateway = gateway});
  const std::string url = std::string("jdbc:snowflake://") + kHost + "/?db=D&schema=S&query=SELECT 1&account=a&warehouse=W";
  const Json converted = context.validate_and_convert_config_to_snowflake(
      Json{{"P", {{"type", "csv"}, {"config", {{"path", "x"}}}}},
           {"t", {{"type", "jdbc"}, {"config", {{"url", url}, {"user", "U"}, {"db", "D2"}}}, {"feature_list", {"a"}}}},
           {"s", {{"type", "spark"}, {"config", {{"query", "q"}, {"input_datasources", {{"u", {{"type", "jdbc"}, {"config", {{"url", url}}}}}}}}}}}});
  EXPECT_EQ(converted["P"], (Json{{"type", "csv"}, {"config", {{"path", "x"}}}}));
  EXPECT_EQ(converted["t"], (Json{{"type", "snowflake"},
                                  {"config", {{"sfURL", kHost}, {"sfDatabase", "\"D2\""}, {"sfSchema", "\"S\""}, {"query", "SELECT 1"},
                                              {"sfWarehouse", "W"}, {"sfUser", "U"}}},
                                  {"feature_list", {"a"}}}));
  EXPECT_EQ(converted["s"]["config"]["input_datasources"]["u"]["type"], "snowflake");
  // The write configuration is a copy of the first converted source's options.
  EXPECT_EQ(context.push_down_write_config, converted["t"]["config"]);

  struct Failure {
    Json document;
    std::string message;
  };
  const std::string other = "jdbc:snowflake://other.host/?db=D";
  const std::vector<Failure> failures{
      {{{"type", "csv"}, {"config", {{"path", "x"}}}}, "Only Snowflake datasources are currently supported with JDBC push down join filtering mode"},
      {{{"type", "jdbc"}, {"config", {{"url", std::string("jdbc:snowflake://") + kHost}}}}, "value"},
      {{{"type", "jdbc"}, {"config", {{"url", std::string("jdbc:snowflake://") + kHost + "/?query=a=b"}}}}, "value"},
  };
  for (const auto& f : failures) {
    try {
      context.validate_and_convert_config_to_snowflake(Json{{"t", f.document}});
      ADD_FAILURE() << f.message;
    } catch (const InvalidConnectionInfo& e) {
      EXPECT_EQ(std::string(e.what()), f.message);
    } catch (const ValueError&) {
      EXPECT_EQ(f.message, "value");
    }
  }
  EXPECT_THROW(context.validate_and_convert_config_to_snowflake(
                   Json{{"a", {{"type", "jdbc"}, {"config", {{"url", url}}}}}, {"b", {{"type", "jdbc"}, {"config", {{"url", other}}}}}}),
               InvalidConnectionInfo);

  // Credentials are marked by what they hold; a type already given stays.
  struct Mark {
    Json credentials;
    Json expected;
  };
  for (const auto& m : std::vector<Mark>{{{{"password", "p"}, {"token", "t"}}, "basic"},
                                         {{{"token", "t"}}, "snowflake_oauth"},
                                         {{{"unencrypted_private_key_str", "k"}}, "snowflake_key_pair_auth"},
                                         {{{"username", "u"}}, nullptr},
                                         {{{"password", "p"}, {"credential_type", "mine"}}, "mine"}}) {
    const Json out = context.validate_and_convert_config_to_snowflake(
        Json{{"t", {{"type", "jdbc"}, {"config", {{"url", url}, {"credentials", m.credentials}}}}}});
    EXPECT_EQ(out["t"]["config"]["sfCredentials"].value("credential_type", Json()), m.expected);
  }
}

TEST_F(WarehouseTest, AuthenticationOptions) {
  SparkSQLContext context(Json::object(), {.gateway = gateway});
  const std::string key = "-----BEGIN PRIVATE KEY-----\r\nAAA\r\nBBB\r\n-----END PRIVATE KEY-----\n";
  struct Case {
    Json options;
    Json expected;
  };
  const std::vector<Case> cases{
      {{{"sfCredentials", {{"token", "tok"}, {"username", "u"}, {"password", cipher.encrypt("pw")}}}},
       {{"sfToken", "tok"}, {"sfAuthenticator", "oauth"}, {"sfUser", ""}}},
      {{{"sfUser", "me"}, {"sfCredentials", {{"unencrypted_private_key_str", cipher.encrypt(key)}}}},
       {{"sfUser", "me"}, {"pem_private_key", "\rAAA\rBBB\r"}}},
      {{{"sfCredentials", {{"credential_type", "basic"}, {"username", "u"}, {"password", cipher.encrypt("pw")}}}},
       {{"sfUser", "u"}, {"sfPassword", "pw"}}},
      {{{"sfUser", "keep"}, {"sfPassword", cipher.encrypt("pw")}}, {{"sfUser", "keep"}, {"sfPassword", "pw"}}},
      {{{"sfPassword", ""}}, Json::object()},
      {{{"sfCredentials", {{"password", cipher.encrypt("pw")}}}}, {{"sfUser", nullptr}, {"sfPassword", "pw"}}},
  };
  for (const auto& c : cases) {
    Json options = c.options;
    context.handle_snowflake_write_config_authentication(options);
    EXPECT_EQ(options, c.expected) << c.options.dump();
  }
  Json missing{{"sfCredentials", {{"credential_type", "snowflake_oauth"}}}};
  EXPECT_THROW(context.handle_snowflake_write_config_authentication(missing), KeyError);
  Json undecryptable{{"sfPassword", "clear-text"}};
  try {
    context.handle_snowflake_write_config_authentication(undecryptable);
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()).find("clear-text"), std::string::npos);
  }
}

}  // namespace
}  // namespace torma::common
