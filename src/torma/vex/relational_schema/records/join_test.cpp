#include "torma/vex/relational_schema/records/join.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "torma/common/exceptions.h"
#include "torma/vex/relational_schema/records/clone.h"
#include "torma/vex/relational_schema/records/relationship.h"

namespace torma::vex {
namespace {

using common::Json;

TEST(JoinTest, DefaultsAndDictForm) {
  Join join("orders", std::vector<std::string>{"id"}, std::vector<std::string>{"customer_id"});
  EXPECT_EQ(join.join_type, "left");
  EXPECT_FALSE(join.alias);
  EXPECT_EQ(join.to_dict().dump(),
            R"({"table_name":"orders","left_keys":["id"],"right_keys":["customer_id"],)"
            R"("join_type":"left","alias":null})");
  EXPECT_EQ(join.repr(),
            "Join {'table_name': 'orders', 'left_keys': ['id'], 'right_keys': ['customer_id'], "
            "'join_type': 'left', 'alias': None}");
}

TEST(JoinTest, IdentityCoversEveryField) {
  const Join base("t", std::vector<std::string>{"a", "b"}, std::vector<std::string>{"x", "y"},
                  "left", "al");
  struct Case {
    const char* what;
    Join other;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"same values", Join("t", std::vector<std::string>{"a", "b"}, std::vector<std::string>{"x", "y"}, "left", "al"), true},
      {"table", Join("u", std::vector<std::string>{"a", "b"}, std::vector<std::string>{"x", "y"}, "left", "al"), false},
      {"left key", Join("t", std::vector<std::string>{"a", "c"}, std::vector<std::string>{"x", "y"}, "left", "al"), false},
      {"key order", Join("t", std::vector<std::string>{"b", "a"}, std::vector<std::string>{"x", "y"}, "left", "al"), false},
      {"right key", Join("t", std::vector<std::string>{"a", "b"}, std::vector<std::string>{"x"}, "left", "al"), false},
      {"join type", Join("t", std::vector<std::string>{"a", "b"}, std::vector<std::string>{"x", "y"}, "inner", "al"), false},
      {"null join type", Join("t", std::vector<std::string>{"a", "b"}, std::vector<std::string>{"x", "y"}, std::nullopt, "al"), false},
      {"alias", Join("t", std::vector<std::string>{"a", "b"}, std::vector<std::string>{"x", "y"}, "left", "other"), false},
      {"no alias", Join("t", std::vector<std::string>{"a", "b"}, std::vector<std::string>{"x", "y"}, "left", std::nullopt), false},
      {"alias text None", Join("t", std::vector<std::string>{"a", "b"}, std::vector<std::string>{"x", "y"}, "left", "None"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base == c.other, c.equal) << c.what;
    EXPECT_EQ(base != c.other, !c.equal) << c.what;
    if (c.equal) {
      EXPECT_EQ(base.hash(), c.other.hash()) << c.what;
    }
  }
  // Absent key lists equal each other only, not an empty list.
  const Join no_keys("t", KeyList{}, KeyList{}, "left", std::nullopt);
  const Join empty_keys("t", std::vector<std::string>{}, std::vector<std::string>{}, "left", std::nullopt);
  EXPECT_EQ(no_keys, Join("t", KeyList{}, KeyList{}, "left", std::nullopt));
  EXPECT_NE(no_keys, empty_keys);
  EXPECT_NE(empty_keys, no_keys);
  EXPECT_NE(Join("t", KeyList{}, make_keys({"x"}), "left", std::nullopt), Join("t", make_keys({"x"}), KeyList{}, "left", std::nullopt));
  // An absent alias and the text "None" are different aliases.
  EXPECT_NE(Join("t", std::vector<std::string>{}, std::vector<std::string>{}, "left", "None"),
            Join("t", std::vector<std::string>{}, std::vector<std::string>{}, "left"));
}

TEST(JoinTest, FromDictReadsTheGivenMapping) {
  const Join original("t", std::vector<std::string>{"a"}, std::vector<std::string>{"b"}, "inner", "x");
  auto back = Join::from_dict(original.to_dict());
  EXPECT_EQ(*back, original);

  // Without validation a null join type stays null and every key is still required.
  Json no_type = original.to_dict();
  no_type["join_type"] = nullptr;
  EXPECT_FALSE(Join::from_dict(no_type, false)->join_type);
  Json no_alias = original.to_dict();
  no_alias.erase("alias");
  try {
    Join::from_dict(no_alias, false);
    FAIL() << "missing alias accepted";
  } catch (const common::KeyError& e) {
    EXPECT_EQ(e.message(), "'alias'");
  }
  // With validation the validator's error comes first.
  Json bad_keys = original.to_dict();
  bad_keys["left_keys"] = "a";
  EXPECT_THROW(Join::from_dict(bad_keys), common::DataError);
}

TEST(JoinTest, SharedKeyListChangesEveryJoinHoldingIt) {
  auto keys = make_keys({"id", "TORMA_CUTOFF"});
  auto first = std::make_shared<Join>("a", keys, keys);
  auto second = std::make_shared<Join>("b", keys, make_keys({"id", "TORMA_CUTOFF"}));
  keys->pop_back();
  EXPECT_EQ(*first->left_keys, std::vector<std::string>{"id"});
  EXPECT_EQ(*second->left_keys, std::vector<std::string>{"id"});
  EXPECT_NE(*second->right_keys, *second->left_keys);

  // A deep copy of both keeps one list for both, separate from the original.
  CloneMemo memo;
  auto first_copy = first->clone(memo);
  auto second_copy = second->clone(memo);
  EXPECT_EQ(first_copy->left_keys, second_copy->left_keys);
  EXPECT_EQ(first_copy->left_keys, first_copy->right_keys);
  EXPECT_NE(first_copy->left_keys, keys);
  first_copy->left_keys->push_back("z");
  EXPECT_EQ(keys->size(), 1u);
  EXPECT_EQ(second_copy->left_keys->size(), 2u);
}

TEST(RelationshipTest, IdentityLeavesAmbiguousOut) {
  const Relationship base(std::vector<std::string>{"a", "b"}, std::vector<std::string>{"x", "y"},
                          "fk_lookup", true);
  struct Case {
    const char* what;
    Relationship other;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"same", Relationship(std::vector<std::string>{"a", "b"}, std::vector<std::string>{"x", "y"}, "fk_lookup", true), true},
      {"other flag", Relationship(std::vector<std::string>{"a", "b"}, std::vector<std::string>{"x", "y"}, "fk_lookup", false), true},
      {"no flag", Relationship(std::vector<std::string>{"a", "b"}, std::vector<std::string>{"x", "y"}, "fk_lookup"), true},
      {"kind", Relationship(std::vector<std::string>{"a", "b"}, std::vector<std::string>{"x", "y"}, "fk_collection", true), false},
      {"reversed keys", Relationship(std::vector<std::string>{"b", "a"}, std::vector<std::string>{"x", "y"}, "fk_lookup", true), false},
      {"right key", Relationship(std::vector<std::string>{"a", "b"}, std::vector<std::string>{"x", "z"}, "fk_lookup", true), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base == c.other, c.equal) << c.what;
    if (c.equal) {
      EXPECT_EQ(base.hash(), c.other.hash()) << c.what;
    }
  }

  // A set keeps the first of two equal links.
  std::unordered_set<RelationshipPtr, RelationshipPtrHash, RelationshipPtrEqual> links;
  auto first = std::make_shared<Relationship>(std::vector<std::string>{"k"}, std::vector<std::string>{"k"}, "fk_lookup", true);
  auto second = std::make_shared<Relationship>(std::vector<std::string>{"k"}, std::vector<std::string>{"k"}, "fk_lookup", false);
  links.insert(first);
  links.insert(second);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(*links.begin(), first);
}

TEST(RelationshipTest, DictForm) {
  const Relationship plain(std::vector<std::string>{"a"}, std::vector<std::string>{"b"},
                           "fk_collection");
  EXPECT_EQ(plain.to_dict().dump(),
            R"({"left_keys":["a"],"right_keys":["b"],"type":"fk_collection","ambiguous":null})");
  EXPECT_EQ(plain.repr(),
            "Relationship {'left_keys': ['a'], 'right_keys': ['b'], 'type': 'fk_collection', "
            "'ambiguous': None}");

  const Relationship flagged(std::vector<std::string>{"a"}, std::vector<std::string>{"b"},
                             "fk_lookup", true);
  auto back = Relationship::from_dict(flagged.to_dict());
  EXPECT_EQ(*back, flagged);
  EXPECT_EQ(back->ambiguous, true);

  Json no_flag = {{"left_keys", {"a"}}, {"right_keys", {"b"}}, {"type", "fk_lookup"}};
  EXPECT_FALSE(Relationship::from_dict(no_flag, false)->ambiguous);
  Json no_type = {{"left_keys", {"a"}}, {"right_keys", {"b"}}};
  try {
    Relationship::from_dict(no_type, false);
    FAIL() << "missing type accepted";
  } catch (const common::KeyError& e) {
    EXPECT_EQ(e.message(), "'type'");
  }
}

}  // namespace
}  // namespace torma::vex
