// Shell-style glob patterns for the backup exclusions. "?" is one character, "*" any run
// (crossing "/"), "**" as a whole path component any run of whole components, "[...]" and
// "[!...]" a character set. Matching is on Unicode scalars, case-sensitive, over the whole text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesko::cli {

class Glob {
 public:
  // None when the pattern does not compile: "***", a "**" inside a component, an unclosed "[".
  static std::optional<Glob> compile(std::string_view pattern);

  bool matches(std::string_view text) const;
  bool matches(const std::u32string& text) const;

 private:
  enum class Kind {
    Literal,
    AnyChar,    // ?
    AnyRun,     // *, and a lone **
    Class,      // [...]
    AnyDirs,    // leading **/ : nothing, or any run that ends in "/"
    SlashDirs,  // /**/ : "/", or "/" any run "/"
    SlashAll,   // trailing /** : "/" then anything
  };
  struct Token {
    Kind kind;
    char32_t ch = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges = {};
  };

  bool match_from(std::size_t tok, std::size_t pos, const std::u32string& text,
                  std::vector<signed char>& memo) const;

  std::vector<Token> tokens_;
};

// The exclusion test of the folder walk: a compiled list of patterns, tried in order. A pattern
// that begins with "/" is matched against the entry's canonical absolute path, as written (one
// ending in "/**" also excludes the folder it names, so that folder is never listed); every other
// pattern against the entry's path below the walked folder.
class ExcludeRules {
 public:
  explicit ExcludeRules(const std::vector<std::string>& patterns);

  // Both paths as bytes: `below` as the walk shows it ("/sub/file"), `absolute` in full.
  bool is_excluded(std::string_view below, std::string_view absolute) const;

 private:
  struct Rule {
    std::optional<Glob> glob;
    std::optional<std::string> bare_name;
    bool absolute = false;
    std::optional<Glob> folder;  // what an absolute "<folder>/**" names as the folder itself
  };
  std::vector<Rule> rules_;
  bool has_absolute_ = false;
};

// The bare name a pattern stands for: leading "**/" and trailing "/**" removed (repeatedly);
// none when the rest is empty or holds "*" or "/".
std::optional<std::string> bare_name_of(std::string_view pattern);

bool is_excluded(std::string_view below, std::string_view absolute,
                 const std::vector<std::string>& patterns);

}  // namespace vesko::cli
