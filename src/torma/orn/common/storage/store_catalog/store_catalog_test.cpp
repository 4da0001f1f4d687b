#include "torma/orn/common/storage/store_catalog/store_catalog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torma::orn::store_catalog {
namespace {

TEST(StoreCatalog, ValuesAreTheStoredTexts) {
  struct Case {
    std::string_view value, text;
  };
  const std::vector<Case> cases = {
      {FileStorageBackend::LOCAL, "local"},
      {FileStorageBackend::AZURE_BLOB, "azure_blob"},
      {S3ServerSideEncryption::S3_SSE_AES, "AES256"},
      {S3ServerSideEncryption::S3_SSE_KMS, "aws:kms"},
      {S3ServerSideEncryption::DISABLED, "DISABLED"},
      {StorageFileTypes::CALENDAR_FILE, "CALENDAR"},
      {StorageFileTypes::PREDICTION, "PREDICTION_DATASET"},
      {StorageFileTypes::TORMA_LINK_FINDER_DATA, "TORMA_LINK_FINDER_DATA"},
      {StorageTypes::CSV, "csv"},
      {StorageTypes::XLS, "xls"},
      {SupportedTarCompressionTypes::GZIP, "gz"},
      {SupportedTarCompressionTypes::BZIP2, "bz2"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value, c.text);
}

TEST(StoreCatalog, ListingsHoldEveryValueOnce) {
  EXPECT_EQ(FileStorageBackend::all(),
            (TextSet{"local", "s3", "memory", "azure_blob", "google"}));
  const TextSet all = StorageFileTypes::ALL_TYPES();
  const TextSet transaction = StorageFileTypes::FILE_TRANSACTION_TYPES();
  EXPECT_EQ(all.size(), 11u);
  EXPECT_EQ(transaction.size(), 10u);
  TextSet difference;
  for (const auto& type : all)
    if (!transaction.count(type)) difference.insert(type);
  EXPECT_EQ(difference, TextSet{"PREDICTION_DATASET"});
  for (const TextSet* set : {&all, &transaction}) {
    EXPECT_TRUE(set->count("CALENDAR"));
    EXPECT_FALSE(set->count("CALENDAR_FILE"));
    EXPECT_FALSE(set->count("PREDICTION"));
  }
  EXPECT_EQ(SupportedTarCompressionTypes::ALL, (std::vector<std::string>{"gz", "bz2"}));
}

TEST(StoreCatalog, EveryCallBuildsANewSet) {
  TextSet backends = FileStorageBackend::all();
  backends.clear();
  EXPECT_EQ(FileStorageBackend::all().size(), 5u);
  TextSet types = StorageFileTypes::ALL_TYPES();
  types.insert("EXTRA");
  EXPECT_FALSE(StorageFileTypes::ALL_TYPES().count("EXTRA"));
  TextSet transaction = StorageFileTypes::FILE_TRANSACTION_TYPES();
  transaction.erase("DATASET");
  EXPECT_TRUE(StorageFileTypes::FILE_TRANSACTION_TYPES().count("DATASET"));
}

}  // namespace
}  // namespace torma::orn::store_catalog
