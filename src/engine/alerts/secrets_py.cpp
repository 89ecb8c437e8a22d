#include "engine/alerts/secrets_py.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "engine/alerts/alert_text_py.h"
#include "engine/alerts/secrets.h"
#include "engine/alerts/webhook.h"
#include "engine/py/shell_py.h"

namespace engine::alerts {
namespace {

using namespace shell;

// A secret as configured, then as Python's literals write it, the forms in
// which the clients quote what they were given: the str's repr (a control
// character, a backslash or a lone surrogate as its escape; the address a
// client cannot use is quoted so) and the repr of its UTF-8 bytes (a server's
// reply, every non-ASCII byte as its \x escape), each with its single quotes
// as they are and escaped, as the text around the secret decides.
std::vector<std::string> written_forms(const std::string& secret) {
  std::vector<std::string> forms{secret};
  const auto add = [&](const py::object& literal, std::size_t opening, std::size_t closing) {
    const std::string text = text_keeping_surrogates(py::repr(literal));
    std::string form = text.substr(opening, text.size() - opening - closing);
    if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
  };
  (void)ordinary_error([&] {
    const py::str text = from_text(secret);  // a percent-decoded value need not be UTF-8
    const py::object bytes = text.attr("encode")("utf-8", "backslashreplace");
    add(text, 1, 1);
    add(text.attr("__add__")("\""), 1, 2);
    add(bytes, 2, 1);
    add(bytes.attr("__add__")(py::bytes("\"")), 2, 2);
  });
  return forms;
}

// A setting's text; None holds no secret. An address given as bytes is one
// the HTTP client takes too (it reads it as UTF-8), so its secrets are read
// from the same text.
std::string setting_text(const char* name) {
  const py::object value = attr(name);
  if (value.is_none()) return {};
  if (py::isinstance<py::bytes>(value)) return text_keeping_surrogates(value.attr("decode")("utf-8", "surrogateescape"));
  return text_keeping_surrogates(value);
}

using Secrets = std::shared_ptr<const std::vector<Secret>>;

// Every secret the settings hold now: each robot's token, key or hook id, in
// whichever field it stands, and the mail password. A short password hides
// here only where it stands as a whole value of an address: hidden as a word
// of its own everywhere it would garble ordinary text (a password "2026"
// every date), so as a word it hides only in the mail channel's own failure
// line (mail_failure_text). What they hold is worked out again only when one
// of them changes.
Secrets current_secrets() {
  static std::vector<std::string> known_values;
  static Secrets known = std::make_shared<const std::vector<Secret>>();
  constexpr Robot kRobots[] = {Robot::DingTalk, Robot::Feishu, Robot::WeCom};
  std::vector<std::string> values;
  for (const Robot robot : kRobots) values.push_back(setting_text(address_setting(robot)));
  values.push_back(setting_text("SMTP_PASSWORD"));
  if (values == known_values) return known;
  std::vector<Secret> secrets;
  for (std::size_t i = 0; i < std::size(kRobots); ++i) {
    for (const std::string& secret : address_secrets(values[i], kRobots[i] == Robot::Feishu)) {
      secrets.push_back({written_forms(secret), Whole::Component});
    }
  }
  // A long password hides wherever it stands, whatever `whole` says.
  if (!values.back().empty()) secrets.push_back({written_forms(values.back()), Whole::Component});
  known_values = std::move(values);
  known = std::make_shared<const std::vector<Secret>>(std::move(secrets));
  return known;
}

// A str with the secrets hidden; the same object when it holds none.
py::object hidden(const py::handle& text, const std::vector<Secret>& secrets) {
  const std::string written = text_keeping_surrogates(text);
  const std::string shown = hide_secrets(written, secrets);
  return shown == written ? py::reinterpret_borrow<py::object>(text) : py::object(from_text(shown));
}

// A log argument with the secrets hidden; one that is no str becomes the
// text %s would write of it only where that holds a secret.
py::object hidden_argument(const py::handle& value, const std::vector<Secret>& secrets) {
  if (py::isinstance<py::str>(value)) return hidden(value, secrets);
  py::object text;
  if (ordinary_error([&] { text = py::str(value); })) return py::reinterpret_borrow<py::object>(value);
  py::object shown = hidden(text, secrets);
  return shown.is(text) ? py::reinterpret_borrow<py::object>(value) : shown;
}

void hide_in_message(const py::handle& record, const std::vector<Secret>& secrets) {
  py::object message;
  // A record that cannot be formatted is the handler's to report, as it would.
  if (ordinary_error([&] { message = record.attr("getMessage")(); })) return;
  const py::object shown = hidden(message, secrets);
  if (shown.is(message)) return;
  // The secrets go from the arguments and the format, so the record keeps its
  // shape; where that does not give the hidden message (a secret split
  // between two arguments, a number's format handed a text), the record
  // becomes that message.
  const py::object args = record.attr("args");
  py::object shown_args = args;
  if (py::isinstance<py::tuple>(args)) {
    py::list each;
    for (const py::handle value : args) each.append(hidden_argument(value, secrets));
    shown_args = py::tuple(each);
  } else if (py::isinstance<py::dict>(args)) {
    py::dict each;
    for (const auto [name, value] : py::reinterpret_borrow<py::dict>(args)) each[name] = hidden_argument(value, secrets);
    shown_args = each;
  }
  const py::object format = record.attr("msg");
  record.attr("msg") = py::isinstance<py::str>(format) ? hidden(format, secrets) : format;
  record.attr("args") = shown_args;
  py::object again;
  if (ordinary_error([&] { again = record.attr("getMessage")(); }) || !again.equal(shown)) {
    record.attr("msg") = shown;
    record.attr("args") = py::tuple();
  }
}

}  // namespace

std::string mail_failure_text(std::string_view failure) {
  const std::string password = setting_text("SMTP_PASSWORD");
  if (password.empty()) return std::string(failure);
  return hide_secrets(failure, {Secret{written_forms(password), Whole::Word}});
}

std::string notice_text(const py::handle& msg) { return hide_secrets(core_text(msg, "msg"), *current_secrets()); }

bool hide_secrets_in_record(const py::handle& record) {
  const Secrets secrets = current_secrets();
  if (secrets->empty()) return true;
  hide_in_message(record, *secrets);
  // The exception's text as the handlers' formatter writes it, made here
  // once so that it is hidden too.
  if (py::bool_(record.attr("exc_info")) && !py::bool_(record.attr("exc_text"))) {
    const py::object formatter = py::module_::import("logging").attr("Formatter")();
    record.attr("exc_text") = formatter.attr("formatException")(record.attr("exc_info"));
  }
  for (const char* name : {"exc_text", "stack_info"}) {
    const py::object text = record.attr(name);
    if (py::isinstance<py::str>(text)) record.attr(name) = hidden(text, *secrets);
  }
  return true;
}

}  // namespace engine::alerts
