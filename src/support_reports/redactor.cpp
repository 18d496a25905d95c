// Masking of what must not leave the machine. Outside text is only ever matched with PCRE2
// (compiled with JIT), never with std::regex.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "support_reports/support_reports.hpp"
#include "util/text.hpp"

namespace support_reports {
namespace {

constexpr std::string_view REDACTED = "[redacted]";
constexpr std::string_view APPDATA = "<appdata>";
constexpr std::string_view USER = "[user]";

struct Pattern {
  pcre2_code* code = nullptr;
  bool jit = false;
};

Pattern compile(std::string_view pattern, std::uint32_t options) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  Pattern p;
  p.code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error, &offset,
                         nullptr);
  if (p.code) p.jit = pcre2_jit_compile(p.code, PCRE2_JIT_COMPLETE) == 0;
  return p;
}

struct Owned {
  explicit Owned(Pattern p) : pattern(p) {}
  ~Owned() {
    if (pattern.code) pcre2_code_free(pattern.code);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Pattern pattern;
};

// The three secret shapes. The pair starts at a word's beginning: it finds the same matches
// as an unanchored word run, but a long word is scanned once instead of once per position.
const Pattern& secret() {
  static const Pattern p = compile(
      R"(authorization["']?\s*:\s*["']?bearer[^\r\n]*)"
      R"(|\b[a-f0-9]{64}\b)"
      R"(|(?<!\w)\w*(?:token|secret|password)["']?\s*[:=]\s*["']?[^"'\s,;}]+)",
      PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS | PCRE2_MULTILINE);
  return p;
}

const Pattern& home() {
  static const Pattern p = compile(R"((?:[a-z]:[\\/]+users[\\/]+|/(?:home|Users)/)[^\\/\s"<>]+)",
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS);
  return p;
}

// Every non-overlapping match, scanning from the start, replaced by `with`. Redaction fails
// closed: when the engine cannot go on (no expression, no memory, a match or depth limit),
// what it has not looked at yet may hold a secret, so the rest of the text is masked whole.
std::string replace_matches(const Pattern& p, const std::string& subject, std::string_view with) {
  if (subject.empty()) return subject;
  if (!p.code) return std::string(REDACTED);
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(p.code, nullptr), &pcre2_match_data_free);
  if (!data) return std::string(REDACTED);
  std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)> context(
      pcre2_match_context_create(nullptr), &pcre2_match_context_free);
  std::unique_ptr<pcre2_jit_stack, decltype(&pcre2_jit_stack_free)> stack(nullptr, &pcre2_jit_stack_free);
  if (p.jit && context) {
    stack.reset(pcre2_jit_stack_create(32 * 1024, 4 * 1024 * 1024, nullptr));
    if (stack) pcre2_jit_stack_assign(context.get(), nullptr, stack.get());
  }
  auto bytes = reinterpret_cast<PCRE2_SPTR>(subject.data());
  std::string out;
  std::size_t copied = 0, at = 0;
  bool changed = false;
  while (at <= subject.size()) {
    int rc = pcre2_match(p.code, bytes, subject.size(), at, PCRE2_NO_UTF_CHECK, data.get(), context.get());
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) return out.append(REDACTED);  // `out` holds the finished part before `copied`
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
    std::size_t start = ov[0], end = ov[1];
    if (!changed) out.reserve(subject.size());
    changed = true;
    out.append(subject, copied, start - copied);
    out.append(with);
    copied = end;
    if (end == start) {
      // An empty match: step over one character so the scan moves on.
      if (end >= subject.size()) break;
      std::size_t next = end + 1;
      while (next < subject.size() && (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80) ++next;
      out.append(subject, end, next - end);
      copied = next;
      at = next;
    } else {
      at = end;
    }
  }
  if (!changed) return subject;
  out.append(subject, copied, std::string::npos);
  return out;
}

void replace_literal(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty() || text.size() < what.size()) return;
  std::size_t at = text.find(what);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  while (at != std::string::npos) {
    out.append(text, copied, at - copied);
    out.append(with);
    copied = at + what.size();
    at = text.find(what, copied);
  }
  out.append(text, copied, std::string::npos);
  text = std::move(out);
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !util::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// The login name as a whole word; every ASCII character that is not a letter or digit is
// escaped, which PCRE2 always reads literally.
std::string whole_word(std::string_view name) {
  std::string pattern = "\\b";
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    bool plain = u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!plain) pattern += '\\';
    pattern += c;
  }
  pattern += "\\b";
  return pattern;
}

template <class J>
void redact_value(const Redactor& r, J& v) {
  if (v.is_string()) {
    v = r.text(v.template get_ref<const std::string&>());
  } else if (v.is_array()) {
    for (auto& e : v) redact_value(r, e);
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      std::string key = util::to_lower_ascii(it.key());
      bool secret_key = key.find("token") != std::string::npos || key.find("secret") != std::string::npos ||
                        key.find("password") != std::string::npos || key.find("authorization") != std::string::npos;
      if (secret_key)
        it.value() = std::string(REDACTED);
      else
        redact_value(r, it.value());
    }
  }
}

}  // namespace

Redactor::Redactor(std::vector<std::string> literals) {
  for (auto& l : literals)
    if (!l.empty()) literals_.push_back(std::move(l));
}

std::string Redactor::text(std::string_view input) const {
  std::string t;
  t.reserve(input.size());
  for (char c : input)
    if (c != '\0') t.push_back(c);
  // Matching needs UTF-8; what the report carries is text anyway.
  if (!util::is_valid_utf8(t)) t = util::lossy_utf8(t);
  for (const auto& l : literals_) replace_literal(t, l, REDACTED);
  t = replace_matches(secret(), t, REDACTED);
  for (const char* name : {"HOME", "USERPROFILE", "APPDATA", "LOCALAPPDATA"}) {
    auto v = env_text(name);
    if (!v || v->size() < 4) continue;
    replace_literal(t, *v, APPDATA);
    std::string slashed = *v;
    for (char& c : slashed)
      if (c == '\\') c = '/';
    replace_literal(t, slashed, APPDATA);
  }
  t = replace_matches(home(), t, APPDATA);
  for (const char* name : {"USER", "USERNAME"}) {
    auto v = env_text(name);
    // A one- or two-letter name would mask ordinary words all over the report.
    if (!v || v->size() < 3) continue;
    Owned word(compile(whole_word(*v), PCRE2_UTF | PCRE2_UCP));
    if (!word.pattern.code) continue;
    t = replace_matches(word.pattern, t, USER);
  }
  return t;
}

void Redactor::value(Json& v) const { redact_value(*this, v); }
void Redactor::value(Ordered& v) const { redact_value(*this, v); }

}  // namespace support_reports
