/*
 * Reads a version text in one pass from left to right and reduces it to its short form.
 * parse_version drives a VersionReader through the parts in their fixed order, keeps the first
 * three release numbers and the pre-release, and checks the other parts only for their form. A
 * valid text is printed anew from those numbers, so leading zeros vanish. An invalid one falls
 * back to a second reader that copies the leading three numbers as written, or gives the whole
 * text back.
 */
#include "ruvo/util/ruvo_version.hpp"

#include <charconv>
#include <vector>

namespace ruvo::util {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_separator(char c) { return c == '-' || c == '_' || c == '.'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A reader over a version text by the version scheme of Python packages
// (PEP 440), letters in any case. Each optional part either matches as a
// whole or leaves the position where it was.
class VersionReader {
 public:
  explicit VersionReader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }

  void skip_spaces() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  }

  // Only the text is lowered, so `c` must be given in lower case: 'v' matches "V", but 'V' would
  // match nothing.
  bool accept(char c) {
    if (pos_ < text_.size() && lower(text_[pos_]) == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool accept_separator() {
    if (pos_ < text_.size() && is_separator(text_[pos_])) {
      ++pos_;
      return true;
    }
    return false;
  }

  // The longest of `words` that follows, consumed; empty when none does.
  std::string_view accept_word(std::initializer_list<std::string_view> words) {
    std::string_view best;
    for (const auto word : words) {
      // The length test also keeps the comparison below inside the text. Skipping words no longer
      // than the best one makes the order of the list irrelevant: "preview" wins over "pre".
      if (word.size() <= best.size() || text_.size() - pos_ < word.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < word.size(); ++i) same = same && lower(text_[pos_ + i]) == word[i];
      if (same) best = word;
    }
    pos_ += best.size();
    return best;
  }

  // May be empty, which callers use as the sign that no number follows. The result is a view into
  // the text, not a copy.
  std::string_view digits() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  std::size_t position() const { return pos_; }
  void rewind(std::size_t position) { pos_ = position; }
  // Past the end this gives NUL, which is no digit, letter or separator, so loops that test it
  // stop there.
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// None for an empty run and for a value beyond 64 bits; leading zeros are fine, "05" gives 5.
std::optional<std::uint64_t> number_of(std::string_view digits) {
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<ParsedVersion> parse_version(std::string_view text) {
  VersionReader in(text);
  in.skip_spaces();
  in.accept('v');

  // Epoch ("N!") or the first release number.
  std::vector<std::string_view> release{in.digits()};
  if (release.front().empty()) return std::nullopt;
  // The number just read was an epoch: it is dropped without being converted, and the release
  // starts after the mark. "1!2.5.4" leaves 2, 5 and 4.
  if (in.accept('!')) {
    release.front() = in.digits();
    if (release.front().empty()) return std::nullopt;
  }
  // The dot is taken only with a digit behind it, so that ".post1" or ".dev3" stays whole for the
  // parts below.
  while (in.peek() == '.' && is_digit(in.peek(1))) {
    in.accept('.');
    release.push_back(in.digits());
  }

  ParsedVersion version;
  std::uint64_t* const fields[] = {&version.major, &version.minor, &version.micro};
  for (std::size_t i = 0; i < release.size(); ++i) {
    // Numbers after the third are converted too, though not stored, so an overflow in any of them
    // rejects the text.
    const auto number = number_of(release[i]);
    if (!number) return std::nullopt;
    if (i < 3) *fields[i] = *number;
  }

  // Pre-release: separator, tag, separator, number, each but the tag optional.
  {
    const std::size_t start = in.position();
    in.accept_separator();
    const std::string_view tag = in.accept_word({"alpha", "a", "beta", "b", "preview", "pre", "c", "rc"});
    if (tag.empty()) {
      // The separator may belong to a later part, as in "2.5.4-1" or "2.5.4.post1", so it has to
      // be given back.
      in.rewind(start);
    } else {
      ParsedVersion::PreRelease pre;
      pre.tag = tag == "alpha" || tag == "a" ? "a" : tag == "beta" || tag == "b" ? "b" : "rc";
      const std::size_t after_tag = in.position();
      in.accept_separator();
      const std::string_view number = in.digits();
      if (number.empty()) {
        in.rewind(after_tag);
        in.accept_separator();  // a separator may end the part without a number
      } else {
        const auto value = number_of(number);
        if (!value) return std::nullopt;
        pre.number = *value;
      }
      version.pre = pre;
    }
  }

  // Post-release: "-N", or separator, post/rev/r, separator, number.
  {
    const std::size_t start = in.position();
    // This form needs the hyphen itself; the other separators must be followed by a word.
    if (in.peek() == '-' && is_digit(in.peek(1))) {
      in.accept('-');
      in.digits();
    } else {
      in.accept_separator();
      if (in.accept_word({"post", "rev", "r"}).empty()) {
        in.rewind(start);
      } else {
        in.accept_separator();
        in.digits();
      }
    }
  }

  // Development release: separator, dev, separator, number.
  {
    const std::size_t start = in.position();
    in.accept_separator();
    if (in.accept_word({"dev"}).empty()) {
      in.rewind(start);
    } else {
      in.accept_separator();
      in.digits();
    }
  }

  // Local part: "+" and runs of letters and digits joined by separators.
  if (in.accept('+')) {
    // Runs and separators must alternate, starting and ending with a run: "+local..x" fails at the
    // second dot, and a bare "+" fails after the loop.
    bool expect_run = true;
    while (!in.at_end() && !is_space(in.peek())) {
      if (expect_run) {
        if (!is_alnum(in.peek())) return std::nullopt;
        while (is_alnum(in.peek())) in.rewind(in.position() + 1);
        expect_run = false;
      } else {
        if (!in.accept_separator()) return std::nullopt;
        expect_run = true;
      }
    }
    if (expect_run) return std::nullopt;
  }

  in.skip_spaces();
  // Whatever no part consumed makes the text invalid. In "2.5.4-custom" the "c" is read as a
  // pre-release tag, and the remaining "ustom" leads to the rejection here.
  if (!in.at_end()) return std::nullopt;
  return version;
}

std::string _ruvo_short_version_from_version(const ParsedVersion& version) {
  std::string text =
      std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.micro);
  if (version.pre) text += version.pre->tag + std::to_string(version.pre->number);
  return text;
}

std::string _ruvo_short_version_from_str(std::string_view version) {
  if (const auto parsed = parse_version(version)) return ruvo_short_version(*parsed);
  // Not a valid version: keep a leading "digits.digits.digits" as written.
  VersionReader in(version);
  for (int part = 0; part < 3; ++part) {
    // This path skips neither blanks nor a "v", so "v2.5.4-x" comes back whole, while "02.5.4-x"
    // gives "02.5.4" with its zero kept.
    if (part > 0 && !in.accept('.')) return std::string(version);
    if (in.digits().empty()) return std::string(version);
  }
  return std::string(version.substr(0, in.position()));
}

std::string ruvo_short_version(const ParsedVersion& version) { return _ruvo_short_version_from_version(version); }

std::string ruvo_short_version(std::string_view version) { return _ruvo_short_version_from_str(version); }

}  // namespace ruvo::util
