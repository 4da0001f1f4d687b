#include "torma/common/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "torma/common/pyjson.h"

namespace torma::common {
namespace {

// The forms in which an error text or a log line quotes a secret: an option named for one, in
// JSON, in JSON inside JSON, in Python's form or as key=value; a URL's user part that lost its
// scheme or its "//"; the query of a path.
TEST(Redact, EveryFormOfASecretInAText) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {R"({"password": "enc:v1:abc", "user": "DEMO"})", R"({"password": "***", "user": "DEMO"})"},
      {R"({'sfPassword': 'x y', 'sfUser': 'u'})", R"({'sfPassword': '***', 'sfUser': 'u'})"},
      {R"("{\"token\": \"t-1\", \"dbtable\": \"orders\"}")", R"("{\"token\": \"***\", \"dbtable\": \"orders\"}")"},
      {R"({"PEM_PRIVATE_KEY":"MII\"x", "client_secret": 42})", R"({"PEM_PRIVATE_KEY":"***", "client_secret": "***"})"},
      {"user=u;password=pw;db=x and TORMA_CREDENTIAL_KEY=abc", "user=u;password=***;db=x and TORMA_CREDENTIAL_KEY=***"},
      // A mapping of credentials is masked through the names inside it.
      {R"({"sfCredentials": {"password": "p", "username": "u"}})", R"({"sfCredentials": {"password": "***", "username": "u"}})"},
      {R"({"token_count": true})", R"({"token_count": true})"},
      {"the option \"password\" is missing", "the option \"password\" is missing"},
      // User parts without "//".
      {"account USER:PASS@nohost.invalid, user DEMO", "account ***@nohost.invalid, user DEMO"},
      {"'jdbc:snowflake:USER:PASS@host/?db=x'", "'***@host/?db=***'"},
      {"mail me@example.com or a@b", "mail me@example.com or a@b"},
      // Queries of paths and URLs.
      {"file /data/orders.csv?token=abc does not exist", "file /data/orders.csv?token=*** does not exist"},
      {"(orders.csv?sig=1&exp=2)", "(orders.csv?sig=***&exp=***)"},
      {"What now? Is it \"x\"?", "What now? Is it \"x\"?"},
      {"https://u:p@h/?token=t&db=x", "https://***@h/?token=***&db=***"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_credentials(c.in), c.out) << c.in;
}

// A log line in JSON stays JSON once masked.
TEST(Redact, JsonStaysJson) {
  const std::string line =
      R"({"message": "cannot read s3://k:s@b/x?sig=1", "extra": {"config": "{\"password\": \"p\", \"port\": 5}", "token": 7}})";
  const std::string masked = redact_credentials(line);
  EXPECT_NO_THROW(pyjson::loads(masked)) << masked;
  for (const char* secret : {"k:s", "sig=1", "\\\"p\\\"", "\"token\": 7"}) {
    EXPECT_EQ(masked.find(secret), std::string::npos) << secret << " in " << masked;
  }
}

TEST(Redact, SecretNames) {
  for (const char* name : {"password", "sfPassword", "TOKEN", "sfToken", "credentials", "sfCredentials",
                           "pem_private_key", "unencrypted_private_key_str", "client-secret", "api_key", "db_pwd"}) {
    EXPECT_TRUE(is_secret_name(name)) << name;
  }
  for (const char* name : {"path", "url", "user", "sfUser", "dbtable", "query", "sfAuthenticator", "header",
                           "credential_type", "private_key_file", "temporaryCredentialCacheDir", "token_url"}) {
    EXPECT_FALSE(is_secret_name(name)) << name;
  }
}

}  // namespace
}  // namespace torma::common
