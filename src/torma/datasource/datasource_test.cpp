#include "torma/datasource/datasource.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <unistd.h>

#include "torma/common/exceptions.h"
#include "torma/datasource/warehouse.h"
#include "torma/engine/frame.h"
#include "torma/engine/test_util.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace torma::datasource {
namespace {

using common::Json;
using engine::test::rows_text;

struct Folder {
  std::filesystem::path path = std::filesystem::temp_directory_path() / ("torma_ds_" + std::to_string(::getpid()));
  Folder() { std::filesystem::create_directories(path); }
  ~Folder() { std::filesystem::remove_all(path); }
  std::string file(const std::string& name) const { return (path / name).string(); }
};

engine::DataFrame read(const Json& document, const engine::SQLContext& context) {
  return InputDatasource::from_dict(document, "t")->read(ReadOptions{.sql_context = context});
}

TEST(InputDatasource, ReadsEveryKind) {
  Folder folder;
  engine::SQLContext context;
  std::ofstream(folder.file("a.csv")) << "k;v\n1;x\n2;y\n";
  context.write_parquet(context.sql("SELECT 1 AS k, 'p' AS v"), folder.file("a.parquet"));
  context.write_parquet(context.sql("SELECT 2 AS k, 'o' AS v"), folder.file("a.orc"));
  const auto held = context.sql("SELECT 3 AS k, 'f' AS v");
  const std::string handle = register_frame(held);
  const std::string memory = register_frame(std::make_shared<engine::Frame>(std::vector<engine::Series>{
      engine::Series::int64("k", {4}), engine::Series::object("v", {engine::Value("m")})}));
  struct Case {
    Json document;
    std::string rows;
  };
  const std::vector<Case> cases{
      {{{"type", "csv"}, {"config", {{"path", folder.file("a.csv")}, {"delimiter", ";"}}}}, "1|x;2|y"},
      {{{"type", "parquet"}, {"config", {{"path", folder.file("a.parquet")}}}}, "1|p"},
      {{{"type", "orc"}, {"config", {{"path", folder.file("a.orc")}}}}, "2|o"},
      {{{"type", "orc"}, {"config", {{"inputPath", folder.file("a.orc")}}}}, "2|o"},
      {{{"type", "orc"}, {"config", {{"inputPath", "file://" + folder.file("a.orc")}}}}, "2|o"},
      {{{"type", "parquet"}, {"config", {{"path", "file://localhost" + folder.file("a.parquet")}}}}, "1|p"},
      {{{"type", "dataframe"}, {"config", {{"dataframe", handle}}}, {"feature_list", nullptr}}, "3|f"},
      {{{"type", "dataframe"}, {"config", {{"dataframe", memory}}}}, "4|m"},
      {{{"type", "rows"}, {"config", {{"col_names", {"k", "v"}}, {"rows", {{5, "it's"}, {nullptr, "b"}}}}}}, "5|it's;NULL|b"},
      {{{"type", "rows"}, {"config", {{"col_names", {"k", "v"}}, {"rows", Json::array()}}}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(rows_text(read(c.document, context)), c.rows) << c.document.dump();
  EXPECT_EQ(read(Json{{"type", "rows"}, {"config", {{"col_names", {"x"}}, {"rows", {{1.5}, {2}}}}}}, context).schema()["x"].data_type.type_name(),
            "DoubleType");
  release_frame(handle);
  EXPECT_THROW(read(Json{{"type", "dataframe"}, {"config", {{"dataframe", handle}}}}, context), common::DatasetReadError);
}

// The bytes of the sources' local files, known before anything is read, or none as soon as one
// source is anything else: a caller sizes the engine on it, so an unknown must never pass for
// small.
TEST(InputDatasource, LocalFileBytesAreKnownOnlyWhenEverySourceIsALocalFile) {
  Folder folder;
  std::ofstream(folder.file("a.csv")) << "k,v\n1,x\n";  // 8 bytes
  std::ofstream(folder.file("b.parquet")) << std::string(1234, 'p');
  std::ofstream(folder.file("e.csv"));
  std::filesystem::create_directories(folder.path / "part");
  std::ofstream(folder.file("part/x.parquet")) << "x";
  const auto csv = [](const std::string& path) { return Json{{"type", "csv"}, {"config", {{"path", path}}}}; };
  const Json a = csv(folder.file("a.csv"));
  const Json b = {{"type", "parquet"}, {"config", {{"inputPath", "file://" + folder.file("b.parquet")}}}};
  struct Case {
    const char* name;
    Json sources;
    std::optional<std::uintmax_t> bytes;
  };
  const std::vector<Case> cases{
      {"one file", {{"a", a}}, 8},
      {"two files, one by a file:// URL", {{"a", a}, {"b", b}}, 1242},
      {"an empty file", {{"e", csv(folder.file("e.csv"))}}, 0},
      {"a missing file", {{"a", a}, {"m", csv(folder.file("missing.csv"))}}, std::nullopt},
      {"a glob", {{"a", a}, {"g", csv(folder.file("*.csv"))}}, std::nullopt},
      {"a folder", {{"a", a}, {"p", {{"type", "parquet"}, {"config", {{"path", folder.file("part")}}}}}}, std::nullopt},
      {"rows", {{"a", a}, {"r", {{"type", "rows"}, {"config", {{"col_names", {"k"}}, {"rows", {{1}}}}}}}}, std::nullopt},
      {"a warehouse query",
       {{"a", a}, {"j", {{"type", "jdbc"}, {"config", {{"url", "jdbc:snowflake://h/db"}, {"query", "SELECT 1"}}}}}},
       std::nullopt},
      {"a malformed document", {{"a", a}, {"x", {{"type", "csv"}}}}, std::nullopt},
      {"an unknown kind", {{"a", a}, {"x", {{"type", "avro"}, {"config", {{"path", folder.file("a.csv")}}}}}}, std::nullopt},
      {"no sources", Json::object(), std::nullopt},
      {"not a mapping", Json::array({a}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(local_file_bytes(c.sources), c.bytes) << c.name;
}

TEST(InputDatasource, RefusesBadDocuments) {
  engine::SQLContext context;
  const std::vector<std::pair<Json, std::string>> cases{
      {Json::array(), "Malformed data source t: a data source document is a mapping"},
      {{{"config", Json::object()}}, "Malformed data source t: the document needs a text \"type\""},
      {{{"type", "csv"}, {"config", Json::object()}}, "Malformed data source t: \"config\" needs a text \"path\""},
      {{{"type", "csv"}, {"config", {{"path", "/no/such.csv"}}}}, "Cannot read the csv source t: file /no/such.csv does not exist"},
      {{{"type", "rows"}, {"config", {{"rows", Json::array()}}}}, "Malformed data source t: \"config\" needs a list \"col_names\""},
      {{{"type", "dataframe"}, {"config", {{"dataframe", "x"}}}}, "Malformed data source t: \"config\" needs a \"dataframe\" handle"},
      {{{"type", "spark"}, {"config", Json::object()}}, "Malformed data source t: a SQL-defined source is registered from its inputs by the SQL context, not read"},
      {{{"type", 3}, {"config", Json::object()}}, "Malformed data source t: the document needs a text \"type\""},
      {{{"type", "avro"}, {"config", Json::object()}}, "Unknown data source type \"avro\" of t"},
  };
  for (const auto& [document, message] : cases) {
    try {
      read(document, context);
      ADD_FAILURE() << message;
    } catch (const common::DatasetReadError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  Folder folder;
  std::ofstream(folder.file("bad.parquet")) << "not parquet";
  try {
    read(Json{{"type", "parquet"}, {"config", {{"path", folder.file("bad.parquet")}}}}, context);
    ADD_FAILURE();
  } catch (const common::DatasetReadError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Cannot read the parquet source t from " + folder.file("bad.parquet")));
    EXPECT_TRUE(e.original_exception());
  }
}

TEST(SparkSourceDict, Check) {
  EXPECT_NO_THROW(SparkSourceDict::check(
      Json{{"type", "spark"}, {"config", {{"query", "SELECT 1"}, {"input_datasources", {{"a", {{"type", "csv"}}}}}}}}));
  for (const Json& bad : {Json{{"type", "spark"}}, Json{{"config", {{"query", ""}, {"input_datasources", Json::object()}}}},
                          Json{{"config", {{"query", "q"}}}}, Json{{"config", {{"query", "q"}, {"input_datasources", {{"a", 1}}}}}}}) {
    EXPECT_THROW(SparkSourceDict::check(bad), common::DataError) << bad.dump();
  }
}

TEST(Credentials, CipherAndRedaction) {
  const CredentialCipher cipher("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  // Clear texts that random base64 cannot hold by chance ("!" and NUL are outside every
  // base64 alphabet; a run of 1000 letters never comes out of random bytes).
  for (const std::string& clear : std::vector<std::string>{"", "pw!", std::string(1000, 'z'), std::string("a\0b", 3)}) {
    const std::string stored = cipher.encrypt(clear);
    EXPECT_EQ(stored.find(clear.empty() ? "\x01" : clear), std::string::npos);
    EXPECT_EQ(cipher.decrypt(stored), clear);
  }
  EXPECT_NE(cipher.encrypt("pw"), cipher.encrypt("pw"));  // a fresh nonce every time
  const CredentialCipher other("ff112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  EXPECT_THROW(other.decrypt(cipher.encrypt("pw")), common::ValueError);
  std::string tampered = cipher.encrypt("pw");
  tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
  EXPECT_THROW(cipher.decrypt(tampered), common::ValueError);
  EXPECT_THROW(cipher.decrypt("pw"), common::ValueError);
  EXPECT_THROW(CredentialCipher("abc"), common::ValueError);

  for (const auto& [url, shown] : std::vector<std::pair<std::string, std::string>>{
           {"jdbc:snowflake://acct/?user=u&password=p", "jdbc:snowflake://acct/"},
           {"jdbc:postgresql://u:p@db:5432/x?ssl=true", "jdbc:postgresql://db:5432/x"},
           {"jdbc:sqlserver://db;password=p", "jdbc:sqlserver://db"}}) {
    EXPECT_EQ(redact_url(url), shown);
  }
}

TEST(AttachedWarehouse, ReadsWritesAndRefuses) {
  Folder folder;
  const CredentialCipher cipher("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  AttachedWarehouse warehouse(cipher);
  warehouse.add_account("h", folder.path.string());
  warehouse.add_user("h", "U", "pw");
  engine::SQLContext context;
  warehouse.create_database(context, "h", "db");
  const Json options{{"sfURL", "h"}, {"sfUser", "U"}, {"sfPassword", "pw"}, {"sfDatabase", "db"}, {"dbtable", "\"Mixed\""}};
  // Without keep_column_case the warehouse folds names to upper case.
  warehouse.write(context, context.sql("SELECT 1 AS a, 'x' AS `B c`"), options, "overwrite");
  EXPECT_EQ(warehouse.read(context, options).columns(), (std::vector<std::string>{"A", "B C"}));
  Json keep = options;
  keep["keep_column_case"] = "on";
  warehouse.write(context, context.sql("SELECT 2 AS a"), keep, "overwrite");
  warehouse.write(context, context.sql("SELECT 3 AS a"), keep, "append");
  EXPECT_EQ(rows_text(warehouse.read(context, keep)), "2;3");
  Json query = options;
  query.erase("dbtable");
  query["query"] = "SELECT sum(a) AS s FROM \"Mixed\"";
  EXPECT_EQ(rows_text(warehouse.read(context, query)), "5");
  warehouse.run_query(context, options, "CREATE TRANSIENT TABLE \"T\"(A INTEGER)");
  EXPECT_EQ(warehouse.list_tables(context, "h", "db"), (std::vector<std::string>{"Mixed", "T"}));
  warehouse.run_query(context, options, "DROP TABLE IF EXISTS \"T\"");
  EXPECT_EQ(warehouse.list_tables(context, "h", "db"), std::vector<std::string>{"Mixed"});

  struct Refusal {
    Json change;
    std::string message;
  };
  for (const auto& r : std::vector<Refusal>{{{{"sfPassword", "wrong"}}, "Incorrect username or password was specified."},
                                            {{{"sfUser", "V"}}, "Incorrect username or password was specified."},
                                            {{{"sfURL", "other"}}, "Unknown account host other"},
                                            {{{"sfDatabase", "../etc"}}, "Invalid database name"},
                                            {{{"sfDatabase", "other"}}, "Database 'OTHER' does not exist or not authorized. (No database file " + folder.file("OTHER.duckdb") + ")"}}) {
    Json bad = options;
    for (const auto& [k, v] : r.change.items()) bad[k] = v;
    try {
      warehouse.read(context, bad);
      ADD_FAILURE() << r.message;
    } catch (const GatewayError& e) {
      EXPECT_EQ(std::string(e.what()), r.message);
      EXPECT_TRUE(e.java_exception());
      EXPECT_EQ(std::string(e.what()).find("wrong"), std::string::npos);
    }
  }
}

// An account kept in its folder: what open_folder reads back accepts the same credentials and
// nothing else; a folder that is missing or holds no account is refused, naming what is wrong.
TEST(AttachedWarehouse, KeepsItsAccountInItsFolder) {
  Folder folder;
  engine::SQLContext context;
  {
    AttachedWarehouse warehouse(CredentialCipher(std::string(64, '1')));
    warehouse.add_account("acct.example", folder.path.string());
    warehouse.add_user("acct.example", "U", "pw");
    warehouse.add_user("acct.example", "V", "other");
    warehouse.save_account("acct.example");
    warehouse.create_database(context, "acct.example", "db");
  }
  const std::string account = [&] {
    std::ifstream in(folder.file("account.json"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  EXPECT_EQ(account.find("pw"), std::string::npos);
  EXPECT_EQ(account.find("other"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(folder.file("account.json.partial")));

  const auto warehouse = AttachedWarehouse::open_folder(folder.path.string());
  const Json options{{"sfURL", "acct.example"}, {"sfDatabase", "db"}, {"dbtable", "T"}};
  struct Login {
    std::string user, secret;
    bool accepted;
  };
  for (const auto& login : std::vector<Login>{{"U", "pw", true}, {"V", "other", true}, {"U", "other", false},
                                              {"W", "pw", false}, {"U", "", false}, {"U", "pwx", false}}) {
    SCOPED_TRACE(login.user + "/" + login.secret);
    Json attempt = options;
    attempt["sfUser"] = login.user;
    attempt["sfPassword"] = login.secret;
    try {
      warehouse->run_query(context, attempt, "CREATE TABLE IF NOT EXISTS T(A INTEGER)");
      EXPECT_TRUE(login.accepted);
    } catch (const GatewayError& e) {
      EXPECT_FALSE(login.accepted);
      EXPECT_EQ(std::string(e.what()), "Incorrect username or password was specified.");
    }
  }

  // Without a cipher of its own, stored values decrypt under TORMA_CREDENTIAL_KEY.
  const std::string stored = CredentialCipher(std::string(64, '2')).encrypt("pw");
  ::setenv("TORMA_CREDENTIAL_KEY", std::string(64, '2').c_str(), 1);
  EXPECT_EQ(warehouse->decrypt(stored), "pw");
  ::unsetenv("TORMA_CREDENTIAL_KEY");

  struct Broken {
    std::string name;
    std::string account;  // the account file's text; none: no file
    std::string message;
  };
  const std::string root = folder.file("broken");
  for (const auto& b : std::vector<Broken>{
           {"no file", "", "The warehouse folder " + root + " has no account file account.json"},
           {"not JSON", "{host", "The account file " + root + "/account.json is not JSON"},
           {"a list", "[]", "is not an account: it is not a JSON object"},
           {"no host", R"({"users": {}})", "is not an account: it names no \"host\""},
           {"no users", R"({"host": "h"})", "is not an account: it has no mapping \"users\""},
           {"no digest", R"({"host": "h", "users": {"U": "pw"}})", "is not an account: the user U has no salted digest"}}) {
    SCOPED_TRACE(b.name);
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    if (!b.account.empty()) std::ofstream(root + "/account.json") << b.account;
    try {
      AttachedWarehouse::open_folder(root);
      ADD_FAILURE();
    } catch (const common::DatasetReadError& e) {
      EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
    }
  }
  std::filesystem::remove_all(root);
  try {
    AttachedWarehouse::open_folder(root);
    ADD_FAILURE();
  } catch (const common::DatasetReadError& e) {
    EXPECT_EQ(std::string(e.what()), "The warehouse folder " + root + " does not exist");
  }
}

}  // namespace
}  // namespace torma::datasource
