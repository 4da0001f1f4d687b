#include "torma/pipeline/tool/catalog.h"

#include <cmath>

namespace torma::pipeline {

using common::DataError;
using common::Json;

Checker::~Checker() = default;

const char* Checker::known_refusal(const ArgumentValue&) const { return nullptr; }

namespace {

const Json* json_of(const ArgumentValue& value) { return std::get_if<Json>(&value); }

template <class F>
class FnChecker final : public Checker {
 public:
  explicit FnChecker(F fn) : fn_(std::move(fn)) {}
  ArgumentValue check(const ArgumentValue& value) const override { return fn_(value); }

 private:
  F fn_;
};

template <class F>
CheckerPtr make(F fn) {
  return std::make_shared<FnChecker<F>>(std::move(fn));
}

// A check that passes the value unchanged or refuses it: `refusal` gives the reason, or null
// for a value it accepts.
template <class F>
class TestChecker final : public Checker {
 public:
  explicit TestChecker(F refusal) : refusal_(std::move(refusal)) {}
  ArgumentValue check(const ArgumentValue& value) const override {
    if (const char* reason = refusal_(value)) throw DataError(reason);
    return value;
  }
  const char* known_refusal(const ArgumentValue& value) const override { return refusal_(value); }

 private:
  F refusal_;
};

template <class F>
CheckerPtr make_test(F refusal) {
  return std::make_shared<TestChecker<F>>(std::move(refusal));
}

}  // namespace

CheckerPtr Any() {
  return make([](const ArgumentValue& v) { return v; });
}

CheckerPtr Null() {
  return make_test([](const ArgumentValue& v) -> const char* {
    const Json* j = json_of(v);
    return !j || !j->is_null() ? "value should be None" : nullptr;
  });
}

CheckerPtr DurationType() {
  return make_test([](const ArgumentValue& v) -> const char* {
    return std::holds_alternative<vex::Duration>(v) ? nullptr : "value is not Duration";
  });
}

CheckerPtr String(bool allow_blank) {
  return make_test([allow_blank](const ArgumentValue& v) -> const char* {
    const Json* j = json_of(v);
    if (!j || !j->is_string()) return "value is not a string";
    if (!allow_blank && j->get_ref<const std::string&>().empty()) return "blank value is not allowed";
    return nullptr;
  });
}

CheckerPtr Int(std::optional<long long> gte, std::optional<long long> lte) {
  return make([gte, lte](const ArgumentValue& v) -> ArgumentValue {
    const Json* j = json_of(v);
    if (!j || !j->is_number_integer()) throw DataError("value is not int");
    const auto n = j->get<long long>();
    if (gte && n < *gte) throw DataError("value is less than " + std::to_string(*gte));
    if (lte && n > *lte) throw DataError("value is greater than " + std::to_string(*lte));
    return v;
  });
}

CheckerPtr Float() {
  return make([](const ArgumentValue& v) -> ArgumentValue {
    const Json* j = json_of(v);
    if (!j || !j->is_number()) throw DataError("value is not float");
    return Json(j->get<double>());
  });
}

CheckerPtr Bool() {
  return make_test([](const ArgumentValue& v) -> const char* {
    const Json* j = json_of(v);
    return !j || !j->is_boolean() ? "value should be True or False" : nullptr;
  });
}

CheckerPtr Enum(std::vector<Json> variants) {
  return make([variants = std::move(variants)](const ArgumentValue& v) -> ArgumentValue {
    const Json* j = json_of(v);
    if (j) {
      for (const auto& variant : variants) {
        if (*j == variant) return v;
      }
    }
    throw DataError("value doesn't match any variant");
  });
}

CheckerPtr List(CheckerPtr item, std::size_t min_length) {
  return make([item = std::move(item), min_length](const ArgumentValue& v) -> ArgumentValue {
    const Json* j = json_of(v);
    if (!j || !j->is_array()) throw DataError("value is not a list");
    if (j->size() < min_length) {
      throw DataError("list length is less than " + std::to_string(min_length));
    }
    Json out = Json::array();
    for (std::size_t i = 0; i < j->size(); ++i) {
      try {
        auto checked = item->check((*j)[i]);
        const Json* cj = json_of(checked);
        if (!cj) throw DataError("value is not a JSON value");
        out.push_back(*cj);
      } catch (const DataError& e) {
        throw e.under(std::to_string(i));
      }
    }
    return out;
  });
}

CheckerPtr Mapping() {
  return make_test([](const ArgumentValue& v) -> const char* {
    const Json* j = json_of(v);
    return !j || !j->is_object() ? "value is not a dict" : nullptr;
  });
}

CheckerPtr Or(std::vector<CheckerPtr> alternatives) {
  return make([alternatives = std::move(alternatives)](const ArgumentValue& v) -> ArgumentValue {
    std::vector<std::string> errors;
    for (const auto& alternative : alternatives) {
      // A refusal's message is its reason: it has no path.
      if (const char* reason = alternative->known_refusal(v)) {
        errors.push_back(std::to_string(errors.size()) + ": " + reason);
        continue;
      }
      try {
        return alternative->check(v);
      } catch (const DataError& e) {
        errors.push_back(std::to_string(errors.size()) + ": " + e.message());
      }
    }
    std::string text = "{";
    for (std::size_t i = 0; i < errors.size(); ++i) text += (i ? ", " : "") + errors[i];
    throw DataError(text + "}");
  });
}

CheckerPtr operator|(CheckerPtr a, CheckerPtr b) { return Or({std::move(a), std::move(b)}); }

Catalog::Catalog(std::initializer_list<Entry> entries) {
  for (const auto& [key, checker] : entries) add(key, checker);
}

Catalog& Catalog::add(Key key, CheckerPtr checker) {
  for (auto& entry : entries_) {
    if (entry.first.name() == key.name()) {
      entry = {std::move(key), std::move(checker)};
      return *this;
    }
  }
  entries_.emplace_back(std::move(key), std::move(checker));
  return *this;
}

ToolArguments Catalog::check(const ToolArguments& arguments) const {
  ToolArguments result;
  for (const auto& [key, checker] : entries_) {
    if (const auto* value = arguments.find(key.name())) {
      try {
        result.set(key.name(), checker->check(*value));
      } catch (const DataError& e) {
        throw e.under(key.name());
      }
    } else if (key.default_value()) {
      result.set(key.name(), *key.default_value());
    } else if (!key.is_optional()) {
      throw DataError("is required", {key.name()});
    }
  }
  for (const auto& [name, value] : arguments) {
    bool known = false;
    for (const auto& entry : entries_) known = known || entry.first.name() == name;
    if (!known) throw DataError("is not allowed", {name});
  }
  return result;
}

}  // namespace torma::pipeline
