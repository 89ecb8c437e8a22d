#pragma once
// The secrets the settings hold at this moment, hidden where a text leaves
// for a person: in every record of the engine's log, before any handler
// writes it (the log file, the console, whatever a host adds), and in every
// notice a channel sends. The settings are read when the text leaves, so a
// robot or a password set a moment ago is hidden as well.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace engine::alerts {
namespace py = pybind11;

// The notice a channel is handed, as the core's UTF-8 with its secrets
// hidden; anything but a str raises TypeError naming what it got.
std::string notice_text(const py::handle& msg);

// A mail failure's text with the password hidden also where it is too short
// to hide everywhere: where it stands as a word of its own, as the server's
// refusal may repeat it.
std::string mail_failure_text(std::string_view failure);

// A filter of the engine's logger: hides the secrets in the record's message
// (in the arguments that hold them, so the record keeps its shape), in its
// exception's text and in its stack. Lets every record pass.
bool hide_secrets_in_record(const py::handle& record);

}  // namespace engine::alerts
