#pragma once
// Pipeline class names of stored pipelines: resolving them back to tool classes, fix records
// for tools renamed after a pipeline was stored, and the user-facing texts of the tool.
#include <optional>
#include <string>

#include "torma/common/json.h"
#include "torma/pipeline/tool/tool.h"

namespace torma::pipeline {

// Pipeline class name -> list of fix records {"before_version"?, "current_location"?,
// "verbose_name"?, "short_description"?}. Empty in the product.
const common::Json& CLASSNAME_FIX();

// The tool class, or null when the name has no "<module>.<class>" form, its module cannot be
// imported, or the module holds no such class.
ToolClassInfoPtr _get_class_by_pipeline_name(const std::string& classname);

// The first fix record for the class name that has no "before_version" or whose
// "before_version" is greater than `version` (first three dot-separated integers compared);
// none without version. ValueError for a version part that is not an integer.
std::optional<common::Json> _get_fix_record(const std::string& classname,
                                            const std::optional<std::string>& version,
                                            const common::Json& fixes = CLASSNAME_FIX());

// The user-facing name / short description of the tool behind a pipeline class name, trimmed;
// a fix record's own text (translated, not trimmed) takes precedence; none when the class does
// not resolve or gives no text.
std::optional<std::string> get_tool_verbose_name(const std::string& classname,
                                                 const std::optional<std::string>& version,
                                                 const common::Json& fixes = CLASSNAME_FIX());
std::optional<std::string> get_tool_short_description(const std::string& classname,
                                                      const std::optional<std::string>& version,
                                                      const common::Json& fixes = CLASSNAME_FIX());

}  // namespace torma::pipeline
