// The detectors read a table's own records: its column mapping and its foreign keys.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "torma/common/enums.h"
#include "torma/engine/frame.h"
#include "torma/vex/relational_schema/records/column.h"
#include "torma/vex/relational_schema/records/column_definition.h"
#include "torma/vex/relational_schema/detect/detect_category_pairs.h"
#include "torma/vex/relational_schema/detect/detect_column_types.h"
#include "torma/vex/relational_schema/detect/detect_redundant_categoricals.h"
#include "torma/vex/relational_schema/records/join.h"
#include "torma/vex/relational_schema/records/relationship.h"
#include "torma/vex/relational_schema/table/table.h"

namespace torma::vex {
namespace {

using common::Json;
using common::QVTormaType;
using engine::Frame;
using engine::Series;

ColumnPtr plain_column(const std::string& name, std::string_view dtype, Json metadata = Json::object()) {
  return Column::create({.dtype = std::string(dtype), .table_name = "t", .name = name,
                         .definition = std::make_shared<ColumnDefinition>(Inputs{{"t", name}}),
                         .metadata = std::make_shared<Json>(std::move(metadata))});
}

ColumnPtr joined_column(const std::string& name, std::string_view dtype, Json metadata = Json::object()) {
  auto join = std::make_shared<Join>("u", std::vector<std::string>{"k"}, std::vector<std::string>{"k"});
  return Column::create({.dtype = std::string(dtype), .table_name = "t", .name = name,
                         .definition = std::make_shared<ColumnDefinition>(Inputs{{"u", name}}, std::nullopt,
                                                                          nullptr, join),
                         .metadata = std::make_shared<Json>(std::move(metadata))});
}

TEST(DetectorsOnTableRecords, PairsComeFromOriginalColumnsOnly) {
  Frame df({Series::float64("amount", {1, 2, 3, 7, 8, 9}), Series::float64("copied", {1, 2, 3, 7, 8, 9}),
            Series::int64("kind", {1, 1, 1, 2, 2, 2})});
  ColumnMap columns;
  columns.insert_or_assign("amount", plain_column("amount", QVTormaType::NUMERIC));
  columns.insert_or_assign("copied", joined_column("copied", QVTormaType::NUMERIC));
  columns.insert_or_assign("kind", plain_column("kind", QVTormaType::CATEGORICAL, Json{{"nunique", 2}}));
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(detect_catstats_pairs(df, columns, 30), (Pairs{{"amount", "kind"}}));
  EXPECT_EQ(df["kind"].dtype(), engine::DType::OBJECT);
  EXPECT_TRUE(detect_catstats_pairs(df, columns, std::nullopt).empty());
}

TEST(DetectorsOnTableRecords, RedundancyAmongCategoricalAndLowCardinalityColumns) {
  const Frame df({Series::int64("code", {1, 2, 1}), Series::object("label", {"one", "two", "one"}),
                  Series::object("text", {"uno", "dos", "uno"})});
  ColumnMap columns;
  columns.insert_or_assign("code", plain_column("code", QVTormaType::LOW_CARD_INTEGER));
  columns.insert_or_assign("label", plain_column("label", QVTormaType::CATEGORICAL));
  columns.insert_or_assign("text", plain_column("text", QVTormaType::TEXT));
  const RedundantCategoricals r = detect_redundant_categorical_features(df, columns);
  EXPECT_EQ(r.retained, (std::map<std::string, std::string>{{"code", "label"}}));

  columns.insert_or_assign("absent", plain_column("absent", QVTormaType::CATEGORICAL));
  EXPECT_THROW(detect_redundant_categorical_features(df, columns), common::KeyError);
}

TEST(DetectorsOnTableRecords, JoinKeysComeFromEveryRelationship) {
  const Frame df({Series::int64("k1", {1, 2}), Series::int64("k2", {1, 1}), Series::int64("v", {1, 2})});
  ForeignKeys foreign_keys;
  foreign_keys["a"].insert(std::make_shared<Relationship>(std::vector<std::string>{"k1"},
                                                          std::vector<std::string>{"id"},
                                                          std::string(common::Relationships::FK_LOOKUP_RELATION)));
  foreign_keys["b"].insert(std::make_shared<Relationship>(
      std::vector<std::string>{"k2", "k1"}, std::vector<std::string>{"x", "y"},
      std::string(common::Relationships::FK_COLLECTION_RELATION)));
  EXPECT_EQ(all_join_keys(foreign_keys), (std::set<std::string>{"k1", "k2"}));
  engine::DataType bigint{"LongType", "bigint", "BIGINT", DUCKDB_TYPE_BIGINT};
  EXPECT_EQ(detect_dtype(df, "t", 2, "k2", bigint, &foreign_keys, std::nullopt).first, QVTormaType::KEY);
  EXPECT_EQ(detect_dtype(df, "t", 2, "v", bigint, &foreign_keys, std::nullopt).first,
            QVTormaType::BINARY_INTEGER);
  EXPECT_EQ(detect_dtype(df, "t", 2, "k2", bigint, nullptr, std::nullopt).first,
            QVTormaType::LOW_CARD_INTEGER);
  EXPECT_THROW(detect_dtype(df, "t", 2, "absent", bigint, nullptr, std::nullopt), common::KeyError);
}

}  // namespace
}  // namespace torma::vex
