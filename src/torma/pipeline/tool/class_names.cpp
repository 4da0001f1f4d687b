#include "torma/pipeline/tool/class_names.h"

#include <cctype>
#include <vector>

#include "torma/common/error.h"
#include "torma/common/i18n.h"
#include "torma/common/pyrepr.h"
#include "torma/pipeline/tool/registry.h"

namespace torma::pipeline {

const common::Json& CLASSNAME_FIX() {
  static const common::Json fixes = common::Json::object();
  return fixes;
}

ToolClassInfoPtr _get_class_by_pipeline_name(const std::string& classname) {
  // "(.+)\.(.+)" at the start: the last dot with text on both sides.
  std::size_t dot = std::string::npos;
  for (std::size_t i = classname.size(); i-- > 1;) {
    if (classname[i] == '.' && i + 1 < classname.size()) {
      dot = i;
      break;
    }
  }
  if (dot == std::string::npos) return nullptr;
  const std::string module_name = std::string(TOOLS_PACKAGE) + "." + classname.substr(0, dot);
  const std::string class_name = classname.substr(dot + 1);
  const std::vector<ToolClassInfoPtr>* classes = nullptr;
  try {
    classes = &ToolModules::load(module_name);
  } catch (const common::ImportError&) {
    return nullptr;
  }
  for (const auto& cls : *classes) {
    if (cls->class_name() == class_name) return cls;
  }
  return nullptr;
}

namespace {

// int() of one version part: optional blanks and sign around decimal digits.
long long version_part(const std::string& part) {
  std::size_t b = 0, e = part.size();
  while (b < e && std::isspace(static_cast<unsigned char>(part[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(part[e - 1]))) --e;
  std::size_t i = b;
  if (i < e && (part[i] == '+' || part[i] == '-')) ++i;
  bool digits = i < e;
  for (std::size_t k = i; k < e; ++k) digits = digits && std::isdigit(static_cast<unsigned char>(part[k]));
  if (!digits || e - i > 18) {
    throw common::ValueError("invalid literal for int() with base 10: " + common::pyrepr_str(part));
  }
  return std::stoll(part.substr(b, e - b));
}

std::vector<long long> parse_version(const std::string& version) {
  std::vector<long long> parts;
  std::size_t start = 0;
  while (parts.size() < 3) {
    const auto dot = version.find('.', start);
    parts.push_back(version_part(version.substr(start, dot - start)));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

template <class ClassText>
std::optional<std::string> tool_text(const std::string& classname,
                                     const std::optional<std::string>& version,
                                     const common::Json& fixes, const char* key,
                                     ClassText class_text) {
  std::string name = classname;
  if (auto record = _get_fix_record(classname, version, fixes)) {
    if (!record->contains("current_location")) {
      if (!record->contains(key)) throw common::KeyError(common::pyrepr_str(key));
      return common::gettext(record->at(key).get<std::string>());
    }
    name = record->at("current_location").get<std::string>();
  }
  auto cls = _get_class_by_pipeline_name(name);
  if (!cls) return std::nullopt;
  auto text = class_text(*cls);
  if (!text) return std::nullopt;
  const auto b = text->find_first_not_of(" \t\n\r\f\v");
  if (b == std::string::npos) return std::string();
  const auto e = text->find_last_not_of(" \t\n\r\f\v");
  return text->substr(b, e - b + 1);
}

}  // namespace

std::optional<common::Json> _get_fix_record(const std::string& classname,
                                            const std::optional<std::string>& version,
                                            const common::Json& fixes) {
  if (!fixes.is_object() || !fixes.contains(classname) || !version) return std::nullopt;
  const auto current = parse_version(*version);
  for (const auto& record : fixes.at(classname)) {
    if (!record.contains("before_version")) return record;
    if (parse_version(record.at("before_version").get<std::string>()) > current) return record;
  }
  return std::nullopt;
}

std::optional<std::string> get_tool_verbose_name(const std::string& classname,
                                                 const std::optional<std::string>& version,
                                                 const common::Json& fixes) {
  return tool_text(classname, version, fixes, "verbose_name",
                   [](const ToolClassInfo& cls) { return cls.get_verbose_name(); });
}

std::optional<std::string> get_tool_short_description(const std::string& classname,
                                                      const std::optional<std::string>& version,
                                                      const common::Json& fixes) {
  return tool_text(classname, version, fixes, "short_description",
                   [](const ToolClassInfo& cls) { return cls.get_short_description(); });
}

}  // namespace torma::pipeline
