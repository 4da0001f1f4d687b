#pragma once
// The warehouse the push-down mode works against, reached through a gateway (what the
// connector and its JVM utilities are to Spark). Connector options address it:
//   "sfURL"       the account's host ("acct.snowflakecomputing.com")
//   "sfDatabase"  a database of the account, "sfSchema" a schema of it ("PUBLIC" by default)
//   "dbtable"     a table, or "query": the user's own SQL over the schema's tables
//   "sfUser" with "sfPassword", or "sfToken" with "sfAuthenticator" = "oauth", or
//   "pem_private_key": the clear credentials (throw-away copies only; never logged)
//   "keep_column_case" = "on" keeps column names as written; otherwise they are upper-cased, as
//   the warehouse folds unquoted names
//
// AttachedWarehouse is the one implementation: each database of an account is a DuckDB file
// (<folder>/<DATABASE>.duckdb, the name as the warehouse folds it) that the engine attaches,
// so reads are lazy views the engine can push semi-joins into. Accounts keep only salted
// digests of their credentials.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "torma/common/json.h"
#include "torma/engine/dataframe.h"
#include "torma/engine/sql_context.h"

namespace torma::datasource {

class WarehouseGateway {
 public:
  virtual ~WarehouseGateway() = default;
  // Switches the connector's query push-down on for the session's queries.
  virtual void enable_pushdown(const engine::SQLContext& context) = 0;
  // Runs one warehouse statement in the options' database and schema.
  virtual void run_query(const engine::SQLContext& context, const common::Json& options,
                         const std::string& statement) = 0;
  // Writes the frame as the options' "dbtable"; mode "overwrite" or "append".
  virtual void write(const engine::SQLContext& context, const engine::DataFrame& frame,
                     const common::Json& options, std::string_view mode) = 0;
  // The options' "dbtable" (lazily) or "query" (its rows) as a frame of `context`.
  virtual engine::DataFrame read(const engine::SQLContext& context, const common::Json& options) = 0;
  // The clear text of a stored credential value.
  virtual std::string decrypt(const std::string& stored) = 0;
};

// Turns the stored credentials of connector options ("sfCredentials", a stored "sfPassword")
// into the connector's clear authentication options, in place: token, key-pair or password
// authentication, by the credentials' type or what they hold. Works on throw-away copies only.
void authenticate_connector_options(common::Json& sf_options,
                                    const std::function<std::string(const std::string&)>& decrypt);

// The process's gateway (what the session's JVM offers); null until set.
void set_warehouse_gateway(std::shared_ptr<WarehouseGateway> gateway);
std::shared_ptr<WarehouseGateway> warehouse_gateway();

// Stored credential values: "enc:v1:" + base64(nonce | AES-256-GCM ciphertext | tag), under a
// 32-byte key. The key comes from TORMA_CREDENTIAL_KEY (64 hex digits) unless given.
class CredentialCipher {
 public:
  explicit CredentialCipher(std::string key_hex = {});
  std::string encrypt(const std::string& clear) const;
  // ValueError (naming no part of the value, but the setting the key came from) when the text
  // is not a stored value or does not decrypt under the key.
  std::string decrypt(const std::string& stored) const;

 private:
  std::string key_;  // 32 raw bytes
  std::string key_source_;  // where the key came from, for messages
};

class AttachedWarehouse : public WarehouseGateway {
 public:
  // Without a cipher, stored credentials are decrypted under TORMA_CREDENTIAL_KEY, read when
  // the first one is (so a job without stored credentials needs no key).
  AttachedWarehouse() = default;
  AttachedWarehouse(CredentialCipher cipher) : cipher_(std::move(cipher)) {}

  // The account kept in `folder` (see save_account). DatasetReadError naming the folder or its
  // account file when either is missing or the file is not an account.
  static std::shared_ptr<AttachedWarehouse> open_folder(const std::string& folder);

  // An account: its host and the folder holding its database files.
  void add_account(const std::string& host, const std::string& folder);
  // Credentials the account accepts (kept as salted digests). `secret` is the password, the
  // token or the private key body.
  void add_user(const std::string& host, const std::string& user, const std::string& secret);
  // Writes the account into its folder as "account.json" (its host and the users' digests),
  // replacing the file at once, so that open_folder finds it.
  void save_account(const std::string& host) const;
  // Creates the database file of the account's folder (nothing when it exists). Reads, writes
  // and statements need the database to exist.
  void create_database(const engine::SQLContext& context, const std::string& host, const std::string& database);

  void enable_pushdown(const engine::SQLContext& context) override;
  void run_query(const engine::SQLContext& context, const common::Json& options,
                 const std::string& statement) override;
  void write(const engine::SQLContext& context, const engine::DataFrame& frame,
             const common::Json& options, std::string_view mode) override;
  engine::DataFrame read(const engine::SQLContext& context, const common::Json& options) override;
  std::string decrypt(const std::string& stored) override;

  // The tables of a database schema, sorted (for checks that nothing was left behind).
  std::vector<std::string> list_tables(const engine::SQLContext& context, const std::string& host,
                                       const std::string& database, const std::string& schema = "PUBLIC");

 private:
  struct Account {
    std::string folder;
    std::map<std::string, std::string> digests;  // user -> salt ":" sha256(salt secret)
  };
  // Checks the credentials, attaches the database and gives the quoted "catalog"."schema".
  std::string open(const engine::SQLContext& context, const common::Json& options);
  std::string attach(const engine::SQLContext& context, const std::string& host, const std::string& database,
                     bool create = false);

  std::optional<CredentialCipher> cipher_;
  mutable std::mutex mutex_;
  std::map<std::string, Account> accounts_;
};

}  // namespace torma::datasource
