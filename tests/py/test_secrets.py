"""No secret of the settings shows in a text a person reads: the log (file and
console) and the notices, whichever channel's text it is and however the
secret is written there. Generated cases against a small model: a text made of
pieces that hold no secret and secrets in some form reads as those pieces
with "***" where each secret stood; a text with no secret reads as it came.
"""
import base64
import contextlib
import hashlib
import io
import json
import logging
import os
import socket
import uuid
from urllib.parse import quote, unquote

import pytest
import requests
from hypothesis import given, settings, strategies as st

import engine.core as core
from support_robots import RobotServer

SECRET_SETTINGS = ("WEBHOOK", "FEISHU_WEBHOOK", "WECOM_WEBHOOK", "SMTP_PASSWORD")
ROBOTS = {"WEBHOOK": ("send_dingtalk", "钉钉"), "FEISHU_WEBHOOK": ("send_feishu", "飞书"),
          "WECOM_WEBHOOK": ("send_wecom", "企业微信")}


# --- secrets of the shapes the robots and people use -------------------------

def digest(seed, salt):
    """Random-looking bytes from a seed, so that no secret is a run of one
    character that a piece of text beside it could continue."""
    return hashlib.sha256(salt + seed).digest()


class Secrets:
    def __init__(self, seed, password_middle, host="127.0.0.1:1"):
        self.token = digest(seed, b"token").hex()  # DingTalk: 64 hex digits
        self.timestamp = "17" + str(int.from_bytes(digest(seed, b"time")[:8], "big"))[:11]
        self.sign = base64.b64encode(digest(seed, b"sign")).decode()  # base64, with + / =
        self.hook = str(uuid.UUID(bytes=digest(seed, b"hook")[:16]))  # Feishu: a UUID
        self.key = str(uuid.UUID(bytes=digest(seed, b"key")[:16]))  # WeCom: a UUID
        edge = digest(seed, b"pw").hex()
        self.password = edge[:4] + password_middle + edge[4:8]
        self.settings = {
            "WEBHOOK": "http://%s/robot/send?access_token=%s&timestamp=%s&sign=%s"
                       % (host, self.token, self.timestamp, quote(self.sign, safe="")),
            "FEISHU_WEBHOOK": "http://%s/open-apis/bot/v2/hook/%s" % (host, self.hook),
            "WECOM_WEBHOOK": "http://%s/cgi-bin/webhook/send?key=%s" % (host, self.key),
            "SMTP_PASSWORD": self.password,
        }

    def all(self):
        return [self.token, self.timestamp, self.sign, self.hook, self.key, self.password]


@contextlib.contextmanager
def configured(values):
    before = {name: getattr(core, name) for name in SECRET_SETTINGS}
    try:
        for name, value in values.items():
            setattr(core, name, value)
        yield
    finally:
        for name, value in before.items():
            setattr(core, name, value)


def literal(text):
    """As a Python str literal writes text, without its quotes."""
    return repr(text)[1:-1]


def bytes_literal(text):
    """As a bytes literal writes text's UTF-8, without its quotes (a server's reply)."""
    return repr(text.encode("utf-8", "backslashreplace"))[2:-1]


def readings(text):
    """The text as a person may read it: as written, percent-decoded once and twice."""
    once = unquote(text, errors="surrogatepass")
    return [text, once, unquote(once, errors="surrogatepass")]


def shows(text, secret):
    return any(form in reading for reading in readings(text)
               for form in (secret, literal(secret), bytes_literal(secret)))


# --- texts --------------------------------------------------------------------

# Letters and signs of several scripts, a lone surrogate, control characters,
# and the characters that build addresses and escapes.
CHARACTERS = st.one_of(
    st.characters(min_codepoint=0x20, max_codepoint=0x7E),
    st.characters(min_codepoint=0xAC00, max_codepoint=0xAC40),  # Hangul
    st.characters(min_codepoint=0x0400, max_codepoint=0x044F),  # Cyrillic
    st.characters(min_codepoint=0xD800, max_codepoint=0xDFFF),  # lone surrogates
    st.characters(min_codepoint=0x00, max_codepoint=0x1F),  # control characters
    st.sampled_from("%/?&=#:._-+\\'\"中"),
)
PIECES = st.text(CHARACTERS, max_size=12)
# A piece just before a secret: no "%" that the secret's first characters
# would complete into an escape (then the escape is the secret's, rightly).
PIECES_BEFORE = PIECES.filter(lambda piece: "%" not in piece[-4:])


@st.composite
def percent_encoded(draw, secret):
    """The secret with each character raw or each of its UTF-8 bytes as %XX or
    %25XX, hex digits upper or lower case, as drawn."""
    out = []
    for ch in secret:
        how = draw(st.sampled_from(["raw", "%", "%25"]))
        if how == "raw":
            out.append(ch)
            continue
        upper = draw(st.booleans())
        for byte in ch.encode("utf-8", "surrogatepass"):
            out.append(how + ("%02X" if upper else "%02x") % byte)
    return "".join(out)


def written(secret):
    """The secret as the clients write it: raw, percent-encoded (all of it or
    some, once or twice), as a str or a bytes literal."""
    return st.one_of(st.just(secret), percent_encoded(secret), st.just(literal(secret)),
                     st.just(bytes_literal(secret)))


# Where an address carries a secret: inside a longer value or segment, in
# another robot's address, in a login page's address that carries the robot's
# address percent-encoded once or twice, as a value or as path segments.
ROBOT_ADDRESS = "http://127.0.0.1:1/robot/send?access_token="
PLACES = [
    ("/x?sig=sig_", "_1"),
    ("/v2/", ".json"),
    ("/a/k:", ""),
    ("/open-apis/bot/v2/hook/", "?x=1"),
    ("/login?url=" + quote(ROBOT_ADDRESS, safe=""), "&next=%2F"),
    ("/login?url=" + quote(quote(ROBOT_ADDRESS, safe=""), safe=""), ""),
    ("/sso/" + quote("http://h/cgi-bin/webhook/send?key=", safe=""), ""),
]
# Where a text carries one: bare, in an address as the HTTP client quotes it,
# in an address it cannot use, in a mail server's reply.
CONTEXTS = [("", ""), ("No connection adapters were found for 'h/hook/", "'"), ("(535, b'5.7.8 ", " is not it')")] + [
    ("url: " + opening, closing + " (Caused by x)") for opening, closing in PLACES]


@st.composite
def texts_with_secrets(draw, secrets):
    """(text, the text as it must read): pieces with no secret, and secrets in
    some form and place, each to read as *** (two that touch as one)."""
    text, shown = "", ""
    for _ in range(draw(st.integers(1, 3))):
        before = draw(PIECES_BEFORE)
        opening, closing = draw(st.sampled_from(CONTEXTS))
        form = draw(written(draw(st.sampled_from(secrets.all()))))
        text += before + opening + form + closing
        touching = shown.endswith("***") and not before + opening
        shown += ("" if touching else before + opening + "***") + closing
    after = draw(PIECES)
    return text + after, shown + after


SEEDS = st.binary(min_size=1, max_size=8)
PASSWORD_MIDDLES = st.text(CHARACTERS, max_size=90)


class Kept(logging.Handler):
    """Keeps the records the engine's logger hands its handlers."""

    def __init__(self):
        super().__init__()
        self.records = []

    def emit(self, record):
        self.records.append(record)


@contextlib.contextmanager
def kept_records():
    kept = Kept()
    core.logger.addHandler(kept)
    try:
        yield kept.records
    finally:
        core.logger.removeHandler(kept)


# --- the log ------------------------------------------------------------------

@settings(max_examples=150)
@given(st.data(), SEEDS, PASSWORD_MIDDLES)
def test_no_log_record_shows_a_secret(data, seed, middle):
    secrets = Secrets(seed, middle)
    text, shown = data.draw(texts_with_secrets(secrets))
    label = data.draw(st.sampled_from(["钉钉", "飞书", "企业微信", "邮件"]))
    with configured(secrets.settings), kept_records() as records:
        core.logger.error(core.tr("err_webhook_failed"), label, text)  # as a channel logs its failure
        core.logger.warning(text)  # a text that is its own format
    failure, plain = records
    # The record keeps its shape: the catalogue's format, the values beside it.
    assert failure.msg == core.tr("err_webhook_failed")
    assert failure.args == (label, shown)
    assert plain.getMessage() == shown
    for record in records:
        line = core.formatter.format(record)  # what the log file and the console get
        for secret in secrets.all():
            assert not shows(line, secret)


@settings(max_examples=150)
@given(SEEDS, PASSWORD_MIDDLES, st.text(CHARACTERS, max_size=80),
       st.sampled_from(["", "url: /maintenance/notice-2026", "(535, b'5.7.8 Authentication credentials invalid')"]))
def test_a_log_record_without_a_secret_reads_as_it_came(seed, middle, piece, context):
    secrets = Secrets(seed, middle)
    text = context + piece
    with configured(secrets.settings), kept_records() as records:
        core.logger.error(core.tr("err_webhook_failed"), "钉钉", text)
    [record] = records
    assert record.args == ("钉钉", text)


def test_a_secret_set_a_moment_ago_is_hidden_and_one_dropped_shows_again():
    secrets = Secrets(b"moment", "")
    with kept_records() as records:
        core.logger.error("%s", secrets.key)
        with configured({"WECOM_WEBHOOK": secrets.settings["WECOM_WEBHOOK"]}):
            core.logger.error("%s", secrets.key)
        core.logger.error("%s", secrets.key)
    assert [r.getMessage() for r in records] == [secrets.key, "***", secrets.key]


def test_a_record_shows_no_secret_whatever_its_arguments_and_traceback_hold():
    secrets = Secrets(b"split", "")
    half = len(secrets.token) // 2
    with configured(secrets.settings), kept_records() as records:
        core.logger.info("%s%s!", secrets.token[:half], secrets.token[half:])  # split between two arguments
        core.logger.info("%d of %s", 5, secrets.token)
        core.logger.info("%(token)s", {"token": secrets.token})
        try:
            raise ValueError("refused: " + secrets.token)
        except ValueError:
            core.logger.exception("failed")
    assert [r.getMessage() for r in records[:4]] == ["***!", "5 of ***", "***", "failed"]
    assert records[1].args == (5, "***")
    line = core.formatter.format(records[3])
    assert "ValueError: refused: ***" in line and secrets.token not in line


# An address the HTTP client takes as bytes holds its secrets as the text
# does; a host's logger below the engine's writes to the same file and console.
@pytest.mark.parametrize("setting", ["WEBHOOK", "FEISHU_WEBHOOK", "SMTP_PASSWORD"])
@pytest.mark.parametrize("logger", ["Quorvelta", "Quorvelta.host"])
def test_a_secret_shows_nowhere_whatever_the_settings_type_or_the_logger(setting, logger):
    secrets = Secrets(b"bytes", "")
    secret = {"WEBHOOK": secrets.token, "FEISHU_WEBHOOK": secrets.hook, "SMTP_PASSWORD": secrets.password}[setting]
    with configured({setting: secrets.settings[setting].encode()}), console_and_file() as seen:
        logging.getLogger(logger).error("refused: %s", secret)
    for where in (seen["file"], seen["console"]):
        assert "refused: ***" in where and secret not in where


# A password too short to hide everywhere would garble ordinary text (a
# password "2026" every date and count): the log and the notices keep such
# words, and hide it only where it stands as a whole value of an address; the
# mail channel's own failure line hides it as a word too.
def test_a_short_password_garbles_no_ordinary_text(robots):
    address = "http://%s/cgi-bin/webhook/send?key=%s" % (robots.host, Secrets(b"short", "").key)
    notice = "🚨 服务异常：Shop\n\n时间：2026-12-12 10:00:00"
    with configured({"SMTP_PASSWORD": "2026", "WECOM_WEBHOOK": address}), kept_records() as records:
        core.logger.info("第 %s 轮 %s", 2026, "2026-12-12")
        core.send_wecom(notice)
    assert records[0].getMessage() == "第 2026 轮 2026-12-12"
    [(_, _, sent)] = robots.received
    assert "2026-12-12 10:00:00" in json.loads(sent)["markdown"]["content"]


# --- the channels' failures, as a person reads them ---------------------------

def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def console_and_file():
    """What the console and the log file get meanwhile, as one text each."""
    console = io.StringIO()
    stream = core.console_handler.stream
    core.console_handler.stream = console
    start = os.path.getsize(core.LOG_FILE)
    seen = {}
    try:
        yield seen
    finally:
        core.console_handler.stream = stream
        with open(core.LOG_FILE, encoding="utf-8") as log:
            log.seek(start)
            seen["file"] = log.read()
        seen["console"] = console.getvalue()


def failure_texts(records):
    return [r.args for r in records if r.msg == core.tr("err_webhook_failed")]


def wire_path(address):
    """The path and query the robot is asked for, as the client writes them."""
    return requests.Request("POST", address).prepare().path_url


def redirect(robots, address, place):
    """The robot at address answers with a redirect to place on a closed port."""
    robots.replies[wire_path(address)] = (307, b"", "text/plain",
                                          {"Location": "http://127.0.0.1:%d%s" % (closed_port(), place)})


@pytest.fixture
def robots():
    with RobotServer() as server:
        server.host = "127.0.0.1:%d" % server._server.server_address[1]
        yield server


# A robot, or a gateway in front of it, answers the post with a redirect whose
# address carries a secret (its own or another robot's); the client's failure
# then quotes that address.
@pytest.mark.parametrize("setting", list(ROBOTS))
def test_a_redirect_never_brings_a_secret_into_the_log(robots, setting):
    @settings(max_examples=12)
    @given(st.data(), SEEDS)
    def redirected(data, seed):
        secrets = Secrets(seed, "", host=robots.host)
        secret = data.draw(st.sampled_from(secrets.all()[:5]))  # a robot's
        opening, closing = data.draw(st.sampled_from(PLACES))
        form = data.draw(st.one_of(st.just(secret), percent_encoded(secret)))
        redirect(robots, secrets.settings[setting], opening + form + closing)
        with configured(secrets.settings), kept_records() as records, console_and_file() as seen:
            getattr(core, ROBOTS[setting][0])("🚨 服务异常：Shop")
        [(label, text)] = failure_texts(records)
        assert label == ROBOTS[setting][1] and "Max retries exceeded with url: " in text
        for where in (text, seen["file"], seen["console"]):
            for each in secrets.all():
                assert not shows(where, each)

    redirected()


# The cases a review found, for each robot, word for word: {t} is the robot's
# own token, key or hook id, {hook} the Feishu hook's id.
@pytest.mark.parametrize("setting", list(ROBOTS))
@pytest.mark.parametrize("moved, shown", [
    ("/login?url=" + quote("http://h/robot/send?access_token=", safe="") + "{t}",
     "/login?url=" + quote("http://h/robot/send?access_token=", safe="") + "***"),
    ("/login?url=" + quote(quote("http://h/robot/send?access_token=", safe=""), safe="") + "{t}&next=1",
     "/login?url=" + quote(quote("http://h/robot/send?access_token=", safe=""), safe="") + "***&next=1"),
    ("/sso/" + quote("http://h/open-apis/bot/v2/hook/", safe="") + "{t}",
     "/sso/" + quote("http://h/open-apis/bot/v2/hook/", safe="") + "***"),
    ("/x?sig=sig_{t}_1", "/x?sig=sig_***_1"),
    ("/v2/{t}.json", "/v2/***.json"),
    ("/a/k:{t}", "/a/k:***"),
    ("/open-apis/bot/v2/hook/{hook}", "/open-apis/bot/v2/hook/***"),
    ("/maintenance/notice-2026", "/maintenance/notice-2026"),
])
def test_a_redirect_the_review_found_shows_no_token(robots, setting, moved, shown):
    secrets = Secrets(b"review", "", host=robots.host)
    own = {"WEBHOOK": secrets.token, "FEISHU_WEBHOOK": secrets.hook, "WECOM_WEBHOOK": secrets.key}[setting]
    redirect(robots, secrets.settings[setting], moved.format(t=own, hook=secrets.hook))
    with configured(secrets.settings), kept_records() as records:
        getattr(core, ROBOTS[setting][0])("🚨 服务异常：Shop")
    [(label, text)] = failure_texts(records)
    assert label == ROBOTS[setting][1]
    assert "Max retries exceeded with url: %s (Caused by NewConnectionError(" % shown in text


# --- the notices ----------------------------------------------------------------

@pytest.mark.parametrize("setting", list(ROBOTS))
def test_no_notice_shows_a_secret(robots, setting):
    @settings(max_examples=20)
    @given(st.data(), SEEDS, PASSWORD_MIDDLES)
    def notified(data, seed, middle):
        secrets = Secrets(seed, middle, host=robots.host)
        text, shown = data.draw(texts_with_secrets(secrets))
        robots.received.clear()
        with configured(secrets.settings):
            getattr(core, ROBOTS[setting][0])("🚨 服务异常：Shop\n\n原因：" + text)
            getattr(core, ROBOTS[setting][0])("🚨 服务异常：Shop\n\n原因：" + shown)
        # The robot gets the notice as if it had said *** where each secret stood.
        [(_, _, sent), (_, _, model)] = robots.received
        assert sent == model

    notified()
