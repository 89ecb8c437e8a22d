#include "engine/alerts/secrets.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>

#include "engine/alerts/alert_text.h"
#include "engine/common/utf8.h"

namespace engine::alerts {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool in(std::string_view set, unsigned char c) { return set.find(static_cast<char>(c)) != npos; }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

unsigned char hex_byte(std::string_view text, std::size_t pos) {
  return static_cast<unsigned char>(hex_value(text[pos]) * 16 + hex_value(text[pos + 1]));
}

// --- characters ---------------------------------------------------------------

// Non-ASCII punctuation and symbols next to which a word ends: Latin-1's,
// general punctuation, CJK punctuation, the full-width forms' punctuation.
bool is_punctuation(char32_t cp) {
  return (cp >= 0xA1 && cp <= 0xBF) || cp == 0xD7 || cp == 0xF7 || (cp >= 0x2010 && cp <= 0x205E) ||
         (cp >= 0x3001 && cp <= 0x303F) || (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF01 && cp <= 0xFF0F) ||
         (cp >= 0xFF1A && cp <= 0xFF20) || (cp >= 0xFF3B && cp <= 0xFF40) || (cp >= 0xFF5B && cp <= 0xFF65);
}

bool is_ascii_letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// Whether the non-ASCII character that starts at text[pos] is a letter
// (Hangul, Cyrillic, Chinese): neither white space nor punctuation. A broken
// sequence is none.
bool non_ascii_letter(std::string_view text, std::size_t pos) {
  if (space_at(text, pos) > 0) return false;
  try {
    return !is_punctuation(utf8::decode(text, pos));
  } catch (const std::invalid_argument&) {
    return false;
  }
}

// Characters as Python counts them; a broken sequence counts its bytes.
std::size_t characters(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// --- the secrets of an address ------------------------------------------------

// Where the address's path begins: the first "/" or "?" after the host (the
// host follows "://", or starts the text of an address without a scheme).
std::size_t path_start(std::string_view address) {
  const std::size_t scheme = address.find("://");
  const std::size_t host = scheme == npos ? 0 : scheme + 3;
  return std::min(address.find_first_of("/?#", host), address.size());
}

struct AddressParts {
  std::string_view path;   // up to the query or the fragment
  std::string_view query;  // without its "?", up to the fragment
};

AddressParts parts(std::string_view address) {
  const std::size_t end = std::min(address.find('#'), address.size());
  const std::size_t start = std::min(path_start(address), end);
  const std::size_t query = std::min(address.find('?', start), end);
  return {address.substr(start, query - start), query < end ? address.substr(query + 1, end - query - 1) : ""};
}

// The last non-empty segment of a path, where a hook keeps its token.
std::string_view last_segment(std::string_view path) {
  const std::size_t last = path.find_last_not_of('/');
  if (last == npos) return {};
  const std::size_t slash = path.rfind('/', last);
  return slash == npos ? std::string_view() : path.substr(slash + 1, last - slash);
}

// Calls member(value) for each member of a query that has a value.
template <class F>
void for_each_value(std::string_view query, F&& member) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view one = query.substr(0, amp);
    const std::size_t equals = one.find('=');
    if (equals != npos && equals + 1 < one.size()) member(one.substr(equals + 1));
    if (amp == npos) break;
    query.remove_prefix(amp + 1);
  }
}

// A component as the server reads it: every %XX as the byte it stands for.
std::string percent_decoded(std::string_view component) {
  std::string out;
  for (std::size_t i = 0; i < component.size(); ++i) {
    if (component[i] == '%' && i + 2 < component.size() && is_hex(component[i + 1]) && is_hex(component[i + 2])) {
      out += static_cast<char>(hex_byte(component, i + 1));
      i += 2;
    } else {
      out += component[i];
    }
  }
  return out;
}

// A last path segment longer than this is a token whatever it holds: no
// word of a robot's path is that long, and every robot's token is longer.
constexpr std::size_t kLongestWord = 23;

// Whether a path segment (as the server reads it) is a token rather than a
// word of the service's path ("send", "hook", "发送", "incoming-webhook"):
// it holds a digit, a sign, a blank or a control character, anything but
// letters of any script and the "-", "_" and "." that join words, or it is
// longer than a word. The robots' tokens (hex, UUIDs) always are.
bool looks_like_token(std::string_view segment) {
  std::size_t length = 0;
  for (std::size_t pos = 0; pos < segment.size(); ++length) {
    const auto c = static_cast<unsigned char>(segment[pos]);
    if (c >= 0x80) {
      if (!non_ascii_letter(segment, pos)) return true;
      (void)utf8::decode(segment, pos);
    } else if (is_ascii_letter(c) || in("-_.", c)) {
      ++pos;
    } else {
      return true;
    }
  }
  return length > kLongestWord;
}

// Whether a path's last segment is a hook's id: it follows a segment "hook",
// as in Feishu's /open-apis/bot/v2/hook/<id>, and may be made of letters alone.
bool is_hook_id(std::string_view path, std::string_view segment) {
  const std::string_view before = path.substr(0, static_cast<std::size_t>(segment.data() - path.data()));
  return last_segment(before) == "hook";
}

// --- a text as the server reads it --------------------------------------------

// One byte of a text as it reads percent-decoded: raw, %XX or %25XX.
struct Byte {
  unsigned char value;
  std::size_t begin;
  std::size_t end;
  bool escaped;
};

bool twice_escaped_at(std::string_view text, std::size_t pos) {
  return pos + 5 <= text.size() && text[pos] == '%' && text[pos + 1] == '2' && text[pos + 2] == '5' &&
         is_hex(text[pos + 3]) && is_hex(text[pos + 4]);
}

bool escaped_at(std::string_view text, std::size_t pos) {
  return pos + 3 <= text.size() && text[pos] == '%' && is_hex(text[pos + 1]) && is_hex(text[pos + 2]);
}

// The byte that begins at text[pos]; nothing at the end of the text.
std::optional<Byte> byte_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  if (twice_escaped_at(text, pos)) return Byte{hex_byte(text, pos + 3), pos, pos + 5, true};
  if (escaped_at(text, pos)) return Byte{hex_byte(text, pos + 1), pos, pos + 3, true};
  return Byte{static_cast<unsigned char>(text[pos]), pos, pos + 1, false};
}

// The byte that ends at text[pos]; nothing at the start of the text.
std::optional<Byte> byte_before(std::string_view text, std::size_t pos) {
  if (pos == 0) return std::nullopt;
  if (pos >= 5 && twice_escaped_at(text, pos - 5)) return Byte{hex_byte(text, pos - 2), pos - 5, pos, true};
  if (pos >= 3 && escaped_at(text, pos - 3)) return Byte{hex_byte(text, pos - 2), pos - 3, pos, true};
  return Byte{static_cast<unsigned char>(text[pos - 1]), pos - 1, pos, false};
}

// Where an occurrence of `form` that begins at text[start] may end, in
// ascending order, each of its bytes raw, %XX or %25XX; empty when none.
std::vector<std::size_t> ends_of(std::string_view text, std::size_t start, std::string_view form) {
  std::vector<std::size_t> at{start}, next;
  for (const char c : form) {
    const auto wanted = static_cast<unsigned char>(c);
    next.clear();
    for (const std::size_t pos : at) {
      if (pos >= text.size()) continue;
      if (text[pos] == c) next.push_back(pos + 1);
      if (escaped_at(text, pos) && hex_byte(text, pos + 1) == wanted) next.push_back(pos + 3);
      if (twice_escaped_at(text, pos) && hex_byte(text, pos + 3) == wanted) next.push_back(pos + 5);
    }
    if (next.empty()) return {};
    std::sort(next.begin(), next.end());
    next.erase(std::unique(next.begin(), next.end()), next.end());
    std::swap(at, next);
  }
  return at;
}

// --- where a short secret stands whole ----------------------------------------

// What shows that a query value ends: the next member, the fragment, or what
// ends a quoted address, a bracket, an escape in a quoted text.
constexpr std::string_view kValueEnds = " \t\n\r\f\v'\"<>()[]{}\\&#";
// A path segment ends also at the next segment and at the query.
constexpr std::string_view kSegmentEnds = " \t\n\r\f\v'\"<>()[]{}\\&#/?";
// Punctuation a sentence may set right after an address.
constexpr std::string_view kTrailing = ".,;:!?";

// Whether a component that reaches up to text[pos] ends there.
bool component_ends(std::string_view text, std::size_t pos, std::string_view ends) {
  std::optional<Byte> next = byte_at(text, pos);
  if (!next || in(ends, next->value)) return true;
  std::size_t after = pos;
  while (next && in(kTrailing, next->value)) {
    after = next->end;
    next = byte_at(text, after);
  }
  return after > pos && (!next || in(ends, next->value));
}

// Whether text[pos] starts the value of a query member ("?name=" or "&name=").
bool value_starts(std::string_view text, std::size_t pos) {
  std::optional<Byte> before = byte_before(text, pos);
  if (!before || before->value != '=') return false;
  while ((before = byte_before(text, before->begin))) {
    if (before->value == '?' || before->value == '&') return true;
    if (before->value == '=' || in(kValueEnds, before->value)) return false;
  }
  return false;
}

bool stands_as_component(std::string_view text, std::size_t begin, std::size_t end) {
  const std::optional<Byte> before = byte_before(text, begin);
  if (before && before->value == '/' && component_ends(text, end, kSegmentEnds)) return true;
  return value_starts(text, begin) && component_ends(text, end, kValueEnds);
}

// These run two words into one ("5.7.8", "pass-word").
constexpr std::string_view kJoiners = ".-";

enum class Side { Apart, Joiner, Word };

// What a neighbouring byte makes of a word: an ASCII letter, digit or "_",
// or a character of another script that is neither white space nor
// punctuation, continues it. char_start is where the byte's character begins.
Side side(std::string_view text, const Byte& b, std::size_t char_start) {
  if (b.value < 0x80) {
    if ((b.value >= '0' && b.value <= '9') || is_ascii_letter(b.value) || b.value == '_') return Side::Word;
    return in(kJoiners, b.value) ? Side::Joiner : Side::Apart;
  }
  return b.escaped || non_ascii_letter(text, char_start) ? Side::Word : Side::Apart;
}

std::size_t char_before(std::string_view text, std::size_t pos) {
  std::size_t p = pos - 1;
  while (p > 0 && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80) --p;
  return p;
}

Side side_before(std::string_view text, std::size_t pos, std::optional<Byte>& b) {
  b = byte_before(text, pos);
  return b ? side(text, *b, b->escaped ? b->begin : char_before(text, pos)) : Side::Apart;
}

Side side_after(std::string_view text, std::size_t pos, std::optional<Byte>& b) {
  b = byte_at(text, pos);
  return b ? side(text, *b, b->begin) : Side::Apart;
}

// Whether text[pos - 1] ends an escape of a Python literal ("\n", "\\", "\xe4"):
// a server's reply reaches the text that way, its line breaks as "\n".
bool escape_ends(std::string_view text, std::size_t pos) {
  if (pos >= 2 && text[pos - 2] == '\\' && in("abfnrtv\\'\"", static_cast<unsigned char>(text[pos - 1]))) return true;
  return pos >= 4 && text[pos - 4] == '\\' && text[pos - 3] == 'x' && is_hex(text[pos - 2]) && is_hex(text[pos - 1]);
}

bool stands_as_word(std::string_view text, std::size_t begin, std::size_t end) {
  std::optional<Byte> b, beyond;
  if (!escape_ends(text, begin)) {
    const Side before = side_before(text, begin, b);
    if (before == Side::Word || (before == Side::Joiner && side_before(text, b->begin, beyond) == Side::Word)) {
      return false;
    }
  }
  const Side after = side_after(text, end, b);
  return !(after == Side::Word || (after == Side::Joiner && side_after(text, b->end, beyond) == Side::Word));
}

bool stands_whole(std::string_view text, std::size_t begin, std::size_t end, Whole whole) {
  return whole == Whole::Component ? stands_as_component(text, begin, end) : stands_as_word(text, begin, end);
}

}  // namespace

std::vector<std::string> address_secrets(std::string_view address, bool token_in_path) {
  std::vector<std::string> found;
  const auto add = [&](std::string_view written) {
    for (std::string form : {std::string(written), percent_decoded(written)}) {
      if (std::find(found.begin(), found.end(), form) == found.end()) found.push_back(std::move(form));
    }
  };
  for (const std::string_view form : {address, strip(address)}) {
    const AddressParts address_parts = parts(form);
    for_each_value(address_parts.query, add);
    const std::string_view segment = last_segment(address_parts.path);
    if (segment.empty()) continue;
    if (token_in_path || is_hook_id(address_parts.path, segment) || looks_like_token(percent_decoded(segment))) {
      add(segment);
    }
  }
  return found;
}

std::string hide_secrets(std::string_view text, const std::vector<Secret>& secrets) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (const Secret& secret : secrets) {
    if (secret.forms.empty() || secret.forms.front().empty()) continue;
    const bool anywhere = characters(secret.forms.front()) >= kHiddenAnywhereFrom;
    for (const std::string& form : secret.forms) {
      if (form.empty()) continue;
      for (std::size_t start = 0; start < text.size(); ++start) {
        if (text[start] != form.front() && text[start] != '%') continue;
        const std::vector<std::size_t> ends = ends_of(text, start, form);
        // The longest occurrence, or for a short secret the longest that stands whole.
        const auto end = std::find_if(ends.rbegin(), ends.rend(), [&](std::size_t e) {
          return anywhere || stands_whole(text, start, e, secret.whole);
        });
        if (end != ends.rend()) spans.emplace_back(start, *end);
      }
    }
  }
  if (spans.empty()) return std::string(text);
  std::sort(spans.begin(), spans.end());
  // A secret that is no whole UTF-8 text (a value percent-decoded to a part
  // of a character) hides whole characters, so the text stays text.
  const auto continues = [&](std::size_t pos) {
    return pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80;
  };
  std::string out;
  std::size_t shown = 0;  // text before this is written out or hidden
  for (std::size_t i = 0; i < spans.size();) {
    std::size_t begin = spans[i].first;
    while (begin > shown && continues(begin)) --begin;
    std::size_t end = std::max(shown, spans[i].second);
    for (++i;; ++i) {
      while (continues(end)) ++end;
      if (i == spans.size() || spans[i].first > end) break;
      end = std::max(end, spans[i].second);
    }
    out.append(text.substr(shown, begin - shown)).append(kHidden);
    shown = end;
  }
  return out.append(text.substr(shown));
}

}  // namespace engine::alerts
