#pragma once
// The configuration tree as YAML nodes: how a scalar's kind is read, how a
// text is stored so that it stays a text, and the safe writer that
// save_config uses.
//
// A configuration tree is a YAML::Node: mappings keep their keys in the
// order read or added, lists, and scalars. yaml-cpp keeps every scalar as
// its text; the kind of a scalar (null, boolean, integer, real, text) is
// resolved here by the YAML 1.1 rules of plain scalars, and a scalar that
// was quoted in the file (or made with config_text) is always a text.
//
// YAML::Node values are references: copying a Node shares the tree, which
// is how a section can hold the very mapping of another place. Mind one
// yaml-cpp trap: assigning a plain value (`node["k"] = 5`) writes into the
// entry's node, so every place that shares that node sees the change; to
// give one place a new value alone, assign a Node (`node["k"] =
// YAML::Node(5)`). load_config and copy_config_tree give each place its own
// entry node, so Node assignment replaces just that place.

#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

namespace ruvo::util {

enum class ScalarKind { null, boolean, integer, real, text };

// The kind of a node: null for an undefined or null node and for a plain
// "~", "null", "Null", "NULL" or empty scalar; boolean for plain
// yes/no/true/false/on/off (in lower, capitalised or upper case); integer
// and real by the YAML 1.1 number forms; text for every other scalar and
// for every quoted one. Mappings and lists are not scalars:
// std::invalid_argument.
ScalarKind scalar_kind(const YAML::Node& node);

// True for a scalar of kind text.
bool is_text(const YAML::Node& node);

// A text scalar that stays a text when saved and read back, even when it
// reads like another kind ("yes", "123", "null"). A Node assigned from a
// std::string carries no such mark and is written plain.
YAML::Node config_text(std::string_view text);

// A deep copy: every mapping and list is new, but one that the tree reaches
// from several places is copied once and shared by those places in the
// copy too. Scalars keep their texts and tags. A collection that contains
// itself: ruvo::ValueError.
YAML::Node copy_config_tree(const YAML::Node& tree);

// The safe dump of a tree: block style, the keys of every mapping in sorted
// order (byte order of their texts), characters outside ASCII written as
// escapes, null as "null", a text that would read back as another kind
// quoted, and a mapping or list reached from more than one place written
// once with an anchor and elsewhere as an alias; a key too long for the
// simple "key: value" form (over 1024 characters as written) takes the
// explicit "? key" form. Ends with a newline. What it writes reads back
// equal: a text that cannot be carried unchanged (invalid UTF-8, the
// non-characters U+FDD0..U+FDEF and U+xFFFE/U+xFFFF) is refused with
// ruvo::ValueError naming the reason, never replaced. Throws
// YAML::EmitterException for a tree the writer cannot represent otherwise.
std::string dump_config_yaml(const YAML::Node& tree);

// Why a YAML writer cannot put `text` down so that it reads back unchanged
// ("it is not valid UTF-8 (byte 3)", "it holds the non-character U+FFFE,
// ..."), or empty when it can.
std::string yaml_text_defect(std::string_view text);

}  // namespace ruvo::util
