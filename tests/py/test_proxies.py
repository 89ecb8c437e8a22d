"""A proxy named in the environment, as corporate workstations have one: the
run's own browser on this machine is reached direct, the robots through the
proxy as requests goes. Against Debian's Chromium, a local page and local
robots, with proxies on loopback."""
import json
import os
import threading
import types
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from support_chromium import cdp, chromium, page_server  # noqa: F401
from support_robots import OK, RobotServer
from test_run import Run, notices, round_done, tr, world, write_settings  # noqa: F401

PROXY_VARIABLES = ["HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"]

_direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))


class Proxy:
    """An HTTP proxy on 127.0.0.1 that keeps what it was asked (method, target)
    and forwards the plain HTTP requests whose target forward(target) accepts;
    to the rest it answers 502, as a proxy that cannot reach this machine's
    loopback does."""

    def __init__(self, forward):
        self.asked = []
        proxy = self

        class Handler(BaseHTTPRequestHandler):
            def _answer(self):
                proxy.asked.append((self.command, self.path))
                status, body = 502, b"Bad Gateway"
                if self.command != "CONNECT" and forward(self.path):
                    data = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                    request = urllib.request.Request(self.path, data=data or None, method=self.command,
                                                     headers={"Content-Type": self.headers.get("Content-Type", "")})
                    with _direct.open(request, timeout=10) as reply:
                        status, body = reply.status, reply.read()
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_POST = do_CONNECT = _answer

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def proxy_factory():
    proxies = []

    def make(forward):
        proxies.append(Proxy(forward))
        return proxies[-1]

    yield make
    for proxy in proxies:
        proxy.close()


@pytest.mark.parametrize("variable", PROXY_VARIABLES)
def test_the_browser_is_reached_direct_whatever_proxy_the_environment_names(
        core, cdp, page_server, proxy_factory, monkeypatch, caplog, variable):
    proxy = proxy_factory(forward=lambda target: False)
    for name in PROXY_VARIABLES + ["NO_PROXY", "no_proxy"]:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv(variable, proxy.url)
    monkeypatch.setenv("NO_PROXY", "example.com")  # names other hosts only
    monkeypatch.setattr(core, "send_alert", lambda msg: pytest.fail("no notice: " + msg))
    caplog.set_level("INFO", logger="Quorvelta")
    page = page_server.add("/proxied", body="<p>up</p>")

    assert core.is_cdp_ready("127.0.0.1", cdp.port) is True
    # Reused as it stands: not taken for something else on the port and killed.
    assert core.ensure_chrome(exit_on_fail=False) is True
    assert [r.msg for r in caplog.records] == [core.tr("chrome_port_ready")]
    # Playwright's driver attaches to it, and loads the page through it.
    assert core.check_custom_url("web", page) == (True, "web", "OK")
    assert proxy.asked == []
    # The proxies are the environment's again, for whatever comes next.
    assert {name: value for name, value in os.environ.items() if name.lower().endswith("_proxy")} == {
        variable: proxy.url, "NO_PROXY": "example.com"}


@pytest.mark.parametrize("variable", ["HTTP_PROXY", "http_proxy", "ALL_PROXY"])
def test_a_robot_is_posted_to_through_the_environment_s_proxy(core, proxy_factory, monkeypatch, variable):
    proxy = proxy_factory(forward=lambda target: True)
    for name in PROXY_VARIABLES + ["NO_PROXY", "no_proxy"]:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv(variable, proxy.url)
    with RobotServer() as robots:
        robots.replies["/dingtalk"] = OK
        monkeypatch.setattr(core, "WEBHOOK", robots.url("/dingtalk"))
        core.send_dingtalk("notice")
        assert [json.loads(body)["markdown"]["text"] for _, _, body in robots.received] == ["### notice"]
    assert proxy.asked == [("POST", robots.url("/dingtalk"))]


def test_a_client_without_a_proxies_keyword_still_serves(core, monkeypatch):
    """A host's stand-in client that takes only a time-out gets only a
    time-out; one that takes any keyword is asked to go direct."""
    asked = []

    def strict(url, timeout=None):
        asked.append((url, {"timeout": timeout}))
        return types.SimpleNamespace(status_code=200, text='{"Browser": "Chrome"}')

    def lenient(url, **kwargs):
        asked.append((url, kwargs))
        return types.SimpleNamespace(status_code=200, text='{"Browser": "Chrome"}')

    for get in (strict, lenient):
        monkeypatch.setattr(core, "requests", types.SimpleNamespace(get=get))
        assert core.is_cdp_ready("127.0.0.1", 9333, timeout=0.5) is True
    url = "http://127.0.0.1:9333/json/version"
    assert asked == [(url, {"timeout": 0.5}),
                     (url, {"timeout": 0.5, "proxies": {"http": None, "https": None, "all": None}})]


def test_a_run_with_a_proxy_in_its_environment_starts_checks_and_reuses_its_browser(world, proxy_factory,
                                                                                   monkeypatch):
    """As a person meets it: the launcher with HTTP_PROXY and ALL_PROXY set
    to a proxy that reaches the robots but not this machine's browser."""
    w = world
    robots = w.robots.url("/")
    proxy = proxy_factory(forward=lambda target: target.startswith(robots))
    for name in PROXY_VARIABLES + ["NO_PROXY", "no_proxy"]:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("HTTP_PROXY", proxy.url)
    monkeypatch.setenv("ALL_PROXY", proxy.url)
    write_settings(w, [{"name": "web", "url": w.page_url}])
    cdp_url = f"http://127.0.0.1:{w.cdp_port}"

    for ready in (tr("chrome_ready") % cdp_url, tr("chrome_port_ready") % cdp_url):
        run = Run(w)
        run.wait_for(ready, timeout=60)
        run.wait_for(round_done(1), timeout=120)
        assert run.interrupt() == 0
        log = "\n".join(run.lines)
        assert tr("detect_ok") % "web" in log and tr("chrome_port_blocked") % w.cdp_port not in log
    assert len(notices(w)) == 4  # start and stop, twice: through the proxy
    # (Chromium, started with this environment, sends its own traffic there too.)
    asked = {target for _, target in proxy.asked}
    assert {w.robots.url(p) for p in ("/dingtalk", "/feishu", "/wecom")} <= asked
    assert [target for target in asked if f":{w.cdp_port}" in target] == []
