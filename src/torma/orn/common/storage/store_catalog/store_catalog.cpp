#include "torma/orn/common/storage/store_catalog/store_catalog.h"

namespace torma::orn::store_catalog {

TextSet FileStorageBackend::all() {
  return {std::string(LOCAL), std::string(S3), std::string(MEMORY), std::string(AZURE_BLOB),
          std::string(GOOGLE)};
}

TextSet StorageFileTypes::FILE_TRANSACTION_TYPES() {
  return {std::string(MODEL_OUTPUT),          std::string(CALENDAR_FILE),
          std::string(DATASET),               std::string(LONG_RUNNING_SERVICE_LOG),
          std::string(CUSTOM_MODEL_ARTIFACT), std::string(TORMA_SQLS_FILE),
          std::string(TORMA_DERIVATION_LOG),  std::string(TORMA_LINK_FINDER_DATA),
          std::string(MODEL_PACKAGE),         std::string(DATA_QUALITY_LOG)};
}

TextSet StorageFileTypes::ALL_TYPES() {
  TextSet types = FILE_TRANSACTION_TYPES();
  types.insert(std::string(PREDICTION));
  return types;
}

const std::vector<std::string> SupportedTarCompressionTypes::ALL = {std::string(GZIP),
                                                                    std::string(BZIP2)};

}  // namespace torma::orn::store_catalog
