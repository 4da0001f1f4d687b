#include "torma/vex/derivation_forge/feature_tree.h"

namespace torma::vex {

FeatureNode& FeatureNode::add_child(std::string name) {
  children_.push_back(std::make_unique<FeatureNode>(std::move(name)));
  return *children_.back();
}

namespace {

// `indent` holds one unit per ancestor below the root: a bar where that ancestor has a later
// sibling, blanks where it was the last child.
void render_children(const FeatureNode& node, const std::string& indent,
                     std::vector<std::string>& lines) {
  const auto& children = node.children();
  for (std::size_t i = 0; i < children.size(); ++i) {
    const bool last = i + 1 == children.size();
    lines.push_back(indent + (last ? "└── " : "├── ") + children[i]->name());
    render_children(*children[i], indent + (last ? "    " : "│   "), lines);
  }
}

}  // namespace

std::vector<std::string> FeatureNode::render() const {
  std::vector<std::string> lines{name_};
  render_children(*this, "", lines);
  return lines;
}

}  // namespace torma::vex
