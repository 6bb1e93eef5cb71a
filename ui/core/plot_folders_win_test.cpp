#include "ui/test/folder_spellings.hpp"

namespace quorvex::ui::test {

// Letter case and the separator make no other folder; the picker's '/' is
// shown and stored as '\'.
const std::vector<FolderSpellingCase>& folderSpellingCases() {
  static const std::vector<FolderSpellingCase> cases = {
      {"threeSpellingsOfOneFolder", {}, {"Z:/tmp/plots", "z:\\TMP\\plots\\", "Z:\\tmp\\plots"}, {"Z:\\tmp\\plots"}, {}},
      {"storedWithSlashesByAnEarlierRelease", {"Z:/tmp/plots", "Z:\\other"}, {"z:\\tmp\\PLOTS"},
       {"Z:/tmp/plots", "Z:\\other"}, {"Z:\\other"}},
      {"storedWithBackslashes", {"Z:\\tmp\\plots"}, {"Z:/TMP/plots/"}, {"Z:\\tmp\\plots"}, {}},
      {"anotherFolder", {}, {"Z:/tmp/plots", "Z:/tmp/plots2", "Y:/tmp/plots"},
       {"Z:\\tmp\\plots", "Z:\\tmp\\plots2", "Y:\\tmp\\plots"}, {"Z:\\tmp\\plots", "Z:\\tmp\\plots2"}},
  };
  return cases;
}

}  // namespace quorvex::ui::test
