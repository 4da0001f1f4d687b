#pragma once
// Test helpers: an assessor over a column-culling result, and window and gap mappings.
#include <memory>

#include "torma/orn/link_appraiser/link_appraiser.h"

namespace torma::orn::link_appraiser::testing {

inline constexpr const char* ASSESSMENT_ID = "65a0b1c2d3e4f5a6b7c8d9e0";

inline std::unique_ptr<RelationshipQualityAssessor> make_assessor(v1::ColumnCullingOutput fr = {},
                                                                  api::ServiceSettings services = {},
                                                                  ShallowPipelineRunner runner = {}) {
  if (fr.rqa_assessment_id().empty()) fr.set_rqa_assessment_id(ASSESSMENT_ID);
  return std::make_unique<RelationshipQualityAssessor>(v1::EnvConfig{}, fr, "u1", "p1", nullptr, std::move(services),
                                                       std::move(runner));
}

inline Json window(std::int64_t count, const std::string& unit, bool original = true) {
  return Json{{"duration", count}, {"time_unit", unit}, {"is_original", original}};
}

}  // namespace torma::orn::link_appraiser::testing
