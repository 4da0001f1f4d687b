#include "torma/common/profile_sifter/profile_sifter.h"

#include <utility>

#include "torma/common/enums.h"
#include "torma/common/error.h"
#include "torma/common/pyrepr.h"

namespace torma::common {
namespace {

const Json& item(const Json& mapping, const std::string& key) {
  if (!mapping.is_object()) {
    throw TypeError("'" + std::string(mapping.type_name()) + "' object is not subscriptable");
  }
  const auto it = mapping.find(key);
  if (it == mapping.end()) throw KeyError(pyrepr_str(key));
  return *it;
}

}  // namespace

const std::vector<std::string> EDAMetadataFilter::valuable_column = {"typeConvert", "var_types"};

Json EDAMetadataFilter::filter_metadata(const std::string& colname) const {
  Json result = Json::object();
  const Json& columns = item(table_metadata, "columns");
  const std::string name_key(FeatureListColumnEnum::name);
  long position = -1;
  if (columns.is_array()) {
    if (!index_) {
      ColumnIndex index;
      for (const Json& column : columns) {
        if (!column.is_object() || !column.contains(name_key)) break;
        const Json& name = column[name_key];
        if (name.is_string()) index.positions.emplace(name.get<std::string>(), index.readable);
        ++index.readable;
      }
      index.complete = index.readable == columns.size();
      index_ = std::move(index);
    }
    if (const auto found = index_->positions.find(colname); found != index_->positions.end()) {
      position = static_cast<long>(found->second);
    } else if (!index_->complete) {
      item(columns[index_->readable], name_key);  // the entry without a name raises its error
    }
  } else {
    long index = 0;
    for (const Json& column : columns) {
      if (item(column, name_key) == colname) {
        position = index;
        break;
      }
      ++index;
    }
  }
  if (position == -1) return result;

  const Json& type_convert = item(table_metadata, "typeConvert");
  if (!type_convert.is_object()) {
    throw TypeError("'" + std::string(type_convert.type_name()) + "' object has no attribute 'get'");
  }
  const auto entry = type_convert.find(colname);
  result["typeConvert"] = entry == type_convert.end() ? Json(nullptr) : *entry;

  const Json& var_types = item(table_metadata, "var_types");
  if (!var_types.is_array()) {
    throw TypeError("'" + std::string(var_types.type_name()) + "' object is not subscriptable");
  }
  if (static_cast<size_t>(position) >= var_types.size()) {
    throw IndexError("list index out of range");
  }
  result["var_types"] = var_types[static_cast<size_t>(position)];

  const Json& converted = result["typeConvert"];
  if (converted.is_string()) {
    const std::string& text = converted.get_ref<const std::string&>();
    const std::string code(QVVarTypes::V_DATE);
    if (text.rfind(code, 0) == 0 || text.rfind("v2" + code, 0) == 0) {
      const auto pattern = convert_python_date_format(text);
      result["date_format"] = pattern ? Json(*pattern) : Json(nullptr);
    }
  }
  return result;
}

}  // namespace torma::common
