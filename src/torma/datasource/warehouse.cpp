#include "torma/datasource/warehouse.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "torma/common/strings.h"
#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/common/exceptions.h"
#include "torma/common/pyjson.h"
#include "torma/common/utils.h"
#include "torma/datasource/datasource.h"
#include "torma/engine/duckdb_handles.h"
#include "torma/engine/errors.h"
#include "torma/engine/frame.h"
#include "torma/engine/translator.h"

namespace torma::datasource {

using common::Json;
using engine::quote_identifier;
using engine::quote_literal;

namespace {

std::mutex& gateway_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<WarehouseGateway>& gateway_slot() {
  static std::shared_ptr<WarehouseGateway> g;
  return g;
}

constexpr std::string_view kStoredPrefix = "enc:v1:";
constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;

std::string from_hex(const std::string& hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; hex.size() == 64 && i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) break;
    out += static_cast<char>(hi * 16 + lo);
  }
  if (out.size() != 32) throw common::ValueError("A credential key is 64 hex digits");
  return out;
}

std::string base64(const std::string& raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string unbase64(std::string_view text) {
  if (text.size() % 4 != 0 || text.empty()) throw common::ValueError("Not a stored credential value");
  std::string out(3 * text.size() / 4 + 1, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) throw common::ValueError("Not a stored credential value");
  std::size_t size = static_cast<std::size_t>(n);
  if (text.ends_with("==")) size -= 2;
  else if (text.ends_with("=")) size -= 1;
  out.resize(size);
  return out;
}

std::string sha256_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  return common::hex_encode_text(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw common::RuntimeError("No random bytes available");
  }
  return out;
}

std::string text_option(const Json& options, const char* key) {
  const auto it = options.find(key);
  if (it == options.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// A warehouse identifier as written in the options: a double-quoted name is exact, any other
// name is folded to upper case, as the warehouse folds unquoted names.
std::string identifier(const std::string& written) {
  if (written.size() >= 2 && written.front() == '"' && written.back() == '"') {
    std::string inner;
    for (std::size_t i = 1; i + 1 < written.size(); ++i) {
      inner += written[i];
      if (written[i] == '"' && i + 2 < written.size() && written[i + 1] == '"') ++i;
    }
    return inner;
  }
  return common::ascii_upper(written);
}

// A database name becomes a file name: letters, digits, "_", "-" and "$" only.
void check_database_name(const std::string& name) {
  const bool ok = !name.empty() && name.size() <= 255 && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '-' || c == '$';
  });
  if (!ok) throw GatewayError("Invalid database name", "net.snowflake.client.jdbc.SnowflakeSQLException: Database does not exist or not authorized.");
}

GatewayError remote(const std::string& message) {
  return GatewayError(message, "net.snowflake.client.jdbc.SnowflakeSQLException: " + message);
}

// Runs statements on a connection of its own, so that a default schema set there touches no
// other connection.
class OwnConnection {
 public:
  explicit OwnConnection(const engine::SQLContext& context) : connection_(context.session()->connect()) {}
  void run(const std::string& sql) {
    try {
      engine::run_statement(connection_.get(), sql);
    } catch (const engine::SQLError& e) {
      throw remote("SQL compilation error: " + e.engine_message());
    }
  }

 private:
  engine::Connection connection_;
};

}  // namespace

void set_warehouse_gateway(std::shared_ptr<WarehouseGateway> gateway) {
  std::lock_guard lock(gateway_mutex());
  gateway_slot() = std::move(gateway);
}

std::shared_ptr<WarehouseGateway> warehouse_gateway() {
  std::lock_guard lock(gateway_mutex());
  return gateway_slot();
}

// ---- CredentialCipher --------------------------------------------------------------------

CredentialCipher::CredentialCipher(std::string key_hex) {
  if (key_hex.empty()) {
    const char* env = std::getenv("TORMA_CREDENTIAL_KEY");
    if (!env || !*env) throw common::ValueError("No credential key: set TORMA_CREDENTIAL_KEY");
    key_hex = env;
    key_source_ = " in TORMA_CREDENTIAL_KEY";
  }
  try {
    key_ = from_hex(key_hex);
  } catch (const common::ValueError&) {
    if (key_source_.empty()) throw;
    throw common::ValueError("TORMA_CREDENTIAL_KEY is not a credential key: a credential key is 64 hex digits");
  }
}

std::string CredentialCipher::encrypt(const std::string& clear) const {
  const std::string nonce = random_bytes(kNonce);
  std::string cipher(clear.size(), '\0');
  std::string tag(kTag, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key_.data()),
                                      reinterpret_cast<const unsigned char*>(nonce.data())) == 1;
  ok = ok && EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &n,
                               reinterpret_cast<const unsigned char*>(clear.data()), static_cast<int>(clear.size())) == 1;
  int tail = 0;
  ok = ok && EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(cipher.data()) + n, &tail) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTag, tag.data()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw common::RuntimeError("Cannot encrypt a credential value");
  return std::string(kStoredPrefix) + base64(nonce + cipher + tag);
}

std::string CredentialCipher::decrypt(const std::string& stored) const {
  if (!std::string_view(stored).starts_with(kStoredPrefix)) throw common::ValueError("Not a stored credential value");
  const std::string raw = unbase64(std::string_view(stored).substr(kStoredPrefix.size()));
  if (raw.size() < kNonce + kTag) throw common::ValueError("Not a stored credential value");
  const std::string nonce = raw.substr(0, kNonce);
  const std::string body = raw.substr(kNonce, raw.size() - kNonce - kTag);
  std::string tag = raw.substr(raw.size() - kTag);
  std::string clear(body.size(), '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key_.data()),
                                      reinterpret_cast<const unsigned char*>(nonce.data())) == 1;
  ok = ok && EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(clear.data()), &n,
                               reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(body.size())) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) == 1;
  int tail = 0;
  ok = ok && EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(clear.data()) + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw common::ValueError("A stored credential value does not decrypt under the key" + key_source_);
  return clear;
}

namespace {

bool non_empty(const Json& options, const char* key) {
  const auto it = options.find(key);
  return it != options.end() && !it->is_null() && !(it->is_string() && it->get_ref<const std::string&>().empty());
}

const Json& lookup(const Json& mapping, const char* key) {
  const auto it = mapping.find(key);
  if (it == mapping.end()) throw common::KeyError(fmt::format("'{}'", key));
  return *it;
}

}  // namespace

void authenticate_connector_options(Json& sf_options, const std::function<std::string(const std::string&)>& decrypt) {
  if (!sf_options.is_object()) throw common::TypeError("Connector options must be a mapping");
  Json password = sf_options.value("sfPassword", Json());
  sf_options.erase("sfPassword");
  const Json credentials = sf_options.value("sfCredentials", Json());
  sf_options.erase("sfCredentials");
  if (credentials.is_object() && !credentials.empty()) {
    const Json user = non_empty(sf_options, "sfUser") ? sf_options["sfUser"] : credentials.value("username", Json());
    const Json type = credentials.value("credential_type", Json());
    if (type == common::CredentialTypes::SNOWFLAKE_OAUTH || non_empty(credentials, "token")) {
      sf_options["sfToken"] = lookup(credentials, "token");
      sf_options["sfAuthenticator"] = common::CredentialTypes::OAUTH;
      sf_options["sfUser"] = sf_options.contains("sfUser") ? sf_options["sfUser"] : Json("");
    } else if (type == common::CredentialTypes::SNOWFLAKE_KEY_PAIR_AUTH || non_empty(credentials, "unencrypted_private_key_str")) {
      std::string key = decrypt(lookup(credentials, "unencrypted_private_key_str").get<std::string>());
      static const std::regex marker("-*(BEGIN|END)( ENCRYPTED)? PRIVATE KEY-*");
      key = std::regex_replace(key, marker, "");
      key.erase(std::remove(key.begin(), key.end(), '\n'), key.end());
      sf_options["pem_private_key"] = key;
      sf_options["sfUser"] = user;
    } else {
      if (!(password.is_string() && !password.get<std::string>().empty())) password = lookup(credentials, "password");
      sf_options["sfUser"] = user;
    }
  }
  if (password.is_string() && !password.get<std::string>().empty()) {
    sf_options["sfPassword"] = decrypt(password.get<std::string>());
  }
}

// ---- AttachedWarehouse -------------------------------------------------------------------

namespace {

constexpr const char* kAccountFile = "account.json";

}  // namespace

std::shared_ptr<AttachedWarehouse> AttachedWarehouse::open_folder(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (!fs::is_directory(folder, error)) {
    throw common::DatasetReadError(fmt::format("The warehouse folder {} does not exist", folder));
  }
  const fs::path file = fs::path(folder) / kAccountFile;
  std::ifstream in(file, std::ios::binary);
  if (!in) throw common::DatasetReadError(fmt::format("The warehouse folder {} has no account file {}", folder, kAccountFile));
  std::stringstream text;
  text << in.rdbuf();
  Json account;
  try {
    account = common::pyjson::loads(text.str());
  } catch (const std::exception& e) {
    throw common::DatasetReadError(fmt::format("The account file {} is not JSON: {}", file.string(), e.what()));
  }
  const auto not_an_account = [&](const std::string& why) {
    return common::DatasetReadError(fmt::format("The account file {} is not an account: {}", file.string(), why));
  };
  if (!account.is_object()) throw not_an_account("it is not a JSON object");
  const auto host = account.find("host");
  if (host == account.end() || !host->is_string() || host->get_ref<const std::string&>().empty()) {
    throw not_an_account("it names no \"host\"");
  }
  const auto users = account.find("users");
  if (users == account.end() || !users->is_object()) throw not_an_account("it has no mapping \"users\"");
  auto warehouse = std::make_shared<AttachedWarehouse>();
  warehouse->add_account(host->get<std::string>(), folder);
  auto& digests = warehouse->accounts_[host->get<std::string>()].digests;
  for (const auto& [user, digest] : users->items()) {
    const bool ok = digest.is_string() && digest.get_ref<const std::string&>().find(':') != std::string::npos;
    if (!ok) throw not_an_account(fmt::format("the user {} has no salted digest", user));
    digests[user] = digest.get<std::string>();
  }
  return warehouse;
}

std::string AttachedWarehouse::decrypt(const std::string& stored) {
  std::lock_guard lock(mutex_);
  if (!cipher_) cipher_.emplace();
  return cipher_->decrypt(stored);
}

void AttachedWarehouse::save_account(const std::string& host) const {
  Json account = Json::object();
  std::string folder;
  {
    std::lock_guard lock(mutex_);
    const auto it = accounts_.find(host);
    if (it == accounts_.end()) throw common::KeyError("No account " + host);
    folder = it->second.folder;
    account["host"] = host;
    account["users"] = Json::object();
    for (const auto& [user, digest] : it->second.digests) account["users"][user] = digest;
  }
  const std::filesystem::path file = std::filesystem::path(folder) / kAccountFile;
  const std::filesystem::path partial = file.string() + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << account.dump(2) << "\n";
    if (!out.flush()) throw common::OSError(fmt::format("Cannot write the account file {}", file.string()));
  }
  std::filesystem::rename(partial, file);
}

void AttachedWarehouse::create_database(const engine::SQLContext& context, const std::string& host,
                                        const std::string& database) {
  attach(context, host, identifier(database), true);
}

void AttachedWarehouse::add_account(const std::string& host, const std::string& folder) {
  std::lock_guard lock(mutex_);
  accounts_[host].folder = folder;
}

void AttachedWarehouse::add_user(const std::string& host, const std::string& user, const std::string& secret) {
  std::lock_guard lock(mutex_);
  auto it = accounts_.find(host);
  if (it == accounts_.end()) throw common::KeyError("No account " + host);
  const std::string salt = common::hex_encode_text(random_bytes(16));
  it->second.digests[user] = salt + ":" + sha256_hex(salt + secret);
}

std::string AttachedWarehouse::attach(const engine::SQLContext& context, const std::string& host,
                                      const std::string& database, bool create) {
  check_database_name(database);
  std::string folder;
  {
    std::lock_guard lock(mutex_);
    const auto it = accounts_.find(host);
    if (it == accounts_.end()) throw remote("Unknown account host " + host);
    folder = it->second.folder;
  }
  const std::string catalog = "wh_" + common::hex_encode_text(host + "/" + database);
  const std::string path = (std::filesystem::path(folder) / (database + ".duckdb")).string();
  // Attaching a missing file would make an empty database; the warehouse has only the
  // databases made for it.
  std::error_code error;
  if (!create && !std::filesystem::is_regular_file(path, error)) {
    throw remote(fmt::format("Database '{}' does not exist or not authorized. (No database file {})", database, path));
  }
  context.execute_engine_sql(fmt::format("ATTACH IF NOT EXISTS {} AS {}", quote_literal(path), quote_identifier(catalog)));
  return catalog;
}

std::string AttachedWarehouse::open(const engine::SQLContext& context, const Json& options) {
  if (!options.is_object()) throw common::TypeError("Connector options must be a mapping");
  const std::string host = text_option(options, "sfURL");
  std::map<std::string, std::string> digests;
  {
    std::lock_guard lock(mutex_);
    const auto it = accounts_.find(host);
    if (it == accounts_.end()) throw remote("Unknown account host " + host);
    digests = it->second.digests;
  }
  const std::string user = text_option(options, "sfUser");
  std::string secret = text_option(options, "sfPassword");
  if (secret.empty() && text_option(options, "sfAuthenticator") == "oauth") secret = text_option(options, "sfToken");
  if (secret.empty()) secret = text_option(options, "pem_private_key");
  bool accepted = false;
  for (const auto& [name, digest] : digests) {
    if (!user.empty() && name != user) continue;
    const auto colon = digest.find(':');
    if (sha256_hex(digest.substr(0, colon) + secret) == digest.substr(colon + 1)) accepted = true;
  }
  if (secret.empty() || !accepted) throw remote("Incorrect username or password was specified.");
  const std::string database = identifier(text_option(options, "sfDatabase"));
  if (database.empty()) throw remote("No database given (sfDatabase)");
  const std::string written_schema = text_option(options, "sfSchema");
  const std::string schema = written_schema.empty() ? "PUBLIC" : identifier(written_schema);
  const std::string catalog = attach(context, host, database);
  context.execute_engine_sql(
      fmt::format("CREATE SCHEMA IF NOT EXISTS {}.{}", quote_identifier(catalog), quote_identifier(schema)));
  return quote_identifier(catalog) + "." + quote_identifier(schema);
}

void AttachedWarehouse::enable_pushdown(const engine::SQLContext&) {
  // Reads are views over the attached database, so the engine plans joins and filters over
  // them as one query: push-down is always on.
}

void AttachedWarehouse::run_query(const engine::SQLContext& context, const Json& options,
                                  const std::string& statement) {
  const std::string where = open(context, options);
  std::string sql = statement;
  constexpr std::string_view transient = "CREATE TRANSIENT TABLE ";
  if (sql.size() >= transient.size()) {
    if (common::ascii_upper(sql.substr(0, transient.size())) == transient) sql = "CREATE TABLE " + sql.substr(transient.size());
  }
  OwnConnection connection(context);
  connection.run("USE " + where);
  connection.run(sql);
}

void AttachedWarehouse::write(const engine::SQLContext& context, const engine::DataFrame& frame,
                              const Json& options, std::string_view mode) {
  const std::string where = open(context, options);
  const std::string table = identifier(text_option(options, "dbtable"));
  if (table.empty()) throw remote("No table given (dbtable)");
  const bool keep_case = text_option(options, "keep_column_case") == "on";
  std::string select;
  for (const auto& name : frame.columns()) {
    if (!select.empty()) select += ", ";
    select += quote_identifier(name) + " AS " + quote_identifier(keep_case ? name : identifier(name));
  }
  const std::string target = where + "." + quote_identifier(table);
  const std::string rows = fmt::format("SELECT {} FROM ({}) AS \"__torma_src\"", select, frame.sql());
  if (mode == "overwrite") {
    context.execute_engine_sql(fmt::format("CREATE OR REPLACE TABLE {} AS {}", target, rows));
  } else if (mode == "append") {
    context.execute_engine_sql(fmt::format("INSERT INTO {} {}", target, rows));
  } else {
    throw common::ValueError(fmt::format("Unknown save mode {}", mode));
  }
}

engine::DataFrame AttachedWarehouse::read(const engine::SQLContext& context, const Json& options) {
  const std::string where = open(context, options);
  const std::string table = text_option(options, "dbtable");
  if (!table.empty()) {
    return context.from_engine_query("SELECT * FROM " + where + "." + quote_identifier(identifier(table)), false,
                                     "warehouse table " + identifier(table));
  }
  const std::string query = text_option(options, "query");
  if (query.empty()) throw remote("Neither dbtable nor query given");
  // The user's own query, over the schema's tables: run as given, with the schema as the
  // search path while its rows are read.
  context.execute_engine_sql("SET search_path = " + quote_literal(where));
  try {
    auto frame = context.from_engine_query(query, true, "warehouse query");
    context.execute_engine_sql("RESET search_path");
    return frame;
  } catch (const engine::SQLError& e) {
    context.execute_engine_sql("RESET search_path");
    throw remote("SQL compilation error: " + e.engine_message());
  }
}

std::vector<std::string> AttachedWarehouse::list_tables(const engine::SQLContext& context, const std::string& host,
                                                        const std::string& database, const std::string& schema) {
  const std::string catalog = attach(context, host, identifier(database));
  auto frame = context
                   .from_engine_query(fmt::format("SELECT table_name FROM information_schema.tables WHERE table_catalog = {} "
                                                  "AND table_schema = {} ORDER BY table_name",
                                                  quote_literal(catalog), quote_literal(identifier(schema))),
                                      true, "warehouse tables")
                   .collect();
  std::vector<std::string> names;
  const auto& column = frame.column(0);
  for (std::size_t i = 0; i < frame.num_rows(); ++i) names.push_back(column.at(i).as_string());
  return names;
}

}  // namespace torma::datasource
