#pragma once
// Names used for file storage: storage back ends, the server-side encryption modes of S3,
// the types of stored files, two tabular file formats and the compression formats of tar
// archives. Each class is a holder of plain text constants, never instantiated; a value is
// compared, stored and sent as its text. Operations that list values build a new set on every
// call, so a caller may change what it got without changing what the next caller gets.
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace torma::orn::store_catalog {

using TextSet = std::set<std::string>;

struct FileStorageBackend {
  static constexpr std::string_view LOCAL = "local";
  static constexpr std::string_view S3 = "s3";
  static constexpr std::string_view MEMORY = "memory";
  static constexpr std::string_view AZURE_BLOB = "azure_blob";
  static constexpr std::string_view GOOGLE = "google";

  static TextSet all();
};

struct S3ServerSideEncryption {
  // S3's own values for AES-256 with S3-managed keys and for keys of the key management
  // service; DISABLED stands for no server-side encryption.
  static constexpr std::string_view S3_SSE_AES = "AES256";
  static constexpr std::string_view S3_SSE_KMS = "aws:kms";
  static constexpr std::string_view DISABLED = "DISABLED";
};

// The `file_type` values of stored-file records. CALENDAR_FILE and PREDICTION are the two
// members whose values differ from their names.
struct StorageFileTypes {
  static constexpr std::string_view MODEL_OUTPUT = "MODEL_OUTPUT";
  static constexpr std::string_view CALENDAR_FILE = "CALENDAR";
  static constexpr std::string_view PREDICTION = "PREDICTION_DATASET";
  static constexpr std::string_view DATASET = "DATASET";
  static constexpr std::string_view LONG_RUNNING_SERVICE_LOG = "LONG_RUNNING_SERVICE_LOG";
  static constexpr std::string_view CUSTOM_MODEL_ARTIFACT = "CUSTOM_MODEL_ARTIFACT";
  static constexpr std::string_view TORMA_SQLS_FILE = "TORMA_SQLS_FILE";
  static constexpr std::string_view TORMA_DERIVATION_LOG = "TORMA_DERIVATION_LOG";
  static constexpr std::string_view TORMA_LINK_FINDER_DATA = "TORMA_LINK_FINDER_DATA";
  static constexpr std::string_view MODEL_PACKAGE = "MODEL_PACKAGE";
  static constexpr std::string_view DATA_QUALITY_LOG = "DATA_QUALITY_LOG";

  // Operations despite their upper-case names: each call builds a new set.
  static TextSet ALL_TYPES();
  // Every type but PREDICTION.
  static TextSet FILE_TRANSACTION_TYPES();
};

struct StorageTypes {
  static constexpr std::string_view CSV = "csv";
  static constexpr std::string_view XLS = "xls";
};

struct SupportedTarCompressionTypes {
  static constexpr std::string_view GZIP = "gz";
  static constexpr std::string_view BZIP2 = "bz2";
  // A constant list, "gz" first.
  static const std::vector<std::string> ALL;
};

}  // namespace torma::orn::store_catalog
