#include "torma/vex/relational_schema/records/join.h"

#include "torma/common/pyrepr.h"
#include "torma/pipeline/validators/validators.h"
#include "torma/vex/relational_schema/records/record_fields.h"

namespace torma::vex {

KeyList make_keys(std::vector<std::string> keys) {
  return std::make_shared<std::vector<std::string>>(std::move(keys));
}

std::string keys_repr(const KeyList& keys) {
  if (!keys) return "None";
  return common::pyrepr(common::Json(*keys));
}

Join::Join(std::string table_name_, KeyList left_keys_, KeyList right_keys_,
           std::optional<std::string> join_type_, std::optional<std::string> alias_)
    : table_name(std::move(table_name_)),
      left_keys(std::move(left_keys_)),
      right_keys(std::move(right_keys_)),
      join_type(std::move(join_type_)),
      alias(std::move(alias_)) {}

Join::Join(std::string table_name_, std::vector<std::string> left_keys_,
           std::vector<std::string> right_keys_, std::optional<std::string> join_type_,
           std::optional<std::string> alias_)
    : Join(std::move(table_name_), make_keys(std::move(left_keys_)),
           make_keys(std::move(right_keys_)), std::move(join_type_), std::move(alias_)) {}

std::vector<std::string> Join::identity() const {
  return {table_name, keys_repr(left_keys), keys_repr(right_keys),
          detail::optional_identity(join_type), detail::optional_identity(alias)};
}

std::size_t Join::hash() const { return detail::hash_texts(identity()); }

namespace {

// Whether two key lists have the same identity: both absent, or both present and equal.
bool same_keys(const KeyList& a, const KeyList& b) {
  if (!a || !b) return !a && !b;
  return a == b || *a == *b;
}

}  // namespace

// The same answer as comparing identities, without writing them out: every part of an
// identity is a text that differs exactly when the field it stands for differs.
bool operator==(const Join& a, const Join& b) {
  if (&a == &b) return true;
  return a.table_name == b.table_name && same_keys(a.left_keys, b.left_keys) &&
         same_keys(a.right_keys, b.right_keys) && a.join_type == b.join_type && a.alias == b.alias;
}

std::string Join::repr() const { return "Join " + common::pyrepr(to_dict()); }

common::Json Join::to_dict() const {
  common::Json data = common::Json::object();
  data["table_name"] = table_name;
  data["left_keys"] = detail::keys_json(left_keys);
  data["right_keys"] = detail::keys_json(right_keys);
  data["join_type"] = detail::optional_json(join_type);
  data["alias"] = detail::optional_json(alias);
  return pipeline::JoinDict::convert(std::move(data));
}

std::shared_ptr<Join> Join::from_dict(const common::Json& data, bool validate_schema) {
  if (validate_schema) pipeline::JoinDict::check(data);
  const auto& table_name = detail::required(data, "table_name");
  const auto& left_keys = detail::required(data, "left_keys");
  const auto& right_keys = detail::required(data, "right_keys");
  const auto& join_type = detail::required(data, "join_type");
  const auto& alias = detail::required(data, "alias");
  return std::make_shared<Join>(detail::text(table_name, "table_name"),
                                detail::keys_from_json(left_keys, "left_keys"),
                                detail::keys_from_json(right_keys, "right_keys"),
                                detail::optional_text(join_type, "join_type"),
                                detail::optional_text(alias, "alias"));
}

std::shared_ptr<Join> Join::clone(CloneMemo& memo) const {
  auto copy = std::make_shared<Join>(*this);
  copy->left_keys = detail::clone_keys(left_keys, memo);
  copy->right_keys = detail::clone_keys(right_keys, memo);
  return copy;
}

}  // namespace torma::vex
