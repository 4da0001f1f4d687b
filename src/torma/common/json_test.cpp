#include "torma/common/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace torma::common {
namespace {

using Reference = nlohmann::ordered_json;

// The heap object a value's sub-tree lives in: the same after a move, a new one after a copy.
const void* subtree(const Json& value) { return value.get_ptr<const Json::object_t*>(); }

Json nested(int i) {
  return Json{{"name", "entry " + std::to_string(i)}, {"values", Json::array({i, i * 0.5, nullptr})}};
}

TEST(JsonObject, GrowingMovesTheEntriesAndKeepsTheirOrderAndValues) {
  Json object = Json::object();
  std::vector<const void*> places;
  for (int i = 0; i < 300; ++i) {  // many reallocations of the entry vector
    object["k" + std::to_string(i)] = nested(i);
    places.push_back(subtree(object["k" + std::to_string(i)]));
  }
  ASSERT_EQ(object.size(), 300u);
  int i = 0;
  for (const auto& [key, value] : object.items()) {
    EXPECT_EQ(key, "k" + std::to_string(i));
    EXPECT_EQ(value, nested(i));
    EXPECT_EQ(subtree(value), places[static_cast<std::size_t>(i)]) << key << " was copied, not moved";
    ++i;
  }
  // Every key is found where it was put, in a copy as well; others are not.
  const Json copy = object;
  const auto& entries = copy.get_ref<const Json::object_t&>();
  for (int j = 0; j < 300; ++j) {
    const std::string key = "k" + std::to_string(j);
    EXPECT_EQ(object.at(key), nested(j)) << key;
    EXPECT_EQ(entries.find(key) - entries.begin(), j) << key;
  }
  EXPECT_FALSE(object.contains("k300"));
  EXPECT_FALSE(copy.contains("k"));
}

TEST(JsonObject, ErasingKeepsTheOrderOfTheRest) {
  Json object = Json::object();
  for (int i = 0; i < 6; ++i) object["k" + std::to_string(i)] = nested(i);
  const void* last = subtree(object["k5"]);

  EXPECT_EQ(object.erase("k0"), 1u);
  EXPECT_EQ(object.erase(std::string("absent")), 0u);
  EXPECT_EQ(subtree(object["k5"]), last);
  const auto after = object.erase(object.find("k2"));
  EXPECT_EQ(after.key(), "k3");
  object.erase(object.find("k3"), object.find("k5"));  // k3 and k4
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"k1", "k5"}));
  EXPECT_EQ(object["k5"], nested(5));
  EXPECT_EQ(subtree(object["k5"]), last);
  // Erasing from a large object, down past the size where lookups start using an index.
  Json large = Json::object();
  const int n = static_cast<int>(Json::object_t::INDEX_FROM) + 6;
  for (int i = 0; i < n; ++i) large["k" + std::to_string(i)] = i;
  for (int i = 0; i < n; i += 2) {
    EXPECT_EQ(large.erase("k" + std::to_string(i)), 1u);
    for (int j = 0; j < n; ++j) {
      const bool kept = j % 2 == 1 || j > i;
      ASSERT_EQ(large.contains("k" + std::to_string(j)), kept) << "k" << j << " after erasing k" << i;
      if (kept) {
        EXPECT_EQ(large["k" + std::to_string(j)], j);
      }
    }
  }
  // Entries added after the erasures are found with the others.
  for (int i = n; i < 2 * n; ++i) large["k" + std::to_string(i)] = i;
  for (int j = 0; j < 2 * n; ++j) {
    const bool kept = j % 2 == 1 || j >= n;
    ASSERT_EQ(large.contains("k" + std::to_string(j)), kept) << "k" << j;
    if (kept) {
      EXPECT_EQ(large.at("k" + std::to_string(j)), j);
    }
  }
  // A key erased and set again goes to the end.
  object.erase("k1");
  object["k1"] = 1;
  EXPECT_EQ(object.dump(), Json::parse(R"({"k5": )" + nested(5).dump() + R"(, "k1": 1})").dump());
}

TEST(JsonObject, FindsKeysOfEveryKind) {
  Json object = Json::parse(R"({"b": 1, "a": 2, "": 3})");
  const Json& constant = object;
  const std::string b = "b";
  const std::string_view a = "a";
  EXPECT_EQ(*object.find(b), 1);
  EXPECT_EQ(*object.find(a), 2);
  EXPECT_EQ(*object.find(""), 3);
  EXPECT_EQ(*constant.find("b"), 1);
  EXPECT_EQ(object.find("c"), object.end());
  EXPECT_EQ(constant.find(std::string_view("c")), constant.end());
  EXPECT_EQ(object.at(a), 2);
  EXPECT_EQ(constant.at("b"), 1);
  EXPECT_EQ(constant["a"], 2);
  EXPECT_EQ(object.count("a"), 1u);
  EXPECT_EQ(object.count(std::string("c")), 0u);
  EXPECT_TRUE(constant.contains(a));
  EXPECT_FALSE(constant.contains("c"));
  EXPECT_THROW(object.at("c"), Json::out_of_range);
  EXPECT_THROW(constant.at(std::string("c")), Json::out_of_range);
  // operator[] on a missing key adds null at the end; on a present one it keeps the place.
  object["a"] = 5;
  object[std::string_view("c")];
  EXPECT_EQ(object.dump(), R"({"b":1,"a":5,"":3,"c":null})");
  // emplace and insert leave a present key's value alone.
  EXPECT_FALSE(object.emplace("b", 9).second);
  EXPECT_EQ(object["b"], 1);
  auto& entries = object.get_ref<Json::object_t&>();
  EXPECT_FALSE(entries.insert({"a", 7}).second);
  EXPECT_TRUE(entries.insert({"d", 7}).second);
  EXPECT_EQ(object.dump(), R"({"b":1,"a":5,"":3,"c":null,"d":7})");
  EXPECT_EQ(entries.at("d"), 7);
  EXPECT_THROW(entries.at("e"), std::out_of_range);

  // The same lookups in an object large enough to keep an index.
  Json padded = Json::object();
  for (std::size_t i = 0; i < Json::object_t::INDEX_FROM; ++i) padded["pad" + std::to_string(i)] = 0;
  padded.update(Json::parse(R"({"b": 1, "a": 2, "": 3})"));
  const Json& padded_constant = padded;
  EXPECT_EQ(*padded.find(b), 1);
  EXPECT_EQ(*padded.find(a), 2);
  EXPECT_EQ(*padded_constant.find(""), 3);
  EXPECT_EQ(padded_constant.at("b"), 1);
  EXPECT_EQ(padded_constant[a], 2);
  EXPECT_EQ(padded.count(std::string_view("a")), 1u);
  EXPECT_FALSE(padded_constant.contains("c"));
  EXPECT_EQ(padded.find(std::string("c")), padded.end());
  EXPECT_THROW(padded_constant.at("c"), Json::out_of_range);
  EXPECT_FALSE(padded.emplace("a", 9).second);
  EXPECT_EQ(padded.size(), Json::object_t::INDEX_FROM + 3);
}

TEST(JsonObject, ComparesEntriesInOrder) {
  struct Case {
    const char* left;
    const char* right;
    bool equal;
  };
  const std::vector<Case> cases = {
      {R"({})", R"({})", true},
      {R"({"a": 1, "b": [1, {"c": null}]})", R"({"a": 1, "b": [1, {"c": null}]})", true},
      {R"({"a": 1, "b": 2})", R"({"b": 2, "a": 1})", false},  // order is part of the value
      {R"({"a": 1})", R"({"a": 1.0})", true},                  // numbers compare by value
      {R"({"a": 1})", R"({"a": 1, "b": 2})", false},
      {R"({"a": {"x": 1, "y": 2}})", R"({"a": {"y": 2, "x": 1}})", false},
      {R"({"a": "1"})", R"({"a": 1})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Json::parse(c.left) == Json::parse(c.right), c.equal) << c.left << " vs " << c.right;
    EXPECT_EQ(Json::parse(c.left) != Json::parse(c.right), !c.equal) << c.left << " vs " << c.right;
    // As the library's own ordered object decides.
    EXPECT_EQ(Reference::parse(c.left) == Reference::parse(c.right), c.equal) << c.left;
  }
}

// The library's ordered object is the reference: the same texts read and written the same, and
// the same edits leading to the same documents.
TEST(JsonObject, BehavesAsTheLibrarysOrderedObject) {
  const std::vector<std::string> texts = {
      R"({})",
      R"({"z": 1, "a": 2, "m": {"b": [], "a": {}}})",
      R"({"a": 1, "a": 2, "b": 3, "a": 4})",  // a repeated key keeps its first place, last value
      R"([{"k": "\u00e9\n"}, {"": -0.0, "x": 1e300, "y": 18446744073709551615}])",
  };
  for (const auto& text : texts) {
    EXPECT_EQ(Json::parse(text).dump(), Reference::parse(text).dump()) << text;
    EXPECT_EQ(Json::parse(text).dump(2), Reference::parse(text).dump(2)) << text;
  }
  // Initializer lists, update and range insert.
  const Json built = {{"b", 1}, {"a", {{"y", 2}, {"x", 3}}}, {"b", 4}};
  const Reference built_reference = {{"b", 1}, {"a", {{"y", 2}, {"x", 3}}}, {"b", 4}};
  EXPECT_EQ(built.dump(), built_reference.dump());
  Json updated = Json::parse(R"({"c": 0, "a": {"x": 0, "w": 1}})");
  Reference updated_reference = Reference::parse(updated.dump());
  updated.update(built, true);
  updated_reference.update(built_reference, true);
  EXPECT_EQ(updated.dump(), updated_reference.dump());
  updated.insert(built.begin(), built.end());
  updated_reference.insert(built_reference.begin(), built_reference.end());
  EXPECT_EQ(updated.dump(), updated_reference.dump());

  // Random edits of both, compared after each.
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    std::mt19937 random(seed);
    Json object = Json::object();
    Reference reference = Reference::object();
    for (int step = 0; step < 400; ++step) {
      // Up to 40 keys: objects grow past the size where lookups use an index, and shrink back.
      const std::string key = "k" + std::to_string(random() % (seed % 2 == 0 ? 12 : 40));
      const int value = static_cast<int>(random() % 100);
      switch (random() % 5) {
        case 0:
        case 1:
          object[key] = Json::array({value, {{"v", value}}});
          reference[key] = Reference::array({value, {{"v", value}}});
          break;
        case 2:
          EXPECT_EQ(object.erase(key), reference.erase(key));
          break;
        case 3:
          EXPECT_EQ(object.emplace(key, value).second, reference.emplace(key, value).second);
          break;
        case 4:
          if (!object.empty()) {
            const auto at = static_cast<std::ptrdiff_t>(random() % object.size());
            object.erase(std::next(object.begin(), at));
            reference.erase(std::next(reference.begin(), at));
          }
          break;
      }
      ASSERT_EQ(object.dump(), reference.dump()) << "seed " << seed << " step " << step;
      ASSERT_EQ(object.contains(key), reference.contains(key)) << "seed " << seed << " step " << step;
    }
  }
}

}  // namespace
}  // namespace torma::common
