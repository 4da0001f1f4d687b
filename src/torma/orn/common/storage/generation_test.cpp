#include "torma/orn/common/storage/generation.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <google/protobuf/stubs/logging.h>

#include "qv_protobuf/torma_orn/v1/pipeline.pb.h"

namespace torma::orn::storage {
namespace {
namespace fs = std::filesystem;
namespace v1 = qv_protobuf::torma_orn::v1;

std::string read(const fs::path& path) {
  std::stringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class GenerationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / ("torma_generation_" + std::to_string(::getpid()) + "_" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Every file under the folder, as path relative to it -> content.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      if (entry.is_regular_file()) out[fs::relative(entry.path(), dir_).string()] = read(entry.path());
    }
    return out;
  }
  fs::path dir_;
};

TEST(Digest, Sha256OfTextsAndFilesAgree) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A file longer than the reading buffer gives the digest of its bytes.
  const fs::path path = fs::temp_directory_path() / ("torma_digest_" + std::to_string(::getpid()));
  std::string bytes;
  for (int i = 0; i < 3 * (1 << 20) + 17; ++i) bytes += static_cast<char>(i * 7 % 251);
  write(path, bytes);
  EXPECT_EQ(file_sha256_hex(path), sha256_hex(bytes));
  fs::remove(path);
  EXPECT_THROW(file_sha256_hex(path), GenerationError);
}

TEST(Record, ReadsBackWhatItWroteAndRefusesAnythingElse) {
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  const GenerationRecord record{"g1", a, {a, b}, b};
  const GenerationRecord back = GenerationRecord::parse(record.to_text(), "here");
  EXPECT_EQ(back.id, "g1");
  EXPECT_EQ(back.table_map_digest, a);
  EXPECT_EQ(back.table_digests, (std::vector<std::string>{a, b}));
  EXPECT_EQ(back.pipeline_digest, b);

  const std::vector<std::string> broken = {
      "",
      "[]",
      R"({"table_map": ")" + a + R"(", "tables": [], "pipeline": ")" + a + "\"}",
      R"({"generation": "", "table_map": ")" + a + R"(", "tables": [], "pipeline": ")" + a + "\"}",
      R"({"generation": "g", "table_map": "abc", "tables": [], "pipeline": ")" + a + "\"}",
      R"({"generation": "g", "table_map": ")" + a + R"(", "tables": ["x"], "pipeline": ")" + a + "\"}",
      R"({"generation": "g", "table_map": ")" + a + R"(", "pipeline": ")" + a + "\"}",
      R"({"generation": "g", "table_map": ")" + a + R"(", "tables": []})",
      R"({"generation": "g", "table_map": ")" + std::string(64, 'A') + R"(", "tables": [], "pipeline": ")" + a + "\"}",
  };
  for (const auto& text : broken) {
    try {
      GenerationRecord::parse(text, "/x/generation.json");
      ADD_FAILURE() << "accepted: " << text;
    } catch (const GenerationError& error) {
      EXPECT_NE(error.message().find("/x/generation.json"), std::string::npos) << error.message();
    }
  }
}

v1::Pipeline small_pipeline() {
  v1::Pipeline message;
  message.set_target("churned");
  message.add_output_columns("a");
  message.add_output_columns("b");
  (*message.mutable_metadata())["k"] = "[1, 2]";
  auto& table = (*message.mutable_relational_schema()->mutable_tables())["orders"];
  table.set_name("orders");
  auto& column = (*table.mutable_columns())["amount"];
  column.set_dtype("numeric");
  column.mutable_definition()->set_classname("counts.RecordCountAggregator");
  return message;
}

TEST(Seal, ASealedPipelineIsAcceptedAndEveryChangeToItIsRefused) {
  v1::Pipeline message = small_pipeline();
  EXPECT_THROW(check_pipeline_seal(message, "at p"), GenerationError);  // no generation yet
  seal_pipeline(message, "g1");
  EXPECT_EQ(check_pipeline_seal(message, "at p"), "g1");

  // Every byte of the stored form flipped, one at a time, bit by bit: the message does not
  // parse, its seal is refused, or it is the very message that was sealed.
  const std::string bytes = pipeline_bytes(message);
  // Flipped text bytes are often not UTF-8, which the parser says on standard error.
  const google::protobuf::LogSilencer quiet;
  int refused = 0;
  for (std::size_t offset = 0; offset < bytes.size(); ++offset) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string flipped = bytes;
      flipped[offset] = static_cast<char>(flipped[offset] ^ (1 << bit));
      v1::Pipeline read_back;
      if (!read_back.ParseFromString(flipped)) continue;
      try {
        check_pipeline_seal(read_back, "at p");
        EXPECT_EQ(pipeline_bytes(read_back), bytes) << "offset " << offset << " bit " << bit;
      } catch (const GenerationError& error) {
        ++refused;
        EXPECT_NE(error.message().find("at p"), std::string::npos);
      }
    }
  }
  EXPECT_GT(refused, 0);

  v1::Pipeline other = message;
  other.mutable_generation()->set_id("g2");
  EXPECT_THROW(check_pipeline_seal(other, "at p"), GenerationError);
  EXPECT_NO_THROW(require_same_generation("g1", "t", "g1", "p"));
  try {
    require_same_generation("g1", "/stored", "g2", "at /p.pb");
    ADD_FAILURE() << "accepted";
  } catch (const GenerationError& error) {
    for (const char* part : {"/stored", "g1", "at /p.pb", "g2"})
      EXPECT_NE(error.message().find(part), std::string::npos) << error.message();
  }
}

// The seal's own definition: the digest of the message's deterministic bytes taken with the
// digest empty.
bool sealed_by_definition(const v1::Pipeline& message) {
  v1::Pipeline copy = message;
  copy.mutable_generation()->clear_digest();
  return sha256_hex(pipeline_bytes(copy)) == message.generation().digest();
}

// The check reads the digest off the message's own bytes when they allow it; it agrees with
// the definition whatever the message holds besides its known fields: unknown fields of the
// pipeline or of its generation, stored with it or added after it was sealed.
TEST(Seal, TheCheckAgreesWithTheSealsDefinition) {
  struct Case {
    const char* what;
    std::function<void(v1::Pipeline&)> before_sealing, after_sealing;
    bool sealed;
  };
  const auto unknown = [](google::protobuf::Message& message, int number) {
    message.GetReflection()->MutableUnknownFields(&message)->AddVarint(number, 7);
  };
  const auto none = [](v1::Pipeline&) {};
  const std::vector<Case> cases = {
      {"plain", none, none, true},
      {"an unknown field stored", [&](v1::Pipeline& m) { unknown(m, 100); }, none, true},
      {"an unknown field added", none, [&](v1::Pipeline& m) { unknown(m, 100); }, false},
      {"an unknown field of the generation stored", [&](v1::Pipeline& m) { unknown(*m.mutable_generation(), 9); },
       none, true},
      {"an unknown field of the generation added", none, [&](v1::Pipeline& m) { unknown(*m.mutable_generation(), 9); },
       false},
      {"another digest", none, [](v1::Pipeline& m) { m.mutable_generation()->set_digest(std::string(64, '0')); }, false},
      {"no digest", none, [](v1::Pipeline& m) { m.mutable_generation()->clear_digest(); }, false},
      {"a changed field", none, [](v1::Pipeline& m) { m.set_cutoff("t"); }, false},
      {"an empty pipeline", [](v1::Pipeline& m) { m = v1::Pipeline(); }, none, true},
  };
  for (const auto& c : cases) {
    v1::Pipeline message = small_pipeline();
    c.before_sealing(message);
    seal_pipeline(message, "g1");
    c.after_sealing(message);
    // As it is read back from its bytes, and as it is in memory.
    v1::Pipeline read_back;
    ASSERT_TRUE(read_back.ParseFromString(message.SerializeAsString())) << c.what;
    for (const v1::Pipeline* form : {&message, &read_back}) {
      ASSERT_EQ(sealed_by_definition(*form), c.sealed) << c.what;
      try {
        EXPECT_EQ(check_pipeline_seal(*form, "at p"), "g1") << c.what;
        EXPECT_TRUE(c.sealed) << c.what << ": accepted";
      } catch (const GenerationError& error) {
        EXPECT_FALSE(c.sealed) << c.what << ": " << error.message();
      }
    }
  }
}

// The old generation "A" and the new one "B" of four objects in two folders.
const std::vector<std::string> TARGETS = {"tables/0", "tables/1", "table_map.json", "other/pipeline.pb"};

void store_generation_a(const fs::path& dir) {
  for (const auto& target : TARGETS) write(dir / target, "A " + target);
}

// Stages generation B and publishes it; `stop(i)` runs after each step of the publication.
void publish_generation_b(const fs::path& dir, const std::function<void(int)>& stop) {
  StagedGeneration generation("gen-b", dir / ".publishing.json");
  for (const auto& target : TARGETS) generation.stage_bytes(dir / target, "B " + target);
  if (stop) stop(-2);
  generation.publish(stop);
}

// Which generation each target holds: "A", "B" or "mixed".
std::string state_of(const fs::path& dir) {
  std::set<char> seen;
  for (const auto& target : TARGETS) seen.insert(read(dir / target).at(0));
  return seen.size() == 1 ? std::string(1, *seen.begin()) : "mixed";
}

TEST_F(GenerationTest, AKillAtAnyStepOfAPublicationLeavesOneWholeGenerationOnceTheNextRunHasLookedAtIt) {
  // -2: after staging, before the journal; -1: after the journal; i: after the i-th rename.
  std::set<std::string> seen_before_recovery;
  for (int kill_at = -2; kill_at < static_cast<int>(TARGETS.size()); ++kill_at) {
    SCOPED_TRACE(kill_at);
    fs::remove_all(dir_);
    store_generation_a(dir_);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      publish_generation_b(dir_, [kill_at](int step) {
        if (step == kill_at) ::raise(SIGKILL);
      });
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    seen_before_recovery.insert(state_of(dir_));

    // The next run: it completes a publication that was under way, and removes the rest.
    const bool completed = complete_interrupted_publication(dir_ / ".publishing.json");
    EXPECT_EQ(completed, kill_at >= -1);
    for (const auto& target : TARGETS) remove_leftovers_beside(dir_ / target);
    remove_leftovers_beside(dir_ / ".publishing.json");
    const std::map<std::string, std::string> left = files();
    for (const auto& [name, content] : left) {
      EXPECT_EQ(name.find(".part"), std::string::npos) << name;
      EXPECT_NE(name, ".publishing.json");
    }
    EXPECT_EQ(left.size(), TARGETS.size());
    EXPECT_EQ(state_of(dir_), kill_at == -2 ? "A" : "B");
  }
  // The sweep reached the half-published state that readers must refuse.
  EXPECT_TRUE(seen_before_recovery.count("mixed"));
}

TEST_F(GenerationTest, AnAbandonedGenerationLeavesNothingAndAPublishedOneLeavesNoJournal) {
  store_generation_a(dir_);
  {
    StagedGeneration generation("gen-b", dir_ / ".publishing.json");
    for (const auto& target : TARGETS) generation.stage_bytes(dir_ / target, "B");
  }
  EXPECT_EQ(state_of(dir_), "A");
  EXPECT_EQ(files().size(), TARGETS.size());
  publish_generation_b(dir_, {});
  EXPECT_EQ(state_of(dir_), "B");
  EXPECT_EQ(files().size(), TARGETS.size());
  // A part that was never written stops the publication before anything moves.
  StagedGeneration generation("gen-c", dir_ / ".publishing.json");
  generation.stage(dir_ / "tables/0");
  EXPECT_THROW(generation.publish(), common::OSError);
  EXPECT_EQ(state_of(dir_), "B");
  EXPECT_FALSE(fs::exists(dir_ / ".publishing.json"));
}

TEST_F(GenerationTest, LeftoversAreRemovedBesideTheirTargetOnly) {
  struct Case {
    std::string name;
    bool removed;
  };
  const std::vector<Case> cases = {
      {".sample.csv.65a0b1c2.part", true},
      {".sample.csv.123.00ff00ff00ff00ff.part", true},
      {".sample.csv.tmp-4242-0", true},
      {"..sample.csv.65a0b1c2.part.tmp-4242-3", true},
      {"sample.csv", false},
      {".sample.csv.lock", false},
      {".sample.csv_original.json.g.part", false},
      {".other.csv.g.part", false},
      {"notes.part", false},
  };
  for (const auto& c : cases) write(dir_ / c.name, "x");
  remove_leftovers_beside(dir_ / "sample.csv");
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(dir_ / c.name), c.removed) << c.name;
}

TEST_F(GenerationTest, ASecondHolderOfOverlappingLocationsWaitsForTheFirst) {
  const fs::path a = dir_ / "a.pb";
  const fs::path b = dir_ / "sub" / "b.csv";
  std::atomic<bool> first_released{false};
  std::atomic<bool> waited{false};
  std::atomic<bool> second_held_while_first_held{false};
  auto first = std::make_unique<LocationLocks>(std::vector<fs::path>{b, a});
  EXPECT_TRUE(fs::exists(lock_file_for(a)));
  EXPECT_EQ(lock_file_for(b), dir_ / "sub" / ".b.csv.lock");
  std::thread second([&] {
    LocationLocks locks({a}, [&](const fs::path& lock) {
      EXPECT_EQ(lock, lock_file_for(a));
      waited = true;
    });
    if (!first_released) second_held_while_first_held = true;
  });
  while (!waited) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  first_released = true;
  first.reset();
  second.join();
  EXPECT_FALSE(second_held_while_first_held);
  // Disjoint locations do not wait.
  LocationLocks one({a});
  LocationLocks other({dir_ / "c.pb"}, [](const fs::path& lock) { ADD_FAILURE() << "waited for " << lock; });
}

TEST_F(GenerationTest, ReadersShareALocationAndAWriterWaitsForThem) {
  const fs::path stored = dir_ / "stored";
  auto reader = std::make_unique<LocationLocks>(std::vector<fs::path>{stored}, nullptr, true);
  auto second_reader = std::make_unique<LocationLocks>(
      std::vector<fs::path>{stored}, [](const fs::path& lock) { ADD_FAILURE() << "a reader waited for " << lock; }, true);
  std::atomic<bool> waited{false};
  std::atomic<bool> readers_gone{false};
  std::atomic<bool> wrote_while_read{false};
  std::thread writer([&] {
    LocationLocks locks({stored}, [&](const fs::path&) { waited = true; });
    if (!readers_gone) wrote_while_read = true;
  });
  while (!waited) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  readers_gone = true;
  reader.reset();
  second_reader.reset();
  writer.join();
  EXPECT_FALSE(wrote_while_read);
  // A reader that may not make the lock file goes without it.
  EXPECT_NO_THROW(LocationLocks({dir_ / "no such folder" / "stored"}, nullptr, true));
}

}  // namespace
}  // namespace torma::orn::storage
