#pragma once
// The per-target up/down state machine and the naming of state files.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

inline constexpr std::string_view kUp = "UP";
inline constexpr std::string_view kDown = "DOWN";

// What one check outcome does to a target, given its stored status.
enum class Transition {
  Recovered,    // stored "DOWN", success: recovery notice, then UP
  StaysUp,      // any other stored value, success: UP, no notice
  WentDown,     // stored "UP", failure: DOWN with the time stamp, down notice
  AlreadyDown,  // any other stored value, failure: nothing changes
};

// The stored status is compared by exact text: "down" or "Up" are neither.
Transition decide(std::string_view stored_status, bool success);

// A name reduced to ASCII letters, digits, "_" and CJK unified ideographs
// (U+4E00..U+9FFF); every other code point becomes one "_", then underscores
// are stripped from both ends. A lone surrogate (as Python's "surrogatepass"
// writes it) is one code point like any other. Throws std::invalid_argument on
// text that is not UTF-8.
std::string sanitize_name(std::string_view utf8);

// "custom_" + sanitize_name(name) + "_state.json"; a name too long for the
// file system is shortened by fit_file_name. A kept name never holds "-", so a
// shortened file name is never that of another, shorter name.
std::string custom_state_file(std::string_view name);

// A target's own state file, for when its custom_state_file is another
// target's (their names differ only in characters a file name drops, or in
// letter case): the same name with "~" and a hash of the whole name, so it
// stays the same from run to run.
std::string own_custom_state_file(std::string_view name);

// The member in which a plain state file records the name of its target:
// every name that sanitises to the same text (or, where the file system does
// not tell letter case apart, folds to it) shares that file, so the file
// itself says whose it is. A state file keeps whatever members a person adds,
// so this one is named as no person would name a note of their own.
inline constexpr std::string_view kOwnerMember = "quorvelta_target";
// Where the version before kOwnerMember recorded it, and where a person may
// have written a note of their own. Read, never written.
inline constexpr std::string_view kEarlierOwnerMember = "name";

// Which of its two state files a checked user-defined target keeps its state in.
enum class StateFile { Plain, Own };

// What a run finds of one checked target's files as it starts.
struct StateFileFinding {
  std::string name;
  std::string plain_file;                    // its custom_state_file
  std::optional<std::string> owner;          // its plain file's kOwnerMember, where that is text
  std::optional<std::string> earlier_owner;  // its plain file's kEarlierOwnerMember, where that is text
  // When each of its files was last saved, where it is there.
  std::optional<std::int64_t> plain_saved, own_saved;
};

// The files of a run's checked targets, given in settings order; two plain
// files are one where their names are, compared case-blind where the file
// system is (case_blind). A target keeps the file it used last, whatever
// other targets are added, removed, switched off or reordered, and never
// reads another's state. Its file is, by the first rule that applies:
// 1. where its plain file records an owner: the plain file if that is this
//    target, else its own file. The record holds whatever the file times
//    say, as a restore from a backup gives every file a new time;
// 2. its own file, where that was saved at or after the plain one, or the
//    plain one is gone: earlier versions moved targets between their two
//    files without recording it (the one before kOwnerMember kept a target
//    on its own file once it had one, its plain file still naming it), and
//    every check saves its target's file;
// 3. where the plain file's earlier_owner names a target whose plain file it
//    is, even one not in the list: the plain file if that is this target,
//    else its own file. Any other earlier_owner is a person's note, and
//    moves no target;
// 4. a plain file that records no one goes to the first of its targets in
//    the list that no rule above gave it to; the later ones take their own.
// A clashing name added ahead of a target never takes that target's file, as
// a file that records its target is settled by 1 or 3 before 4.
std::vector<StateFile> choose_state_files(const std::vector<StateFileFinding>& targets, bool case_blind);

}  // namespace engine
