#pragma once
// Summarized categoricals (value-count maps) with few enough categories to be unrolled into a
// column per category.
#include <string>
#include <utility>
#include <vector>

#include "torma/vex/relational_schema/records/column.h"
#include "torma/vex/relational_schema/records/table_interface.h"

namespace torma::pipeline {

// (true, categories) when the column is a low-cardinality summarized categorical whose
// "unique_list" metadata holds 1 to MAX_LOW_CARD_SUMMARIZED_CATEGORIES texts; the categories
// are that list in order without repeats, empty texts and the missing-value key. `tables` is
// not read.
std::pair<bool, std::vector<std::string>> check_low_card_summarized_categorical(const vex::Column& column,
                                                                                const vex::TablesLookup& tables);

}  // namespace torma::pipeline
