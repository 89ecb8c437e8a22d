/*
 * Decides what one check outcome does to a target's up/down status, and names and assigns the
 * state files of user-defined targets. Names are reduced by sanitize_name, then made into the
 * plain file name or the target's own file name. choose_state_files works in two passes. The first
 * settles each target that its file records or times decide, and notes which plain files are
 * claimed. The second gives each unclaimed plain file to the first target left that shares it.
 */
#include "engine/monitor/target_state.h"

#include <set>
#include <stdexcept>

#include "engine/common/file_name.h"
#include "engine/common/utf8.h"

namespace engine {
namespace {

constexpr std::string_view kCustomPrefix = "custom_";
constexpr std::string_view kCustomSuffix = "_state.json";
// Marks a file of its own; a long name's shortened file has "-" in its place,
// and a kept name neither, so the three kinds of name never meet.
constexpr char kOwnSeparator = '~';

}  // namespace

Transition decide(std::string_view stored_status, bool success) {
  if (success) return stored_status == kDown ? Transition::Recovered : Transition::StaysUp;
  return stored_status == kUp ? Transition::WentDown : Transition::AlreadyDown;
}

std::string sanitize_name(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const std::size_t start = i;
    // decode moves i past one code point, so start..i spans its original bytes and a kept
    // character is copied unchanged.
    const char32_t cp = utf8::decode(utf8, i);
    const bool ascii_word = (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || cp == '_';
    const bool ideograph = cp >= 0x4E00 && cp <= 0x9FFF;
    if (ascii_word || ideograph) {
      out.append(utf8.substr(start, i - start));
    } else {
      out.push_back('_');
    }
  }
  // Example: "__a-b__" becomes "__a_b__", first is 2 and last is 4, giving "a_b"; a name of only
  // dropped characters gives an empty string.
  const auto first = out.find_first_not_of('_');
  if (first == std::string::npos) return {};
  const auto last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

std::string custom_state_file(std::string_view name) {
  return fit_file_name(kCustomPrefix, sanitize_name(name), kCustomSuffix);
}

std::string own_custom_state_file(std::string_view name) {
  return marked_file_name(kCustomPrefix, sanitize_name(name), name, kCustomSuffix, kOwnSeparator);
}

std::vector<StateFile> choose_state_files(const std::vector<StateFileFinding>& targets, bool case_blind) {
  const auto file_key = [case_blind](const std::string& file) { return case_blind ? case_blind_key(file) : file; };
  // A plain file that records its owner is that target's, and no other's.
  const auto recorded = [](const std::string& owner, const std::string& name) {
    return owner == name ? StateFile::Plain : StateFile::Own;
  };
  // An empty entry means rules 1 to 3 left the target open for the second pass.
  std::vector<std::optional<StateFile>> settled(targets.size());
  std::set<std::string> taken;  // the plain files given so far, by file_key
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const StateFileFinding& t = targets[i];
    if (t.owner) {
      settled[i] = recorded(*t.owner, t.name);  // 1
    } else if (t.own_saved && (!t.plain_saved || *t.own_saved >= *t.plain_saved)) {
      settled[i] = StateFile::Own;  // 2
    } else if (t.earlier_owner && file_key(custom_state_file(*t.earlier_owner)) == file_key(t.plain_file)) {
      settled[i] = recorded(*t.earlier_owner, t.name);  // 3
    }
    // Every plain file settled in the first pass is claimed before any rule 4 choice, so a
    // later-listed owner keeps it.
    if (settled[i] == StateFile::Plain) taken.insert(file_key(t.plain_file));
  }
  std::vector<StateFile> chosen;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (!settled[i]) {  // 4
      // insert succeeds only for the first open target with that key; open targets "a b" and "a-b"
      // share custom_a_b_state.json, so the first gets Plain and the second Own.
      settled[i] = taken.insert(file_key(targets[i].plain_file)).second ? StateFile::Plain : StateFile::Own;
    }
    chosen.push_back(*settled[i]);
  }
  return chosen;
}

}  // namespace engine
