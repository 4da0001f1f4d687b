#include "torma/vex/relational_schema/records/column.h"

#include <gtest/gtest.h>

#include "torma/common/exceptions.h"
#include "torma/common/utils.h"
#include "torma/tests/tool_samples/tool_samples_lib.h"
#include "torma/vex/relational_schema/records/clone.h"
#include "torma/vex/relational_schema/records/testing_tables.h"

namespace torma::vex {
namespace {

using common::Json;
using testing::data_column;
using testing::PRIMARY;

const auto& kLibDir = torma::tests::install_tool_samples_lib_dir();

const char* const kPlainTool = "testonly_samples.SampleExtraTool";

ColumnDefinitionPtr tool_definition(const std::string& table, const std::string& input) {
  return std::make_shared<ColumnDefinition>(Inputs{{table, input}}, kPlainTool);
}

TEST(ColumnTest, MetadataAlwaysHoldsFeatureDepth) {
  auto fresh = data_column("t", "a");
  EXPECT_EQ(*fresh->metadata, (Json{{"feature_depth", 0}}));

  auto given = std::make_shared<Json>(Json{{"unique", true}});
  auto column = Column::create({.dtype = "key", .table_name = "t", .name = "k",
                                .definition = std::make_shared<ColumnDefinition>(Inputs{{"t", "k"}}),
                                .metadata = given});
  EXPECT_EQ(column->metadata, given);
  EXPECT_EQ((*given)["feature_depth"], 0);

  auto deep = std::make_shared<Json>(Json{{"feature_depth", 3}});
  Column::create({.dtype = "key", .table_name = "t", .name = "k",
                  .definition = std::make_shared<ColumnDefinition>(Inputs{{"t", "k"}}),
                  .metadata = deep});
  EXPECT_EQ((*deep)["feature_depth"], 3);
}

TEST(ColumnTest, NamesOfOriginalAndDerivedColumns) {
  const std::string safe_orders = common::hex_encode_table_name("orders");
  const std::string safe_amount = common::hex_encode_column_name("amount");
  struct Case {
    const char* what;
    ColumnPtr column;
    std::string name, safe_name, fullname, safe_fullname;
  };
  auto raw = data_column("orders_by_id", "amount");
  raw->raw_table_name = "orders";
  auto raw_empty = data_column("orders", "amount");
  raw_empty->raw_table_name = "";
  const std::string derived_safe = safe_orders + "[" + safe_amount + "] (sum)";
  const std::vector<Case> cases = {
      {"secondary original", data_column("orders", "amount"), "amount", safe_amount,
       "orders[amount]", safe_orders + "[" + safe_amount + "]"},
      {"primary original", data_column(PRIMARY, "amount"), "amount", safe_amount, "amount",
       safe_amount},
      {"table made from another", raw, "amount", safe_amount, "orders[amount]",
       safe_orders + "[" + safe_amount + "]"},
      {"empty raw table name", raw_empty, "amount", safe_amount, "orders[amount]",
       safe_orders + "[" + safe_amount + "]"},
      // A name read from data is the user's, even when it is shaped like an encoded one.
      {"original named in encoded form", data_column("orders", "c{616263}"), "c{616263}",
       common::hex_encode_column_name("c{616263}"), "orders[c{616263}]",
       safe_orders + "[" + common::hex_encode_column_name("c{616263}") + "]"},
      {"derived keeps its encoded name",
       Column::create({.dtype = "numeric", .table_name = "orders", .name = derived_safe,
                       .definition = tool_definition("orders", "amount")}),
       "orders[amount] (sum)", derived_safe, "orders[amount] (sum)", derived_safe},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.column->name(), c.name) << c.what;
    EXPECT_EQ(c.column->safe_name, c.safe_name) << c.what;
    EXPECT_EQ(c.column->fullname(), c.fullname) << c.what;
    EXPECT_EQ(c.column->safe_fullname(), c.safe_fullname) << c.what;
  }
  EXPECT_EQ(data_column("t", "x y")->repr(), "Column <x y>");
}

TEST(ColumnTest, RenamingSetsTheSafeNameUnencoded) {
  auto column = data_column("orders", "amount");
  column->set_name("c{6e6577} (x)");
  EXPECT_EQ(column->name(), "new (x)");
  EXPECT_EQ(column->safe_name, "c{6e6577} (x)");

  // A name that does not decode changes nothing.
  EXPECT_THROW(column->set_name("c{zz}"), common::ValueError);
  EXPECT_EQ(column->name(), "new (x)");
  EXPECT_EQ(column->safe_name, "c{6e6577} (x)");
}

TEST(ColumnTest, WithoutDefinition) {
  auto column = Column::create({.dtype = "numeric", .table_name = "t", .name = "a b"});
  EXPECT_EQ(column->safe_name, common::hex_encode_column_name("a b"));
  EXPECT_THROW(column->is_original(), AttributeError);
  EXPECT_THROW(column->fullname(), AttributeError);
  EXPECT_THROW(column->to_dict(), AttributeError);
  // The primary table's decoder needs to know whether the column is original.
  EXPECT_THROW(Column::create({.dtype = "numeric", .table_name = PRIMARY, .name = "a"}),
               AttributeError);
  EXPECT_NO_THROW(Column::create({.dtype = "numeric", .table_name = PRIMARY, .name = ""}));

  auto no_inputs = Column::create({.dtype = "numeric", .table_name = "t", .name = "a",
                                   .definition = std::make_shared<ColumnDefinition>(Inputs{})});
  EXPECT_THROW(no_inputs->fullname(), common::IndexError);
}

TEST(ColumnTest, DictFormRoundTrips) {
  auto original = data_column("orders", "amount");
  const Json form = original->to_dict();
  EXPECT_EQ(form.dump(),
            R"({"dtype":"numeric","table_name":"orders","name":"amount",)"
            R"("definition":{"inputs":[["orders","amount"]],"classname":null,"arguments":{},"join":null},)"
            R"("metadata":{"feature_depth":0},"fdw":null,"bhg":null,"raw_table_name":null})");
  auto back = Column::from_dict(form);
  EXPECT_EQ(back->name(), original->name());
  EXPECT_EQ(back->safe_name, original->safe_name);
  EXPECT_EQ(back->to_dict(), form);

  // A derived column read back shows its display name as its safe name.
  const std::string encoded = "c{616d6f756e74} (f{3720646179} sum)";
  auto arguments = std::make_shared<ToolArguments>(
      ToolArguments{{"fdw_meta", Duration::create({-7, "DAY"}, true)}});
  auto derived = Column::create(
      {.dtype = "numeric", .table_name = "orders_agg", .name = encoded,
       .definition = std::make_shared<ColumnDefinition>(
           Inputs{{"orders", "amount"}}, "testonly_samples.SampleSumAggregator", arguments),
       .fdw = Duration::create({-7, "DAY"}, true)});
  EXPECT_EQ(derived->name(), "amount (7 day sum)");
  const Json derived_form = derived->to_dict();
  auto derived_back = Column::from_dict(derived_form);
  EXPECT_EQ(derived_back->name(), "amount (7 day sum)");
  EXPECT_EQ(derived_back->safe_name, "amount (7 day sum)");
  ASSERT_TRUE(derived_back->fdw);
  EXPECT_EQ(derived_back->fdw->duration(), 7);
  ASSERT_TRUE(derived_back->definition->tool);
  EXPECT_EQ(derived_back->to_dict(), derived_form);

  // Optional keys may be missing, null or empty.
  Json sparse = form;
  sparse.erase("fdw");
  sparse["bhg"] = Json::object();
  sparse.erase("raw_table_name");
  auto from_sparse = Column::from_dict(sparse, false);
  EXPECT_FALSE(from_sparse->fdw);
  EXPECT_FALSE(from_sparse->bhg);
  EXPECT_FALSE(from_sparse->raw_table_name);
  Json no_name = form;
  no_name.erase("name");
  EXPECT_THROW(Column::from_dict(no_name, false), common::KeyError);
}

TEST(ColumnTest, DecodingOfNames) {
  struct Case {
    std::string given;
    std::string shown;  // empty: decoding fails
  };
  const std::vector<Case> cases = {
      {"c{616263}", "abc"},
      {"c{4a4b}", "JK"},
      {"c{4A4B}", "JK"},
      {"c{c3a9}", "\xc3\xa9"},
      {"plain name", "plain name"},
      // Decoded text is user text: a table named "c{41}" stays so, and so does a column "t{41}".
      {"t{637B34317D}", "c{41}"},
      {"c{747B34317D}", "t{41}"},
      {"t{41}[c{637b323032337d}]", "A[c{2023}]"},
      {"c{}", "c{}"},
      {"T{41}", "T{41}"},
      {"c{41", "c{41"},
      {"c{41}+c{41}", "A+A"},
      {"t{41}[c{42}] (f{3330} v{43})", "A[B] (30 C)"},
      {"c{616}", ""},
      {"c{zz}", ""},
      {"c{ff}", ""},
      {"c{4 1}", ""},
      {"abc{xyz}", ""},
  };
  for (const auto& c : cases) {
    auto make = [&] {
      return Column::create({.dtype = "text", .table_name = "t", .name = c.given,
                             .definition = tool_definition("t", "x")});
    };
    if (c.shown.empty()) {
      EXPECT_THROW(make(), common::ValueError) << c.given;
    } else {
      EXPECT_EQ(make()->name(), c.shown) << c.given;
    }
  }
}

// A column read from data keeps the user's name, also one shaped like an encoded piece, and
// its safe name encodes that whole name, so a feature built from it shows it back unchanged.
TEST(ColumnTest, ColumnsReadFromDataKeepNamesShapedLikePieces) {
  for (const std::string name : {"calc{total}", "sales_c{2023}", "c{74696572}", "abc{xyz}", "c{zz}", "t{41}[v{}]",
                                 "c{616}", "f{3330} v{43}", "tier"}) {
    for (const std::string& table : std::vector<std::string>{"orders", PRIMARY}) {
      SCOPED_TRACE(table + " " + name);
      auto column = data_column(table, name);
      EXPECT_EQ(column->name(), name);
      EXPECT_EQ(column->safe_name, common::hex_encode_column_name(name));
      auto derived = Column::create({.dtype = "numeric", .table_name = "orders_agg",
                                     .name = column->safe_fullname() + " (f{3330} sum)",
                                     .definition = tool_definition(table, name)});
      EXPECT_EQ(derived->name(), column->fullname() + " (30 sum)");
    }
  }
}

TEST(ColumnTest, CloneCopiesOnceWhatTheColumnsShare) {
  auto metadata = std::make_shared<Json>(Json::object());
  auto definition = std::make_shared<ColumnDefinition>(Inputs{{"t", "a"}});
  auto a = Column::create({.dtype = "numeric", .table_name = "t", .name = "a",
                           .definition = definition, .metadata = metadata});
  auto b = Column::create({.dtype = "numeric", .table_name = "t", .name = "b",
                           .definition = definition, .metadata = metadata});
  CloneMemo memo;
  auto a2 = a->clone(memo);
  auto b2 = b->clone(memo);
  EXPECT_EQ(a2->metadata, b2->metadata);
  EXPECT_NE(a2->metadata, metadata);
  EXPECT_EQ(a2->definition, b2->definition);
  EXPECT_NE(a2->definition, definition);
  (*a2->metadata)["x"] = 1;
  EXPECT_FALSE(metadata->contains("x"));
  EXPECT_EQ(a2->name(), "a");
  EXPECT_EQ(a2->safe_name, a->safe_name);
}

}  // namespace
}  // namespace torma::vex
