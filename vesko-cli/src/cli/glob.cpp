/*
 * Compiles shell-style patterns into token lists and tests backup paths against them.
 * Glob::compile reads a pattern left to right and folds a "**" and the slashes beside it into one
 * token; match_from then walks tokens and text together, backtracking over the possible lengths of
 * a run. ExcludeRules compiles its patterns once, adds the bare-name and folder tests to them, and
 * stops at the first rule that hits. Glob positions count Unicode scalars, not bytes.
 */
#include "cli/glob.hpp"

#include "cli/text.hpp"

namespace vesko::cli {

std::optional<Glob> Glob::compile(std::string_view pattern) {
  const std::u32string p = utf8_scalars(pattern);
  Glob g;
  auto& out = g.tokens_;
  const std::size_t n = p.size();
  for (std::size_t i = 0; i < n;) {
    const char32_t c = p[i];
    if (c == U'*') {
      std::size_t run = 0;
      while (i + run < n && p[i + run] == U'*') ++run;
      if (run >= 3) return std::nullopt;
      if (run == 1) {
        out.push_back({Kind::AnyRun});
        ++i;
        continue;
      }
      // A "**" must fill a whole component, so "a**" and "**b" do not compile. The two flags also
      // guarantee the slashes that the branches below step over or pop.
      const bool at_start = i == 0 || p[i - 1] == U'/';
      const bool at_end = i + 2 == n || p[i + 2] == U'/';
      if (!at_start || !at_end) return std::nullopt;
      const bool first = i == 0;
      const bool last = i + 2 == n;
      const bool prev_dirs =
          !out.empty() && (out.back().kind == Kind::AnyDirs || out.back().kind == Kind::SlashDirs);
      if (first && last) {
        out.push_back({Kind::AnyRun});
        i += 2;
      } else if (first) {  // "**/..."
        out.push_back({Kind::AnyDirs});
        // Steps over the "/" as well, because AnyDirs itself matches up to and including a slash.
        i += 3;
      } else if (prev_dirs) {
        // "**/**" repeats what the previous token already allows.
        if (last) {
          out.push_back({Kind::AnyRun});
          i += 2;
        } else {
          i += 3;
        }
      } else {
        out.pop_back();  // the "/" before the "**"
        if (last) {
          out.push_back({Kind::SlashAll});
          i += 2;
        } else {
          out.push_back({Kind::SlashDirs});
          i += 3;
        }
      }
      continue;
    }
    if (c == U'?') {
      out.push_back({Kind::AnyChar});
      ++i;
      continue;
    }
    if (c == U'[') {
      Token t{Kind::Class};
      std::size_t j = i + 1;
      if (j < n && p[j] == U'!') {
        t.negated = true;
        ++j;
      }
      const std::size_t body = j;
      bool closed = false;
      while (j < n) {
        // A "]" in first place, also after "!", is a member of the set and does not close it:
        // "[]a]" holds "]" and "a".
        if (p[j] == U']' && j > body) {
          closed = true;
          break;
        }
        // A "-" just before the closing "]" is an ordinary member, so "[a-]" holds "a" and "-",
        // while "[a-c]" is one range.
        if (j + 2 < n && p[j + 1] == U'-' && p[j + 2] != U']') {
          t.ranges.emplace_back(p[j], p[j + 2]);
          j += 3;
        } else {
          t.ranges.emplace_back(p[j], p[j]);
          ++j;
        }
      }
      if (!closed) return std::nullopt;
      out.push_back(std::move(t));
      i = j + 1;
      continue;
    }
    out.push_back({Kind::Literal, c});
    ++i;
  }
  return g;
}

bool Glob::matches(std::string_view text) const { return matches(utf8_scalars(text)); }

bool Glob::matches(const std::u32string& text) const {
  // memo[(tok * (len + 1)) + pos]: 0 unknown, 1 match, -1 no match; bounds the work to
  // tokens x positions whatever the number of stars.
  std::vector<signed char> memo((tokens_.size() + 1) * (text.size() + 1), 0);
  return match_from(0, 0, text, memo);
}

// Tells whether the tokens from tok on match the text from pos to its very end. Needs pos <=
// text.size() and a memo sized for this text. Each pair of tok and pos is worked out once; later
// visits read the stored result.
bool Glob::match_from(std::size_t tok, std::size_t pos, const std::u32string& text,
                      std::vector<signed char>& memo) const {
  const std::size_t len = text.size();
  if (tok == tokens_.size()) return pos == len;
  // The reference stays valid through the recursion because the memo is never resized.
  signed char& slot = memo[tok * (len + 1) + pos];
  if (slot != 0) return slot > 0;
  const Token& t = tokens_[tok];
  bool ok = false;
  switch (t.kind) {
    case Kind::Literal:
      ok = pos < len && text[pos] == t.ch && match_from(tok + 1, pos + 1, text, memo);
      break;
    case Kind::AnyChar:
      ok = pos < len && match_from(tok + 1, pos + 1, text, memo);
      break;
    case Kind::Class:
      if (pos < len) {
        bool in = false;
        for (const auto& [lo, hi] : t.ranges) in = in || (text[pos] >= lo && text[pos] <= hi);
        ok = in != t.negated && match_from(tok + 1, pos + 1, text, memo);
      }
      break;
    case Kind::AnyRun:
      // Tries the empty run first and then longer ones, up to the end of the text, until the rest
      // matches.
      for (std::size_t end = pos; end <= len && !ok; ++end)
        ok = match_from(tok + 1, end, text, memo);
      break;
    case Kind::AnyDirs:
      ok = match_from(tok + 1, pos, text, memo);
      for (std::size_t end = pos + 1; end <= len && !ok; ++end)
        ok = text[end - 1] == U'/' && match_from(tok + 1, end, text, memo);
      break;
    case Kind::SlashDirs:
      if (pos < len && text[pos] == U'/') {
        for (std::size_t end = pos + 1; end <= len && !ok; ++end)
          ok = text[end - 1] == U'/' && match_from(tok + 1, end, text, memo);
      }
      break;
    case Kind::SlashAll:
      ok = pos < len && text[pos] == U'/' && tok + 1 == tokens_.size();
      if (!ok && pos < len && text[pos] == U'/') {
        for (std::size_t end = pos + 1; end <= len && !ok; ++end)
          ok = match_from(tok + 1, end, text, memo);
      }
      break;
  }
  slot = ok ? 1 : -1;
  return ok;
}

std::optional<std::string> bare_name_of(std::string_view pattern) {
  while (pattern.substr(0, 3) == "**/") pattern.remove_prefix(3);
  while (pattern.size() >= 3 && pattern.substr(pattern.size() - 3) == "/**")
    pattern.remove_suffix(3);
  if (pattern.empty() || pattern.find_first_of("*/") != std::string_view::npos) return std::nullopt;
  return std::string(pattern);
}

ExcludeRules::ExcludeRules(const std::vector<std::string>& patterns) {
  rules_.reserve(patterns.size());
  for (const auto& p : patterns) {
    // A pattern that does not compile leaves glob empty but may still exclude by bare name, as
    // "a[b" does.
    Rule rule{Glob::compile(p), bare_name_of(p), false, std::nullopt};
    if (p.starts_with('/')) {
      rule.absolute = true;
      // "/a/b/**" excludes everything below /a/b, so /a/b itself is pruned rather than listed.
      std::string_view stem = p;
      while (stem.size() > 3 && stem.ends_with("/**")) stem.remove_suffix(3);
      if (stem.size() < p.size()) rule.folder = Glob::compile(stem);
      has_absolute_ = true;
    }
    rules_.push_back(std::move(rule));
  }
}

namespace {

// One path in both forms the rules need, converted once for all of them. The scalars are built
// from text, so text must stay declared first.
struct PathText {
  std::string text;
  std::u32string scalars;
  explicit PathText(std::string_view path) : text(lossy_utf8(path)), scalars(utf8_scalars(text)) {}
};

// Compares whole components: "/src/cache/x" has "cache", "/src/cache2" does not. The leading slash
// yields an empty component, which no bare name equals.
bool has_component(std::string_view text, std::string_view name) {
  while (!text.empty()) {
    const std::size_t cut = text.find('/');
    if (text.substr(0, cut) == name) return true;
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  return false;
}

}  // namespace

bool ExcludeRules::is_excluded(std::string_view below, std::string_view absolute) const {
  if (rules_.empty()) return false;
  const PathText rel(below);
  std::optional<PathText> abs;
  if (has_absolute_) abs.emplace(absolute);
  for (const auto& rule : rules_) {
    // Dereferencing abs is sound because the constructor sets has_absolute_ with the first
    // absolute rule.
    const PathText& path = rule.absolute ? *abs : rel;
    if (rule.glob && rule.glob->matches(path.scalars)) return true;
    if (rule.folder && rule.folder->matches(path.scalars)) return true;
    if (rule.bare_name && has_component(path.text, *rule.bare_name)) return true;
  }
  return false;
}

// Compiles the patterns on every call; a walk over many entries should keep one ExcludeRules
// instead.
bool is_excluded(std::string_view below, std::string_view absolute,
                 const std::vector<std::string>& patterns) {
  return ExcludeRules(patterns).is_excluded(below, absolute);
}

}  // namespace vesko::cli
