#pragma once
// Deep copies of record graphs. One memo is used for one copy operation: a record reached
// twice (a key list shared by several joins, an argument mapping shared by the columns of one
// tool) is copied once, so the copy shares exactly what the original shared.
#include <memory>
#include <unordered_map>

namespace torma::vex {

class CloneMemo {
 public:
  // The copy of `original` made earlier in this operation, or make() stored as its copy.
  // A null original gives null.
  template <class T, class Make>
  std::shared_ptr<T> get(const std::shared_ptr<T>& original, Make&& make) {
    if (!original) return nullptr;
    const void* key = original.get();
    if (auto it = copies_.find(key); it != copies_.end()) {
      return std::static_pointer_cast<T>(it->second);
    }
    std::shared_ptr<T> copy = make();
    copies_.emplace(key, copy);
    return copy;
  }

 private:
  std::unordered_map<const void*, std::shared_ptr<void>> copies_;
};

}  // namespace torma::vex
