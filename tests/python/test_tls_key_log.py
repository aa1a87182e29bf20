"""TLS keys are never logged: SSLKEYLOGFILE is ignored by the HTTPS client (the QUIC side has a C++ test)."""
from fixtures.http_servers import OriginServer
from tool_driver import run_tool


def test_https_request_writes_no_key_log(tmp_path):
    key_log = tmp_path / "keys.txt"
    with OriginServer(tls=True) as origin:
        proc = run_tool("http", "--no-verify", origin.url + "/keys", env_extra={"SSLKEYLOGFILE": str(key_log)})
        assert proc.returncode == 0, proc.stdout + proc.stderr
        assert '"status": 200' in proc.stdout or '"status":200' in proc.stdout, proc.stdout
        assert origin.requests[0]["path"] == "/keys"
    assert not key_log.exists() or key_log.stat().st_size == 0, key_log.read_text()
