"""The shared HTTP client against local servers: user agent, proxies from the environment, NO_PROXY, certificate
verification and connection reuse."""
import json

import pytest

from fixtures.http_servers import ForwardProxy, OriginServer
from tool_driver import run_tool

USER_AGENT = "vask-client-lib/1.0.0"


def request(url, *extra, env=None):
    proc = run_tool("http", "--user-agent", USER_AGENT, *extra, url, env_extra=env)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    results = json.loads(proc.stdout)
    return results, proc.stderr


def test_post_carries_user_agent_headers_and_body():
    with OriginServer() as origin:
        body = '{"jsonrpc":"2.0","id":1,"method":"Connect","params":{"protocol":"quic"}}'
        secret = "Bearer eyJhbGciOiJFZERTQSJ9.c2VjcmV0LXRva2VuLXBheWxvYWQ.c2lnbmF0dXJl"
        (result,), log = request(
            origin.url + "/connect", "--method", "POST", "--header", "authorization: " + secret,
            "--header", "content-type: application/json", "--body", body,
        )
        assert result["status"] == 200
        assert json.loads(result["body"])["result"] == {"ok": True}
        (seen,) = origin.requests
        assert seen["method"] == "POST" and seen["path"] == "/connect"
        assert seen["headers"]["user-agent"] == USER_AGENT
        assert seen["headers"]["authorization"] == secret
        assert seen["headers"]["content-type"] == "application/json"
        assert seen["body"] == body
        # The bearer token never reaches the log in full.
        assert "c2VjcmV0LXRva2VuLXBheWxvYWQ" not in log
        assert "DEBUG vask_common::http: POST " + origin.url + "/connect" in log


def test_connections_are_reused_between_requests():
    with OriginServer() as origin:
        results, _ = request(origin.url + "/a", "--repeat", "3")
        assert [r["status"] for r in results] == [200, 200, 200]
        assert len({r["client_port"] for r in origin.requests}) == 1


@pytest.mark.parametrize("variable", ["HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"])
def test_http_request_goes_through_the_environment_proxy(variable):
    with OriginServer() as origin, ForwardProxy() as proxy:
        (result,), _ = request(origin.url + "/via", env={variable: proxy.url})
        assert result["status"] == 200
        assert proxy.requests == [("GET", origin.url + "/via")]
        assert origin.requests[0]["headers"]["user-agent"] == USER_AGENT


@pytest.mark.parametrize("variable", ["HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"])
def test_https_request_is_tunnelled_through_the_environment_proxy(variable):
    with OriginServer(tls=True) as origin, ForwardProxy() as proxy:
        (result,), _ = request(origin.url + "/tunnel", "--no-verify", env={variable: proxy.url})
        assert result["status"] == 200, result
        assert proxy.requests == [("CONNECT", f"127.0.0.1:{origin.port}")]
        assert origin.requests[0]["path"] == "/tunnel"


def test_scheme_variables_do_not_cross_and_upper_case_wins():
    with OriginServer() as origin, ForwardProxy() as used, ForwardProxy() as unused:
        # An https proxy setting does not apply to an http URL.
        (result,), _ = request(origin.url + "/direct", env={"HTTPS_PROXY": unused.url})
        assert result["status"] == 200 and unused.requests == []
        (result,), _ = request(origin.url + "/upper", env={"HTTP_PROXY": used.url, "http_proxy": unused.url})
        assert result["status"] == 200
        assert used.requests == [("GET", origin.url + "/upper")] and unused.requests == []


@pytest.mark.parametrize("variable", ["NO_PROXY", "no_proxy"])
@pytest.mark.parametrize("entry", ["127.0.0.1", "127.0.0.0/8", "*", "example.com, 127.0.0.1"])
def test_no_proxy_bypasses_the_proxy(variable, entry):
    with OriginServer() as origin, ForwardProxy() as proxy:
        (result,), _ = request(origin.url + "/bypass", env={"HTTP_PROXY": proxy.url, variable: entry})
        assert result["status"] == 200
        assert proxy.requests == []
        assert origin.requests[0]["path"] == "/bypass"


def test_no_proxy_for_other_hosts_keeps_the_proxy():
    with OriginServer() as origin, ForwardProxy() as proxy:
        (result,), _ = request(origin.url + "/kept", env={"HTTP_PROXY": proxy.url, "NO_PROXY": "10.0.0.0/8,localhost"})
        assert result["status"] == 200
        assert proxy.requests == [("GET", origin.url + "/kept")]


def test_explicit_proxy_option_wins_and_invalid_one_is_logged_and_ignored():
    with OriginServer() as origin, ForwardProxy() as proxy:
        (result,), _ = request(origin.url + "/opt", "--proxy", proxy.url, env={"NO_PROXY": "*"})
        assert result["status"] == 200
        assert proxy.requests == [("GET", origin.url + "/opt")]

        (result,), log = request(origin.url + "/bad", "--proxy", "ftp://127.0.0.1:1")
        assert result["status"] == 200
        assert "ERROR vask_common::http: ignoring invalid value for http_client.proxy (ftp://127.0.0.1:1); " in log
        assert len(proxy.requests) == 1


def test_untrusted_certificate_is_refused_unless_verification_is_off():
    with OriginServer(tls=True) as origin:
        (result,), _ = request(origin.url + "/tls")
        assert "error" in result and "certificate" in result["error"].lower(), result
        # A valid name does not help an untrusted chain.
        (result,), _ = request(origin.url + "/tls", "--ignore-hostname")
        assert "error" in result
        assert origin.requests == []
        (result,), _ = request(origin.url + "/tls", "--no-verify")
        assert result["status"] == 200
        assert origin.requests[0]["path"] == "/tls"


def test_only_http_and_https_are_allowed():
    (result,), _ = request("file:///etc/hostname")
    assert "error" in result
    proc = run_tool("http", "--user-agent", "bad\x01agent", "http://127.0.0.1:1/")
    assert json.loads(proc.stdout) == {"build_error": "builder error: failed to parse header value"}
