#include "torma/vex/relational_schema/records/relationship.h"

#include "torma/common/pyrepr.h"
#include "torma/pipeline/validators/validators.h"
#include "torma/vex/relational_schema/records/record_fields.h"

namespace torma::vex {

Relationship::Relationship(KeyList left_keys_, KeyList right_keys_,
                           std::optional<std::string> rel_type_, std::optional<bool> ambiguous_)
    : left_keys(std::move(left_keys_)),
      right_keys(std::move(right_keys_)),
      rel_type(std::move(rel_type_)),
      ambiguous(ambiguous_) {}

Relationship::Relationship(std::vector<std::string> left_keys_,
                           std::vector<std::string> right_keys_,
                           std::optional<std::string> rel_type_, std::optional<bool> ambiguous_)
    : Relationship(make_keys(std::move(left_keys_)), make_keys(std::move(right_keys_)),
                   std::move(rel_type_), ambiguous_) {}

std::vector<std::string> Relationship::identity() const {
  return {keys_repr(left_keys), keys_repr(right_keys), detail::optional_identity(rel_type)};
}

std::size_t Relationship::hash() const { return detail::hash_texts(identity()); }

bool operator==(const Relationship& a, const Relationship& b) {
  return a.identity() == b.identity();
}

std::string Relationship::repr() const { return "Relationship " + common::pyrepr(to_dict()); }

common::Json Relationship::to_dict() const {
  common::Json data = common::Json::object();
  data["left_keys"] = detail::keys_json(left_keys);
  data["right_keys"] = detail::keys_json(right_keys);
  data["type"] = detail::optional_json(rel_type);
  data["ambiguous"] = detail::optional_json(ambiguous);
  return pipeline::RelationshipDict::convert(std::move(data));
}

std::shared_ptr<Relationship> Relationship::from_dict(const common::Json& data,
                                                      bool validate_schema) {
  if (validate_schema) pipeline::RelationshipDict::check(data);
  const auto& left_keys = detail::required(data, "left_keys");
  const auto& right_keys = detail::required(data, "right_keys");
  const auto& type = detail::required(data, "type");
  const auto* ambiguous = detail::optional_field(data, "ambiguous");
  return std::make_shared<Relationship>(
      detail::keys_from_json(left_keys, "left_keys"),
      detail::keys_from_json(right_keys, "right_keys"), detail::optional_text(type, "type"),
      ambiguous ? detail::optional_flag(*ambiguous, "ambiguous") : std::nullopt);
}

std::shared_ptr<Relationship> Relationship::clone(CloneMemo& memo) const {
  auto copy = std::make_shared<Relationship>(*this);
  copy->left_keys = detail::clone_keys(left_keys, memo);
  copy->right_keys = detail::clone_keys(right_keys, memo);
  return copy;
}

}  // namespace torma::vex
