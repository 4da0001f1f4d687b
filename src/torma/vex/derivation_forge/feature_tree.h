#pragma once
// The tree of generated features that candidate generation writes to the debug log: a root
// named after the table and one node per processed column, each under the column it was
// derived from, children in the order they were added.
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace torma::vex {

class FeatureNode {
 public:
  explicit FeatureNode(std::string name) : name_(std::move(name)) {}
  FeatureNode(const FeatureNode&) = delete;
  FeatureNode& operator=(const FeatureNode&) = delete;

  const std::string& name() const { return name_; }
  const std::vector<std::unique_ptr<FeatureNode>>& children() const { return children_; }
  // Appends a new child and returns it (owned by this node).
  FeatureNode& add_child(std::string name);

  // One line per node, root first, then depth first: the prefix drawn with box-drawing
  // characters ("├── ", "└── ", "│   ", four blanks), then the node's name. The root has an
  // empty prefix.
  std::vector<std::string> render() const;

 private:
  std::string name_;
  std::vector<std::unique_ptr<FeatureNode>> children_;
};

}  // namespace torma::vex
