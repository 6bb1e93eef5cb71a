/*
 * Rebuilds a tree along a set of paths with a loop over a stack of frames. Each turn either gives
 * a finished subtree, held in `done`, to the frame on top, or looks at a new frame, which finishes
 * at once or splits its paths between its two children. A pair's tuple is built only after both
 * children are done, and then becomes the `done` of the frame below.
 */
#include "vedi_di/replace.hpp"

#include <optional>
#include <string_view>

#include "base/error_kinds.hpp"

namespace vedi_di {

namespace {

// The view points into a string of replace's own `paths`; only the values are moved out of there,
// so it holds until the return.
struct Entry {
  std::string_view rest_of_path;
  std::size_t value;  // index into the caller's paths
};

// One node on the way down: its paths, then (after the first child is done)
// the first's result while the rest is done.
struct Frame {
  rlvm::NodePtr node;
  std::vector<Entry> paths;
  std::vector<Entry> rest_paths;
  int stage = 0;  // 0: not looked at; 1: first child under way; 2: rest under way
  rlvm::Castable new_first;
};

}  // namespace

rlvm::Castable replace(const rlvm::NodePtr& program, PathValues paths) {
  if (paths.empty()) return rlvm::Castable(program);
  std::vector<Frame> stack;
  {
    Frame root;
    root.node = program;
    for (std::size_t i = 0; i < paths.size(); ++i) root.paths.push_back({paths[i].first, i});
    stack.push_back(std::move(root));
  }
  std::optional<rlvm::Castable> done;
  for (;;) {
    // This reference dies at the next push_back or pop_back, so each branch takes what it needs
    // from the frame first.
    Frame& frame = stack.back();
    if (done) {
      if (frame.stage == 1) {
        frame.new_first = std::move(*done);
        done.reset();
        frame.stage = 2;
        Frame child;
        child.node = frame.node->rest();
        child.paths = std::move(frame.rest_paths);
        stack.push_back(std::move(child));
        continue;
      }
      rlvm::Castable pair = rlvm::tuple(std::move(frame.new_first), std::move(*done));
      stack.pop_back();
      if (stack.empty()) return pair;
      done = std::move(pair);
      continue;
    }
    std::optional<rlvm::Castable> result;
    if (frame.paths.empty()) {
      result = rlvm::Castable(frame.node);
    } else {
      for (const Entry& e : frame.paths) {
        if (!e.rest_of_path.empty()) continue;
        // Two equal paths clash here as well, since both have run out at the same node.
        if (frame.paths.size() > 1) throw ruvo::ValueError("conflicting paths");
        result = std::move(paths[e.value].second);
      }
    }
    if (result) {
      stack.pop_back();
      if (stack.empty()) return std::move(*result);
      done = std::move(result);
      continue;
    }
    // The paths "f" and "rrf" split into "" for the first child and "rf" for the rest.
    std::vector<Entry> first_paths;
    for (const Entry& e : frame.paths) {
      const char c = e.rest_of_path.front();
      if (c != 'f' && c != 'r')
        throw ruvo::ValueError(std::string("bad path containing ") + c + ": must only contain `f` and `r`");
      (c == 'f' ? first_paths : frame.rest_paths).push_back({e.rest_of_path.substr(1), e.value});
    }
    if (!frame.node->is_pair()) throw ruvo::ValueError("path into atom");
    frame.stage = 1;
    Frame child;
    child.node = frame.node->first();
    child.paths = std::move(first_paths);
    stack.push_back(std::move(child));
  }
}

}  // namespace vedi_di
