#include "torma/common/quarn_journal/quarn_journal.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "torma/common/enums.h"
#include "torma/common/error.h"

namespace torma::common {
namespace {

using Names = std::vector<std::string>;

TEST(TemplateTest, RequiredArgumentsFollowTheFieldsInOrder) {
  struct Case {
    std::string pattern;
    Names expected;
  };
  const std::vector<Case> cases = {
      {"no fields at all", {}},
      {"{{not a field}}", {}},
      {"{a} and {b}", {"a", "b"}},
      {"{a} twice {a}", {"a", "a"}},
      {"size {initial_size_mb:.2f} MB", {"initial_size_mb"}},
      {"{x!r} {y!s:>4}", {"x", "y"}},
      {"{} {name}", {"name"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Template(c.pattern).required_arguments(), c.expected) << c.pattern;
  }
  EXPECT_EQ(QuarnEvents::NUM_FEATURES_PROCESSED.required_arguments(),
            (Names{"dataset_name", "num_features"}));
}

TEST(TemplateTest, RendersValuesByNameAndSpec) {
  struct Case {
    std::string pattern;
    Json kwargs;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"{{literal}} text", Json::object(), "{literal} text"},
      {"{a}-{a}", {{"a", "x"}}, "x-x"},
      {"{n} features", {{"n", 12}}, "12 features"},
      {"ratio {r}", {{"r", 2.0}}, "ratio 2.0"},
      {"keys {k}", {{"k", Json::array({"id", "day"})}}, "keys ['id', 'day']"},
      {"{v} {w}", {{"v", nullptr}, {"w", true}}, "None True"},
      {"{s!r}", {{"s", "it"}}, "'it'"},
      {"[{s:>5}]", {{"s", "ab"}}, "[   ab]"},
      {"[{s:\u00e9^5}]", {{"s", "ab"}}, "[\u00e9ab\u00e9\u00e9]"},
      {"[{s:.2}]", {{"s", "\u00e9\u00e8x"}}, "[\u00e9\u00e8]"},
      {"[{n:05d}]", {{"n", -42}}, "[-0042]"},
      {"{n:,}", {{"n", 1234567}}, "1,234,567"},
      {"{x:.1%}", {{"x", 0.125}}, "12.5%"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Template(c.pattern).to_text(c.kwargs), c.expected) << c.pattern;
  }
  const Template& size = QuarnEvents::FEATURE_REMOVED_DATASET_SIZE;
  EXPECT_EQ(size.to_text({{"feature_name", "f"}, {"size_mb", 1.5}}),
            "Feature f was removed because of dataset size constraint (estimated size of feature "
            "is 1.50 MB)");
  EXPECT_EQ(size.to_text({{"feature_name", "f"}, {"size_mb", 2}}),
            "Feature f was removed because of dataset size constraint (estimated size of feature "
            "is 2.00 MB)");
}

TEST(TemplateTest, RefusesWhatItCannotUse) {
  struct Case {
    std::string label;
    std::function<void()> call;
    std::string kind;
    std::vector<std::string> accepted_messages;
  };
  const Template& added = QuarnEvents::RELATIONSHIP_ADDED;
  const std::vector<Case> cases = {
      {"template not a text", [] { Template(Json(3)); }, "ValueError",
       {"template should be a string"}},
      {"missing names",
       [&] { added.validate({{"dataset_1", "a"}, {"join_keys_1", "k"}}); }, "ValueError",
       {"Missing arguments: dataset_2,join_keys_2", "Missing arguments: join_keys_2,dataset_2"}},
      {"missing reported before unexpected",
       [&] { added.to_text({{"dataset_1", "a"}, {"join_keys_1", "k"}, {"other", 1}}); },
       "ValueError",
       {"Missing arguments: dataset_2,join_keys_2", "Missing arguments: join_keys_2,dataset_2"}},
      {"any value for a template without fields",
       [] { Template("plain").to_text({{"x", 1}}); }, "ValueError",
       {"Unexpected arguments: x"}},
      {"text under a fixed-point spec",
       [] { Template("{size_mb:.2f}").to_text({{"size_mb", "big"}}); }, "ValueError",
       {"Unknown format code 'f' for object of type 'str'"}},
      {"single closing brace", [] { Template("a } b").required_arguments(); }, "ValueError",
       {"Single '}' encountered in format string"}},
      {"unclosed field", [] { Template("a {b").to_text(); }, "ValueError",
       {"expected '}' before end of string"}},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.label << ": no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.label;
      EXPECT_NE(std::find(c.accepted_messages.begin(), c.accepted_messages.end(), e.message()),
                c.accepted_messages.end())
          << c.label << ": " << e.message();
    }
  }
}

TEST(QuarnEventsTest, CatalogueTextsAndPriorities) {
  struct Case {
    const Template* event;
    long long priority;
    Json kwargs;
    std::string expected;
  };
  const Json one_feature = {{"feature_name", "F"}};
  const Json retained = {{"feature_name", "F"}, {"feature_retained", "G"}};
  const Json tables = {{"dataset_1", "A"}, {"dataset_2", "B"}};
  const std::vector<Case> cases = {
      {&QuarnEvents::NUM_FEATURES_PROCESSED, 0, {{"dataset_name", "A"}, {"num_features", 3}},
       "Number of original features processed in dataset A: 3"},
      {&QuarnEvents::TOTAL_NUM_FEATURES_EXPLORED, 1, {{"num_features", 3}},
       "Total number of feature explored: 3"},
      {&QuarnEvents::DETECTED_RELATIONSHIP_ONE_TO_ONE, 1, tables,
       "Dataset A has a one-to-one relationship with B"},
      {&QuarnEvents::DETECTED_RELATIONSHIP_ONE_TO_MANY, 1, tables,
       "Dataset A has a one-to-many relationship with B"},
      {&QuarnEvents::DETECTED_RELATIONSHIP_MIXED, 1, tables,
       "Dataset A has an ambiguous relationship with B. Both direct lookup and aggregation will "
       "be applied"},
      {&QuarnEvents::TOTAL_NUM_FEATURES_GENERATED, 2, {{"num_features", 3}},
       "Total number of feature generated: 3"},
      {&QuarnEvents::NO_FEATURE_FROM_DATASET, 2, {{"dataset_name", "A"}, {"reason", "it has no rows"}},
       "No feature was derived from dataset A: it has no rows"},
      {&QuarnEvents::DETECTED_PROJECT_DATASET_SIZE_LIMIT, 3,
       {{"initial_size_mb", 10.256}, {"size_limit_mb", 5}},
       "Estimated initial project dataset size is 10.26 MB. Maximum project dataset size after "
       "quarn is 5.00 MB"},
      {&QuarnEvents::RELATIONSHIP_ADDED, 3,
       {{"dataset_1", "A"}, {"join_keys_1", "k"}, {"dataset_2", "B"}, {"join_keys_2", "j"}},
       "Relationship A[k], B[j] added to explore more features"},
      {&QuarnEvents::RELATIONSHIP_DROPPED_FDW_COMPLEXITY, 3,
       {{"fdw_str", "30 days"}, {"dataset_1", "A"}, {"join_keys_1", "k"}, {"dataset_2", "B"},
        {"join_keys_2", "j"}},
       "Feature derivation window 30 days from relationship A[k], B[j] was removed because it "
       "was too large to derive features."},
      {&QuarnEvents::RELATIONSHIP_WITH_SUB_FDW_COMPLEXITY, 3,
       {{"original_fdw_str", "30 days"}, {"dataset_1", "A"}, {"join_keys_1", "k"},
        {"dataset_2", "B"}, {"join_keys_2", "j"}, {"sub_fdw_str", "7 days"}},
       "Feature derivation window 30 days from relationship A[k], B[j] was removed because it "
       "was too large to derive features.\nHowever, features have been successfully derived "
       "using a smaller feature derivation window of 7 days."},
      {&QuarnEvents::FEATURE_REMOVED_DATASET_SIZE, 4, {{"feature_name", "F"}, {"size_mb", 0.5}},
       "Feature F was removed because of dataset size constraint (estimated size of feature is "
       "0.50 MB)"},
      {&QuarnEvents::FEATURE_REMOVED_SUPERVISED, 5, one_feature,
       "Feature F was removed during supervised column culling"},
      {&QuarnEvents::FEATURE_REMOVED_NON_INFORMATIVE, 6, one_feature,
       "Feature F was removed because it is not informative"},
      {&QuarnEvents::FEATURE_REMOVED_DUPLICATE, 6, retained,
       "Feature F was removed because it is a duplicate of G"},
      {&QuarnEvents::FEATURE_REMOVED_SINGLE_KEY_VALUE_COUNTS, 6, one_feature,
       "Feature F was removed because it is redundant with row count features"},
      {&QuarnEvents::FEATURE_REMOVED_DATE_DURATION_DUPLICATE, 6, one_feature,
       "Feature F was removed because it is redundant with date duration features"},
      {&QuarnEvents::FEATURE_REMOVED_LATEST_DUPLICATE, 6, retained,
       "Feature F was removed because it is redundant with G"},
      {&QuarnEvents::FEATURE_REMOVED_TOO_SMALL_FDW, 6, one_feature,
       "Feature F was removed because it is derived from a too small feature derivation window"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.event->priority(), c.priority) << c.expected;
    EXPECT_EQ(c.event->to_text(c.kwargs), c.expected);
  }
}

TEST(QuarnJournalTest, RendersARunByPriorityThenText) {
  QuarnJournal journal("customers");
  const std::string primary(QVTormaSpecial::TORMA_PRIMARY_TABLE);
  journal.log(QuarnEvents::FEATURE_REMOVED_NON_INFORMATIVE, {{"feature_name", "b"}});
  journal.log(QuarnEvents::FEATURE_REMOVED_DUPLICATE,
              {{"feature_name", "c"}, {"feature_retained", "a"}});
  journal.log(QuarnEvents::NUM_FEATURES_PROCESSED,
              {{"dataset_name", primary}, {"num_features", 4}});
  journal.log(QuarnEvents::FEATURE_REMOVED_NON_INFORMATIVE, {{"feature_name", "a"}});
  journal.log(QuarnEvents::RELATIONSHIP_WITH_SUB_FDW_COMPLEXITY,
              {{"original_fdw_str", "365 days"}, {"dataset_1", primary},
               {"join_keys_1", Json::array({"id"})}, {"dataset_2", "orders"},
               {"join_keys_2", Json::array({"customer_id"})}, {"sub_fdw_str", "30 days"}});
  journal.log(QuarnEvents::DETECTED_RELATIONSHIP_ONE_TO_MANY,
              {{"dataset_1", primary}, {"dataset_2", "orders"}});
  journal.log(QuarnEvents::NUM_FEATURES_PROCESSED,
              {{"dataset_name", "orders"}, {"num_features", 6}});
  journal.log(QuarnEvents::FEATURE_REMOVED_NON_INFORMATIVE, {{"feature_name", "a"}});
  journal.log(QuarnEvents::DETECTED_RELATIONSHIP_ONE_TO_ONE,
              {{"dataset_1", "orders"}, {"dataset_2", "my_" + primary}});

  const std::string expected =
      "Number of original features processed in dataset customers: 4\n"
      "Number of original features processed in dataset orders: 6\n"
      "Dataset customers has a one-to-many relationship with orders\n"
      "Dataset orders has a one-to-one relationship with my_" + primary + "\n"
      "Feature derivation window 365 days from relationship customers[['id']], "
      "orders[['customer_id']] was removed because it was too large to derive features.\n"
      "However, features have been successfully derived using a smaller feature derivation "
      "window of 30 days.\n"
      "Feature a was removed because it is not informative\n"
      "Feature a was removed because it is not informative\n"
      "Feature b was removed because it is not informative\n"
      "Feature c was removed because it is a duplicate of a";
  EXPECT_EQ(journal.to_text(), expected);
  EXPECT_EQ(journal.to_text(), expected);  // rendering changes nothing
}

TEST(QuarnJournalTest, ReservedNameIsReplacedOnlyWhenTheJournalHasAName) {
  const std::string primary(QVTormaSpecial::TORMA_PRIMARY_TABLE);
  struct Case {
    std::optional<std::string> journal_name;
    Json dataset_1;
    std::string expected_start;
  };
  const std::vector<Case> cases = {
      {"users", primary, "Dataset users has"},
      {std::nullopt, primary, "Dataset " + primary + " has"},
      {"users", "x" + primary, "Dataset x" + primary + " has"},
      {"users", Json::array({primary}), "Dataset ['" + primary + "'] has"},
  };
  for (const Case& c : cases) {
    QuarnJournal journal(c.journal_name);
    journal.log(QuarnEvents::DETECTED_RELATIONSHIP_ONE_TO_MANY,
                {{"dataset_1", c.dataset_1}, {"dataset_2", "orders"}});
    EXPECT_EQ(journal.to_text().rfind(c.expected_start, 0), 0u) << journal.to_text();
  }
}

TEST(QuarnJournalTest, RefusedEventsLeaveTheJournalAsItWas) {
  QuarnJournal journal;
  EXPECT_EQ(journal.to_text(), "");
  journal.log(QuarnEvents::FEATURE_REMOVED_NON_INFORMATIVE, {{"feature_name", "a"}});
  struct Case {
    std::string label;
    std::function<void()> call;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"plain text as event", [&] { journal.log(Json("NUM_FEATURES_PROCESSED")); },
       "event_key has unexpected type: <class 'str'>"},
      {"number as event", [&] { journal.log(Json(3)); },
       "event_key has unexpected type: <class 'int'>"},
      {"missing value",
       [&] { journal.log(QuarnEvents::NUM_FEATURES_PROCESSED, {{"dataset_name", "t"}}); },
       "Missing arguments: num_features"},
      {"unexpected value",
       [&] {
         journal.log(QuarnEvents::FEATURE_REMOVED_NON_INFORMATIVE,
                     {{"feature_name", "a"}, {"size_mb", 1}});
       },
       "Unexpected arguments: size_mb"},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.label << ": no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(e.message(), c.message) << c.label;
    }
  }
  EXPECT_EQ(journal.events().size(), 1u);
  EXPECT_EQ(journal.to_text(), "Feature a was removed because it is not informative");
}

TEST(QuarnJournalTest, UnformattableValueFailsEveryRendering) {
  QuarnJournal journal;
  journal.log(QuarnEvents::FEATURE_REMOVED_DATASET_SIZE,
              {{"feature_name", "f"}, {"size_mb", "large"}});
  EXPECT_THROW(journal.to_text(), ValueError);
  EXPECT_THROW(journal.to_text(), ValueError);
  EXPECT_EQ(journal.events().size(), 1u);
}

}  // namespace
}  // namespace torma::common
