#include "torma/pipeline/tool/summarized.h"

#include <algorithm>

#include "torma/common/constants.h"
#include "torma/common/enums.h"
#include "torma/common/functions_enum.h"

namespace torma::pipeline {

std::pair<bool, std::vector<std::string>> check_low_card_summarized_categorical(const vex::Column& column,
                                                                                const vex::TablesLookup&) {
  if (!common::QVTormaType::LOW_CARD_SUMMARIZED_CATEGORICAL_TYPES.contains(column.dtype)) return {false, {}};
  const auto it = column.metadata->find("unique_list");
  if (it == column.metadata->end() || !it->is_array() || it->empty() ||
      it->size() > common::MAX_LOW_CARD_SUMMARIZED_CATEGORIES) {
    return {false, {}};
  }
  std::vector<std::string> categories;
  for (const auto& value : *it) {
    if (!value.is_string()) return {false, {}};
    const std::string text = value.get<std::string>();
    if (text.empty() || text == common::SQLFunctions::MISSING_KEY) continue;
    if (std::find(categories.begin(), categories.end(), text) == categories.end()) categories.push_back(text);
  }
  return {true, categories};
}

}  // namespace torma::pipeline
