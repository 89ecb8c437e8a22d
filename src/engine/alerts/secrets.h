#pragma once
// What a text that leaves for a person (a log line, the console, a notice) may
// not show: any secret the settings hold. Logs get pasted into chats and bug
// reports, and secrets reach texts by many roads: the HTTP client writes the
// webhook address, token included, into its descriptions of a failure (or
// the address a robot or a gateway redirected the post to, the token carried
// along, perhaps percent-encoded into a login page's address once or twice);
// a mail server may repeat the password it was given in its refusal. So the
// secrets are hidden wherever they occur in the text, not only where a
// channel expects them, and a text that holds none leaves unchanged.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace engine::alerts {

// What stands in a secret's place.
inline constexpr std::string_view kHidden = "***";

// A secret of fewer characters than this hides only where it stands whole:
// hiding every "5" of a text for a password "5" would garble every number.
inline constexpr std::size_t kHiddenAnywhereFrom = 8;

// Where a short secret stands whole.
enum class Whole {
  Component,  // a whole path segment or query value of an address ("/x/<s>/", "?a=<s>&")
  Word,       // a word of its own, not run together with letters or digits ("5" in "535" is none)
};

struct Secret {
  // The secret as configured first, then as other texts write it (a Python
  // literal escapes a control character, a bytes literal also every
  // non-ASCII byte). Whether it is short is decided on the first.
  std::vector<std::string> forms;
  Whole whole = Whole::Word;
};

// The secrets a robot's webhook address holds: each value of its query, and
// its last path segment where that is a token, not a word ("send"), or the
// id after a "hook" segment (a Feishu hook keeps its token there, whichever
// robot's field it was put in); with token_in_path (the Feishu field) the
// last segment whatever it holds. Each as the address writes it and as the
// server reads it (percent-decoded); the address also counts without white
// space at its ends, as the HTTP client trims it.
std::vector<std::string> address_secrets(std::string_view address, bool token_in_path);

// The text with every secret hidden wherever it occurs, in each of its
// forms, each byte of a form raw or percent-encoded once (%XX) or twice
// (%25XX), hex digits in either case: the client percent-encodes an address
// for the wire, and a login or captive-portal redirect carries the whole
// address as one encoded value. Occurrences that overlap or touch hide as one.
std::string hide_secrets(std::string_view text, const std::vector<Secret>& secrets);

}  // namespace engine::alerts
