"""libquorvel-exporter --web-config-file scraped by Debian's Prometheus: over HTTPS
with basic auth and with a client certificate it is up; with a wrong or no password,
without a client certificate, or over plain HTTP it is refused."""

import json

import bcrypt
import pytest

from certs import Authority
from simulator import SANITIZED
from test_exporter import SCENARIOS, Exporter, Prometheus

pytestmark = pytest.mark.skipif(
    SANITIZED, reason="the exporter is Python over the module; the plain run covers it")

PASSWORD = "scrape-secret"
# Job: (exporter, scheme, tls_config beyond the CA, basic auth password, up).
JOBS = {
    "https-with-password": ("auth", "https", {}, PASSWORD, 1),
    "wrong-password": ("auth", "https", {}, "guess", 0),
    "no-password": ("auth", "https", {}, None, 0),
    "plain-http": ("auth", "http", None, PASSWORD, 0),
    "client-certificate": ("mutual", "https", {"cert_file": "client.crt",
                                               "key_file": "client.key"}, None, 1),
    "no-client-certificate": ("mutual", "https", {}, None, 0),
}


def test_prometheus_scrapes_over_tls_with_credentials_and_no_other_way(tmp_path):
    servers, clients = Authority(tmp_path, "server-ca"), Authority(tmp_path, "client-ca")
    servers.issue("server", server=True)
    clients.issue("client", server=False)
    hashed = bcrypt.hashpw(PASSWORD.encode(), bcrypt.gensalt(rounds=10)).decode()
    tls = "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
    (tmp_path / "auth.yml").write_text(f"{tls}basic_auth_users:\n  prometheus: '{hashed}'\n")
    (tmp_path / "mutual.yml").write_text(
        f"{tls}  client_auth_type: RequireAndVerifyClientCert\n"
        "  client_ca_file: client-ca.crt\n")
    exporters = {name: Exporter(tmp_path, SCENARIOS / "server-8gpu.json", "--hostname", name,
                                "--web-config-file", str(tmp_path / f"{name}.yml"))
                 for name in ("auth", "mutual")}
    jobs = []
    for job, (exporter, scheme, tls_config, password, _) in JOBS.items():
        config = {"job_name": job, "scheme": scheme, "scrape_timeout": "1s",
                  "static_configs": [{"targets": [f"127.0.0.1:{exporters[exporter].port}"]}]}
        if tls_config is not None:
            config["tls_config"] = {"ca_file": str(servers.cert_path),
                                    **{key: str(tmp_path / name)
                                       for key, name in tls_config.items()}}
        if password is not None:
            config["basic_auth"] = {"username": "prometheus", "password": password}
        jobs.append(f"  - {json.dumps(config)}\n")  # YAML reads JSON
    prometheus = Prometheus(tmp_path, jobs="".join(jobs))
    try:
        expected = {job: up for job, (*_, up) in JOBS.items()}
        prometheus.wait_for("up", lambda result: {
            series["metric"]["job"]: int(series["value"][1]) for series in result} == expected)
        gpus = prometheus.wait_for('DCGM_FI_DEV_GPU_TEMP{job="https-with-password"}',
                                   lambda result: len(result) == 8)
        assert {series["metric"]["Hostname"] for series in gpus} == {"auth"}
        errors = {target["labels"]["job"]: target["lastError"]
                  for target in prometheus.api("targets")["activeTargets"]}
        assert "401" in errors["wrong-password"] and "401" in errors["no-password"], errors
        assert errors["plain-http"] and errors["no-client-certificate"], errors
    finally:
        prometheus.stop()
        logs = {name: exporter.stop() for name, exporter in exporters.items()}
    for log in logs.values():
        assert PASSWORD not in log and "guess" not in log and hashed not in log
