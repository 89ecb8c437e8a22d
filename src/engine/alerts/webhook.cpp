/*
 * Builds the JSON body that each robot webhook is posted, and judges the robot's reply.
 * webhook_payload parses the alert message once and writes one compact JSON object whose shape
 * depends on the robot. Two robots get a markdown object; Robot::Feishu gets a card whose header
 * colour comes from alert_card_color and whose body comes from feishu_card_body.
 * judge_webhook_reply reads the status first and decodes the body only below kFailedStatus. It
 * then looks for a zero code before falling back to the reply's own message.
 */
#include "engine/alerts/webhook.h"

#include <utility>

#include "engine/common/json_writer.h"

namespace engine::alerts {

std::string_view channel_label(Robot robot) {
  switch (robot) {
    case Robot::DingTalk: return "钉钉";
    case Robot::Feishu: return "飞书";
    case Robot::WeCom: return "企业微信";
  }
  return {};
}

const char* address_setting(Robot robot) {
  switch (robot) {
    case Robot::DingTalk: return "WEBHOOK";
    case Robot::Feishu: return "FEISHU_WEBHOOK";
    case Robot::WeCom: return "WECOM_WEBHOOK";
  }
  return "";
}

std::string feishu_card_body(const ParsedAlert& parsed) {
  if (parsed.fields.empty()) return parsed.title;
  std::string body;
  // Fields ("a","1") and ("b","2") give "**a**", the full-width colon and "1", then an empty line,
  // then "**b**", the colon and "2".
  for (std::size_t i = 0; i < parsed.fields.size(); ++i) {
    if (i > 0) body += "\n\n";
    body += "**" + parsed.fields[i].first + "**";
    body += kFullWidthColon;
    body += parsed.fields[i].second;
  }
  return body;
}

std::string webhook_payload(Robot robot, std::string_view msg) {
  const ParsedAlert parsed = parse_alert_msg(msg);
  json::StringSink out;
  json::Writer body(out, json::Writer::Compact{});
  // member writes a key with a string value. open writes a key and starts a nested object, and
  // every open needs its own end_object below.
  const auto member = [&](std::string_view name, std::string_view value) {
    body.key(name);
    body.string(value);
  };
  const auto open = [&](std::string_view name) {
    body.key(name);
    body.begin_object();
  };
  body.begin_object();
  switch (robot) {
    case Robot::DingTalk:
      member("msgtype", "markdown");
      open("markdown");
      member("title", parsed.title);
      member("text", format_markdown(parsed));
      body.end_object();
      break;
    case Robot::Feishu:
      member("msg_type", "interactive");
      open("card");
      open("header");
      open("title");
      member("tag", "plain_text");
      member("content", parsed.title);
      // Closes "title" so that "template" lands in "header" beside it. The next end_object closes
      // "header", and the last one before the break closes "card".
      body.end_object();
      member("template", alert_card_color(msg));
      body.end_object();
      body.key("elements");
      body.begin_array();
      body.begin_object();
      member("tag", "markdown");
      member("content", feishu_card_body(parsed));
      body.end_object();
      body.end_array();
      body.end_object();
      break;
    case Robot::WeCom:
      member("msgtype", "markdown");
      open("markdown");
      member("content", format_markdown(parsed));
      body.end_object();
      break;
  }
  body.end_object();
  body.flush();
  return std::move(out.text);
}

std::optional<PostFailure> judge_webhook_reply(WebhookReply& reply) {
  // A quoted failure has an empty key, so its text is shown as it came rather than looked up in
  // the catalogue.
  const auto quoted = [](std::string text) { return PostFailure{std::move(text), {}}; };
  const long status = reply.status();
  if (status >= kFailedStatus) return quoted("HTTP " + std::to_string(status));  // the body is not even read
  switch (reply.decode()) {
    case WebhookReply::Body::NotJson: return std::nullopt;
    // A list or a bare value carries no code at all, and that is no delivery.
    case WebhookReply::Body::NotObject: return PostFailure{{}, kNotAnObject};
    case WebhookReply::Body::Object: break;
  }
  // DingTalk and WeCom answer with errcode, Feishu with code; only a code
  // equal to the number 0 means delivered (a string "0" is some other answer).
  const char* code = reply.has("errcode") ? "errcode" : reply.has("code") ? "code" : nullptr;
  // errcode is looked up before code, so a reply holding both is judged by errcode alone.
  // {"errcode":0} is delivered, while {"code":"0","msg":"x"} fails with "x".
  if (code != nullptr && reply.equals_zero(code)) return std::nullopt;
  // errmsg wins over msg when the reply holds both.
  if (reply.has("errmsg")) return quoted(reply.text("errmsg"));
  if (reply.has("msg")) return quoted(reply.text("msg"));
  // A code such as 7 with no message gives "errcode=7". A reply with no code member at all, such
  // as {"ok":true}, gives "errcode=-1".
  return quoted("errcode=" + (code != nullptr ? reply.text(code) : std::string("-1")));
}

}  // namespace engine::alerts
