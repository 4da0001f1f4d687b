#include "torma/orn/common/storage/storage.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "torma/common/exceptions.h"
#include "torma/engine/frame.h"
#include "torma/engine/sql_context.h"
#include "torma/orn/common/fault_types/fault_types.h"

namespace torma::orn::storage {
namespace {
namespace fs = std::filesystem;

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("torma_storage_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  static std::string read(const fs::path& path) {
    std::stringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
  }
  fs::path dir_;
};

TEST_F(StorageTest, LocationsAreFileUrlsOrLocalPaths) {
  struct Case {
    std::string location, path;
  };
  const std::vector<Case> cases = {
      {"file:///cfg/run/job.bin", "/cfg/run/job.bin"},
      {"file://localhost/a/b", "/a/b"},
      {"/plain/path.bin", "/plain/path.bin"},
      {"/plain/../other/./x", "/other/x"},
  };
  for (const auto& c : cases) {
    auto [storage, url] = get_default_storage_with_url(c.location);
    EXPECT_EQ(url.path, c.path) << c.location;
    EXPECT_EQ(url.scheme, "file");
  }
  EXPECT_TRUE(fs::path(parse_location("relative/x").path).is_absolute());
  for (const std::string bad : {"s3://bucket/key", "file://server/share/x", ""})
    EXPECT_THROW(parse_location(bad), common::InvalidArgumentError) << bad;
}

TEST_F(StorageTest, GetAndPutCopyWholeObjects) {
  auto storage = get_storage();
  const fs::path source = write("source.bin", std::string("a\0b", 3));
  // A remote path without its leading slash, as a URL's path once the slash is removed.
  const std::string remote = (dir_ / "stored" / "object.bin").string().substr(1);
  storage->put(source.string(), remote, false);
  EXPECT_TRUE(storage->exists(remote));
  EXPECT_THROW(storage->put(source.string(), remote, false), common::OSError);
  write("source.bin", "new");
  storage->put(source.string(), remote, true);
  const fs::path local = dir_ / "fetched.bin";
  storage->get(remote, local.string());
  EXPECT_EQ(read(local), "new");
  EXPECT_THROW(storage->get(remote + ".missing", local.string()), fault_types::ResourceNotFoundError);
  EXPECT_EQ(read(local), "new");

  storage->remove(remote);
  EXPECT_FALSE(storage->exists(remote));
  storage->remove(remote);  // nothing there: nothing to do
  fs::create_directories(dir_ / "folder");
  EXPECT_THROW(storage->remove((dir_ / "folder").string()), common::OSError);
  EXPECT_TRUE(fs::is_directory(dir_ / "folder"));

  FileTransaction transaction("file://" + (dir_ / "result.bin").string(), nullptr, "p1");
  transaction.put(source.string(), true);
  EXPECT_EQ(read(dir_ / "result.bin"), "new");
}

// Reading an object gives the bytes a get writes, for the local storage (which reads the file
// itself) and for a storage that only has `get`.
TEST_F(StorageTest, ReadGivesTheBytesGetWrites) {
  class GetOnly final : public Storage {
   public:
    void get(const std::string& remote, const std::string& local) const override { LocalStorage().get(remote, local); }
    void put(const std::string&, const std::string&, bool) const override {}
    bool exists(const std::string& remote) const override { return LocalStorage().exists(remote); }
    void remove(const std::string&) const override {}
  };
  const LocalStorage local;
  const GetOnly get_only;
  std::string large;
  for (int i = 0; i < (1 << 20) + 3; ++i) large += static_cast<char>(i * 13 % 256);
  for (const std::string& bytes : {std::string(), std::string("a\0b", 3), large}) {
    const fs::path object = write("object.bin", bytes);
    for (const Storage* storage : {static_cast<const Storage*>(&local), static_cast<const Storage*>(&get_only)}) {
      EXPECT_EQ(storage->read(object.string()), bytes);
      EXPECT_EQ(storage->read(object.string().substr(1)), bytes);  // a URL's path without its slash
      EXPECT_THROW(storage->read(object.string() + ".missing"), fault_types::ResourceNotFoundError);
      EXPECT_THROW(storage->read(dir_.string()), fault_types::ResourceNotFoundError);
    }
  }
}

TEST_F(StorageTest, StoredObjectsTakeTheUmaskNotThePrivateModeOfTheirSource) {
  // Jobs hand put() private temporary files; what is stored must be readable as any file the
  // user creates, whatever the source's mode.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const fs::path source = write("private.bin", "x");
  fs::permissions(source, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  const fs::path stored = dir_ / "stored.bin";
  get_storage()->put(source.string(), stored.string(), true);
  EXPECT_EQ(fs::status(stored).permissions() & fs::perms::mask, static_cast<fs::perms>(0666 & ~mask));
}

TEST_F(StorageTest, FullPathJoinsPartsWithOneSlash) {
  auto storage = get_storage();
  EXPECT_EQ(storage->full_path("file:///out/", {"tables", "0"}), "file:///out/tables/0");
  EXPECT_EQ(storage->full_path(storage->full_path("/out", {"tables"}), {"0"}),
            storage->full_path("/out", {"tables", "0"}));
  EXPECT_EQ(storage->full_path("/out", {}), "/out");
}

// A put killed at any moment leaves the old object or the new one, never a part of either.
TEST_F(StorageTest, AKilledPutLeavesNoPartialObject) {
  const std::string big(32 << 20, 'x');
  const fs::path source = write("big.bin", big);
  const fs::path target = dir_ / "target.bin";
  write("target.bin", "old");
  for (int delay_us : {0, 200, 1000, 3000, 10000}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) get_storage()->put(source.string(), target.string(), true);
    }
    ::usleep(delay_us);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const auto size = fs::file_size(target);
    EXPECT_TRUE(size == 3 || size == big.size()) << size << " after " << delay_us << " us";
  }
}

TEST_F(StorageTest, FramesAreWrittenAsCsv) {
  engine::SQLContext context;
  const auto frame = context.sql("SELECT 1 AS a, 'x,y' AS b UNION ALL SELECT 2, NULL");
  const fs::path target = dir_ / "out" / "full.csv";
  write_dataframe_to_csv(nullptr, context, frame, "file://" + target.string());
  EXPECT_EQ(read(target), "a,b\n1,\"x,y\"\n2,\n");
  // Rows held in memory are written alike, and a frame without rows as its header.
  const fs::path held = dir_ / "out" / "held.csv";
  EXPECT_EQ(write_frame_to_csv(nullptr, frame.collect(), "file://" + held.string()), 2);
  EXPECT_EQ(read(held), read(target));
  EXPECT_EQ(write_frame_to_csv(nullptr, context.sql("SELECT 1 AS a WHERE false").collect(), held.string()), 0);
  EXPECT_EQ(read(held), "a\n");
}

// A DECIMAL is written as the same number of any other type is: the text of a double column of
// the same values, and all its digits where no double holds the value.
TEST_F(StorageTest, ADecimalIsWrittenAsEveryOtherNumberOfItsValue) {
  engine::SQLContext context;
  struct Case {
    std::string decimal;  // an engine literal of a DECIMAL type
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"2727.40::DECIMAL(10, 2)", "2727.4"},
      {"5.00::DECIMAL(10, 2)", "5"},
      {"-0.50::DECIMAL(10, 2)", "-0.5"},
      {"0.000000100::DECIMAL(18, 9)", "1e-07"},
      {"0::DECIMAL(10, 3)", "0"},
      {"'10000000000000000'::DECIMAL(38, 0)", "1e+16"},
      {"123456.789000::DECIMAL(18, 6)", "123456.789"},
      {"'12345678901234567890.50'::DECIMAL(38, 2)", "12345678901234567890.5"},
      {"'-0.123456789012345678'::DECIMAL(38, 18)", "-0.123456789012345678"},
  };
  std::string query, expected = "d,f\n";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    query += (i ? " UNION ALL " : "") + std::string("SELECT ") + std::to_string(i) + " AS i, CAST(" +
             cases[i].decimal + " AS DECIMAL(38, 18)) AS d, CAST(" + cases[i].decimal + " AS DOUBLE) AS f";
    const bool exact_double = i + 2 < cases.size();
    expected += cases[i].expected + "," + (exact_double ? cases[i].expected : "") + "\n";
  }
  // The double of a value no double holds is another number: its text is not compared.
  const std::string rows = "SELECT d, CASE WHEN i < " + std::to_string(cases.size() - 2) +
                           " THEN f END AS f FROM (" + query + ") ORDER BY i";
  const fs::path target = dir_ / "decimals.csv";
  write_dataframe_to_csv(nullptr, context, context.from_engine_query(rows, true, "rows"), target.string());
  EXPECT_EQ(read(target), expected);
  EXPECT_EQ(csv_text(context.from_engine_query(rows, false, "rows").collect()), expected);
}

// One text per value, whichever rows are written together and however the engine hands them
// over: a frame collected from some rows and written from memory gives the same lines as those
// rows written from the engine in batches, also where a batch holds a NULL that makes its
// integers doubles (pandas' rule for collected frames) and another holds none.
TEST_F(StorageTest, EveryValueHasOneTextWhicheverRowsAreWrittenTogether) {
  engine::SQLContext context;
  const std::string rows =
      "SELECT i, CASE WHEN i >= 100000 AND i % 7 = 0 THEN NULL ELSE i END AS n,"
      " CASE WHEN i % 11 = 3 THEN NULL ELSE i / 4 END AS d,"
      " CASE WHEN i >= 120000 AND i % 5 = 0 THEN NULL ELSE i % 2 = 0 END AS b,"
      " TIMESTAMP '2024-01-01' + to_microseconds(CASE WHEN i < 90000 THEN 0 ELSE i * 1500 END) AS t,"
      " DATE '2024-01-01' + CAST(i % 400 AS INTEGER) AS day,"
      " CASE WHEN i % 13 = 0 THEN NULL ELSE MAP {'k' || (i % 3): i % 5, 'a': 1} END AS m,"
      " CASE i % 4 WHEN 0 THEN 'plain' WHEN 1 THEN 'a,b' WHEN 2 THEN 'say \"hi\"' ELSE 'two\nlines' END AS s"
      " FROM range(150000) AS r(i) ORDER BY i";
  const engine::DataFrame frame = context.from_engine_query(rows, true, "rows");
  const fs::path target = dir_ / "full.csv";
  EXPECT_EQ(write_dataframe_to_csv(nullptr, context, frame, target.string()), 150000);
  // The written file read back as records (a record may span lines), by its first field.
  const std::string full = read(target);
  std::vector<std::string> records;
  std::string record;
  bool quoted = false;
  for (const char c : full) {
    if (c == '"') quoted = !quoted;
    if (c == '\n' && !quoted) {
      records.push_back(record);
      record.clear();
    } else {
      record += c;
    }
  }
  ASSERT_EQ(records.size(), 150001u);
  EXPECT_EQ(records[0], "i,n,d,b,t,day,m,s");
  // Hand-written rows: whole doubles without a fraction, the date-only timestamps of the first
  // rows with their time, a map in Python's JSON form.
  EXPECT_EQ(records[1], "0,0,0,true,2024-01-01 00:00:00,2024-01-01,,plain");
  EXPECT_EQ(records[2 + 1], "2,2,0.5,true,2024-01-01 00:00:00,2024-01-03,\"{\"\"k2\"\": 2, \"\"a\"\": 1}\",\"say \"\"hi\"\"\"");
  EXPECT_EQ(records[3 + 1].substr(0, 11), "3,3,,false,");
  EXPECT_EQ(records[4 + 1], "4,4,1,true,2024-01-01 00:00:00,2024-01-05,\"{\"\"k1\"\": 4, \"\"a\"\": 1}\",plain");
  EXPECT_EQ(records[100002 + 1].substr(0, 40), "100002,,25000.5,true,2024-01-01 00:02:30");
  EXPECT_EQ(records[120004 + 1].substr(0, 25), "120004,120004,30001,true,");
  for (const std::string& where : {std::string("i < 20"), std::string("i % 997 = 0"), std::string("i BETWEEN 99990 AND 100020"),
                                   std::string("i >= 149990"), std::string("i % 7 = 0 AND i > 90000"),
                                   // every row: enough cells that the text is made in blocks
                                   std::string("i >= 0")}) {
    SCOPED_TRACE(where);
    const engine::Frame some = context.from_engine_query(rows, false, "rows").filter(where).collect();
    ASSERT_GT(some.num_rows(), 0u);
    const std::string text = csv_text(some);
    std::istringstream lines(text);
    std::string header;
    std::getline(lines, header);
    EXPECT_EQ(header, records[0]);
    std::vector<std::string> written;
    record.clear();
    quoted = false;
    for (const char c : text.substr(header.size() + 1)) {
      if (c == '"') quoted = !quoted;
      if (c == '\n' && !quoted) {
        written.push_back(record);
        record.clear();
      } else {
        record += c;
      }
    }
    ASSERT_EQ(written.size(), some.num_rows());
    for (std::size_t r = 0; r < written.size(); ++r) {
      const std::int64_t i = some["i"].at(r).as_int();
      EXPECT_EQ(written[r], records[static_cast<std::size_t>(i) + 1]) << "row " << i;
    }
  }
}

}  // namespace
}  // namespace torma::orn::storage
