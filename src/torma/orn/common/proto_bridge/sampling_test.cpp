#include "torma/orn/common/proto_bridge/sampling.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "torma/common/error.h"

namespace torma::orn::proto_bridge {
namespace {

using common::Json;

// The bytes of a version-1 array file: header dict, padding, then the raw elements.
std::string npy(const std::string& descr, const std::string& shape, const std::string& data) {
  std::string header = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': " + shape + ", }";
  while ((10 + header.size() + 1) % 64 != 0) header += ' ';
  header += '\n';
  std::string out = "\x93NUMPY";
  out += '\x01';
  out += '\x00';
  out += static_cast<char>(header.size() & 0xff);
  out += static_cast<char>(header.size() >> 8);
  return out + header + data;
}

template <class T>
std::string raw(std::initializer_list<T> values) {
  std::string out;
  for (T v : values) out.append(reinterpret_cast<const char*>(&v), sizeof v);
  return out;
}

std::size_t temporary_files() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
    n += entry.path().filename().string().rfind("torma-rows-", 0) == 0;
  }
  return n;
}

// Storage of a few named objects, and a date helper that records what it was asked.
struct Fixture {
  std::map<std::string, std::string> objects;
  std::vector<Json> asked;
  SamplingServices services() {
    return {[this](const Json& backtests) {
              asked.push_back(backtests);
              return Json("2024-03-01T00:00:00");
            },
            [this](const std::string& location, const std::string& local) {
              const auto it = objects.find(location);
              if (it == objects.end()) throw common::OSError("no object at " + location);
              std::ofstream(local, std::ios::binary) << it->second;
            }};
  }
};

qv_protobuf::torma_orn::v1::SourceConfig with_arrays(std::vector<std::string> locations) {
  qv_protobuf::torma_orn::v1::SourceConfig config;
  for (auto& l : locations) config.add_training_partition_mapping(l);
  config.set_row_idx_col("row_id");
  return config;
}

TEST(SamplingParameters, OneShapePerPartitioning) {
  Fixture f;
  f.objects["a"] = npy("<i8", "(3,)", raw<std::int64_t>({5, 1, 9}));
  f.objects["b"] = npy("<i8", "(2,)", raw<std::int64_t>({2, 7}));
  const auto config = with_arrays({"a", "b"});
  const Json stored_rows = Json::parse(R"({"feature_selection_rows": [5, 1, 9, 2, 7], "partition_column": "row_id"})");
  struct Case {
    const char* request;
    Json expected;
  };
  const std::vector<Case> cases = {
      {R"({"cv_method": "DatetimeCV"})", Json::parse(R"({"exclude_rows_after": "2024-03-01T00:00:00"})")},
      {R"({"cv_method": "DatetimeCV", "datetime_partition": {"backtests": [1]}})",
       Json::parse(R"({"exclude_rows_after": "2024-03-01T00:00:00"})")},
      {R"({"cv_method": "UserCV", "user_partition_col": "p", "cv_holdout_level": "H", "training_level": "T"})",
       Json::parse(R"({"partition_column": "p", "exclude_rows": ["H"]})")},
      {R"({"cv_method": "UserCV", "user_partition_col": "p", "cv_holdout_level": null})",
       Json::parse(R"({"partition_column": "p", "exclude_rows": [null]})")},
      {R"({"cv_method": "UserCV", "user_partition_col": "p", "training_level": 3})",
       Json::parse(R"({"partition_column": "p", "feature_selection_rows": [3]})")},
      {R"({"cv_method": "UserCV", "user_partition_col": "p"})", Json::object()},
      {R"({"cv_method": "RandomCV"})", stored_rows},
      {R"({"cv_method": "userCV", "user_partition_col": "p"})", stored_rows},
      {R"({"cv_method": "SomethingNew"})", stored_rows},
      {R"({"cv_method": null})", stored_rows},
  };
  for (const auto& c : cases) {
    const Json request = Json::parse(c.request);
    EXPECT_EQ(extract_legacy_sampling_parameters(config, request, f.services()), c.expected) << c.request;
    EXPECT_EQ(request, Json::parse(c.request));
  }
  EXPECT_EQ(f.asked, (std::vector<Json>{nullptr, Json::parse("[1]")}));
}

TEST(SamplingParameters, FailuresLeaveNoTemporaryFile) {
  Fixture f;
  f.objects["a"] = npy("<i8", "(1,)", raw<std::int64_t>({1}));
  f.objects["bad"] = "not an array";
  // A folder of this test's own: other test processes make such files in the shared one.
  const auto own_tmp = std::filesystem::temp_directory_path() / ("torma-sampling-" + std::to_string(::getpid()));
  std::filesystem::create_directories(own_tmp);
  const char* old_tmpdir = std::getenv("TMPDIR");
  const std::string saved = old_tmpdir ? old_tmpdir : "";
  ::setenv("TMPDIR", own_tmp.c_str(), 1);
  const std::size_t before = temporary_files();
  struct Case {
    std::vector<std::string> locations;
    const char* request;
    std::string key_error;  // the message, or "" for another error
  };
  const std::vector<Case> cases = {
      {{"a"}, R"({})", R"('cv_method': the request gives no "cv_method")"},
      {{"a"}, R"({"cv_method": "UserCV", "training_level": 1})", R"('user_partition_col': the request gives no "user_partition_col")"},
      {{}, R"({"cv_method": "RandomCV"})", ""},
      {{"a", "missing"}, R"({"cv_method": "RandomCV"})", ""},
      {{"a", "bad"}, R"({"cv_method": "RandomCV"})", ""},
      {{"a"}, R"({"cv_method": "DatetimeCV", "datetime_partition": null})", ""},
  };
  for (const auto& c : cases) {
    try {
      extract_legacy_sampling_parameters(with_arrays(c.locations), Json::parse(c.request), f.services());
      ADD_FAILURE() << c.request;
    } catch (const common::KeyError& e) {
      EXPECT_EQ(e.what(), c.key_error) << c.request;
    } catch (const common::Error& e) {
      EXPECT_EQ(c.key_error, "") << c.request << ": " << e.what();
    }
  }
  EXPECT_EQ(temporary_files(), before);
  if (old_tmpdir) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
  std::filesystem::remove_all(own_tmp);
}

TEST(SamplingParameters, ArrayFilesOfEachElementType) {
  struct Case {
    std::string bytes;
    Json expected;
  };
  std::string big_endian = raw<std::int32_t>({1});
  std::reverse(big_endian.begin(), big_endian.end());
  const std::vector<Case> cases = {
      {npy("<i8", "(2,)", raw<std::int64_t>({-1, 4})), Json::parse("[-1, 4]")},
      {npy("<i4", "(1,)", raw<std::int32_t>({7})), Json::parse("[7]")},
      {npy(">i4", "(1,)", big_endian), Json::parse("[1]")},
      {npy("<f8", "(2,)", raw<double>({0.5, -2.0})), Json::parse("[0.5, -2.0]")},
      {npy("|b1", "(2,)", std::string("\x01\x00", 2)), Json::parse("[true, false]")},
      {npy("<U2", "(2,)", raw<std::uint32_t>({'a', 'b', 0xe9, 0})), Json::parse(R"(["ab", "\u00e9"])")},
      {npy("|S3", "(2,)", std::string("ab\0xyz", 6)), Json::parse(R"(["ab", "xyz"])")},
      {npy("<i8", "(0,)", ""), Json::array()},
  };
  for (const auto& c : cases) EXPECT_EQ(read_npy_array(c.bytes, "rows"), c.expected) << c.expected;
  for (const std::string& bad :
       {npy("|O", "(1,)", "xxxxxxxx"), npy("<i8", "(2, 2)", raw<std::int64_t>({1, 2, 3, 4})),
        npy("<i8", "(3,)", raw<std::int64_t>({1, 2})), std::string("\x93NUMPY\x01"), std::string("plain text")}) {
    EXPECT_THROW(read_npy_array(bad, "rows"), common::ValueError);
  }
}

// A header's shape or element size is the file's own claim: one whose byte count wraps around
// when multiplied must be refused with the reason, not read past the end of the data.
TEST(SamplingParameters, ArrayFilesClaimingMoreThanTheyHoldAreRefused) {
  struct Case {
    std::string bytes;
    std::string reason;
  };
  const std::string eight = raw<std::int64_t>({1});
  const std::vector<Case> cases = {
      // 2^61 elements of 8 bytes: 2^64 bytes, which wraps to 0.
      {npy("<i8", "(2305843009213693952,)", eight), "declares 2305843009213693952 elements of 8 bytes"},
      // 2^62 + 1 elements of 4 bytes wrap to 4 bytes, which the data holds.
      {npy("<i4", "(4611686018427387905,)", raw<std::int32_t>({1, 2})), "declares 4611686018427387905 elements"},
      // A count beyond any size.
      {npy("<i8", "(99999999999999999999999,)", eight), "declares 99999999999999999999999 elements"},
      // A text element of 2^62 characters of 4 bytes wraps to 0 bytes.
      {npy("<U4611686018427387904", "(1,)", eight), "an element size of 4611686018427387904 bytes"},
      {npy("<i8", "(1,)", ""), "the file holds 0 bytes of data"},
  };
  for (const auto& c : cases) {
    try {
      read_npy_array(c.bytes, "rows.npy");
      ADD_FAILURE() << "read: " << c.reason;
    } catch (const common::ValueError& error) {
      const std::string text = error.what();
      EXPECT_EQ(text.rfind("rows.npy: not a readable array file (", 0), 0u) << text;
      EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    } catch (const std::exception& other) {
      ADD_FAILURE() << c.reason << ": " << other.what();
    }
  }
}

}  // namespace
}  // namespace torma::orn::proto_bridge
