#include "ui/test/folder_spellings.hpp"

namespace quorvex::ui::test {

// Only lexical forms of one path are one folder: letter case makes another,
// and '\' is a letter like any other.
const std::vector<FolderSpellingCase>& folderSpellingCases() {
  static const std::vector<FolderSpellingCase> cases = {
      {"lexicalFormsOfOneFolder", {}, {"/tmp/plots", "/tmp/plots/", "/tmp//plots"}, {"/tmp/plots"}, {}},
      {"letterCaseMakesAnotherFolder", {"/tmp/plots"}, {"/TMP/plots", "/tmp/Plots"},
       {"/tmp/plots", "/TMP/plots", "/tmp/Plots"}, {"/tmp/plots", "/TMP/plots"}},
      {"backslashIsALetter", {}, {"Z:/tmp/plots", "z:\\TMP\\plots\\", "Z:\\tmp\\plots"},
       {"Z:/tmp/plots", "z:\\TMP\\plots\\", "Z:\\tmp\\plots"}, {"Z:/tmp/plots", "z:\\TMP\\plots\\"}},
  };
  return cases;
}

}  // namespace quorvex::ui::test
