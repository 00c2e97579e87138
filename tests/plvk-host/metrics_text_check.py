"""Parses plvk-host's metrics text with the Prometheus client's own parser.

usage: metrics_text_check.py METRICS_SAMPLE
Exits 77 (skipped) when the prometheus_client module is not installed.
"""
import math
import subprocess
import sys

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    print("skipped: prometheus_client is not installed (python3-prometheus-client)")
    sys.exit(77)

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL: " + what)


text = subprocess.run([sys.argv[1]], check=True, capture_output=True, text=True).stdout
families = {family.name: family for family in text_string_to_metric_families(text)}


def samples(name):
    return [s for s in families[name].samples] if name in families else []


def value(family, sample_name, **labels):
    for s in samples(family):
        if s.name == sample_name and s.labels == labels:
            return s.value
    return None


# The parser drops a counter's _total from the family's name.
expected_types = {
    "plvk_conversations_accepted": "counter",
    "plvk_conversations_refused": "counter",
    "plvk_refused": "counter",
    "plvk_proxy_header_failures": "counter",
    "plvk_conversations_closed": "counter",
    "plvk_requests": "counter",
    "plvk_replies": "counter",
    "plvk_received_bytes": "counter",
    "plvk_sent_bytes": "counter",
    "plvk_connector_results": "counter",
    "plvk_region_connections": "counter",
    "plvk_region_failures": "counter",
    "plvk_tls_handshakes": "counter",
    "plvk_tls_handshake_failures": "counter",
    "plvk_request_duration_seconds": "histogram",
    "plvk_ready": "gauge",
    "plvk_conversations_open": "gauge",
    "plvk_tls_handshakes_in_progress": "gauge",
    "plvk_region_conversations_open": "gauge",
    "plvk_region_backend_conversations": "gauge",
    "plvk_region_backend_up": "gauge",
    "plvk_region_backend_check_up": "gauge",
    "plvk_region_backend_check_last_ok": "gauge",
    "plvk_region_backend_check_last_timestamp_seconds": "gauge",
    "plvk_region_backend_check_passes": "gauge",
    "plvk_region_backend_check_fails": "gauge",
    "plvk_relays_in_flight": "gauge",
    "plvk_live_blocks": "gauge",
    "plvk_config_last_load_timestamp_seconds": "gauge",
}
for name, kind in expected_types.items():
    check(name in families, "no family " + name)
    if name in families:
        check(families[name].type == kind, f"{name} is {families[name].type}, not {kind}")
        check(families[name].documentation != "", name + " has no help")
check(set(families) == set(expected_types), "families beyond the known: " +
      ", ".join(sorted(set(families) - set(expected_types))))

simple = {
    ("plvk_conversations_accepted", "plvk_conversations_accepted_total"): 2,
    ("plvk_conversations_refused", "plvk_conversations_refused_total"): 1,
    ("plvk_requests", "plvk_requests_total"): 4,
    ("plvk_replies", "plvk_replies_total"): 5,
    ("plvk_received_bytes", "plvk_received_bytes_total"): 400,
    ("plvk_sent_bytes", "plvk_sent_bytes_total"): 240,
    ("plvk_ready", "plvk_ready"): 1,
    ("plvk_conversations_open", "plvk_conversations_open"): 2,
    ("plvk_region_conversations_open", "plvk_region_conversations_open"): 1,
    ("plvk_live_blocks", "plvk_live_blocks"): 5,
    ("plvk_config_last_load_timestamp_seconds", "plvk_config_last_load_timestamp_seconds"):
        1735000000.5,
}
for (family, sample), expected in simple.items():
    got = value(family, sample)
    check(got == expected, f"{sample} is {got}, not {expected}")

in_flight = {s.labels["worker"]: s.value for s in samples("plvk_relays_in_flight")}
check(in_flight == {"0": 2, "1": 0, "2": 1}, f"relays in flight {in_flight}")

closed = {s.labels["cause"]: s.value for s in samples("plvk_conversations_closed")}
check(len(closed) == 8, f"{len(closed)} close causes, not 8")
check(closed.get("client") == 2, "closed client is %s" % closed.get("client"))
check(all(v == 0 for cause, v in closed.items() if cause != "client"), "other causes not 0")

TCP = "tcp:127.0.0.1:9471"
ODD = 'unix:/run/a\\b"c.sock'


def by_backend(family):
    return {s.labels["backend"]: s.value for s in samples(family)}


check(by_backend("plvk_region_connections") == {TCP: 2, ODD: 0},
      f"region connections {by_backend('plvk_region_connections')}")
check(by_backend("plvk_region_backend_conversations") == {TCP: 3, ODD: 0},
      f"backend conversations {by_backend('plvk_region_backend_conversations')}")
check(by_backend("plvk_region_backend_up") == {TCP: 1, ODD: 0},
      f"backends up {by_backend('plvk_region_backend_up')}")
for family, values in {
        "plvk_region_backend_check_up": {TCP: 1, ODD: 0},
        "plvk_region_backend_check_last_ok": {TCP: 1, ODD: 0},
        "plvk_region_backend_check_last_timestamp_seconds": {TCP: 1735000001.25, ODD: 0},
        "plvk_region_backend_check_passes": {TCP: 4, ODD: 0},
        "plvk_region_backend_check_fails": {TCP: 0, ODD: 3}}.items():
    check(by_backend(family) == values, f"{family} {by_backend(family)}")
region_failures = {(s.labels["backend"], s.labels["cause"]): s.value
                   for s in samples("plvk_region_failures")}
expected_failures = {(b, c): 0 for b in (TCP, ODD)
                     for c in ("unavailable", "timeout", "bad_reply", "too_large", "closed",
                               "host_resources")}
expected_failures[(TCP, "too_large")] = 2
check(region_failures == expected_failures, f"region failures {region_failures}")

tls_failures = {s.labels["reason"]: s.value for s in samples("plvk_tls_handshake_failures")}
check(tls_failures == {"timeout": 0, "closed": 0, "closed_silent": 0, "not_tls": 2, "protocol_version": 0,
                       "no_client_certificate": 0, "bad_client_certificate": 1,
                       "certificate_refused": 0, "other": 0}, f"TLS failures {tls_failures}")
check(value("plvk_tls_handshakes", "plvk_tls_handshakes_total") == 3, "TLS handshakes")
check(value("plvk_tls_handshakes_in_progress", "plvk_tls_handshakes_in_progress") == 4,
      "TLS handshakes in progress")

# Code 12 from both threads; the main thread's table keeps 15 of the 20 more.
results = {s.labels["code"]: s.value for s in samples("plvk_connector_results")}
check(results.get("12") == 2, "code 12 counted %s" % results.get("12"))
check(results.get("other") == 5, "code other counted %s" % results.get("other"))
check(len(results) == 17, f"{len(results)} codes, not 17")

buckets = [(float(s.labels["le"]), s.value)
           for s in samples("plvk_request_duration_seconds")
           if s.name == "plvk_request_duration_seconds_bucket"]
check(len(buckets) >= 2 and math.isinf(buckets[-1][0]), "no +Inf bucket last")
check(all(a[0] < b[0] and a[1] <= b[1] for a, b in zip(buckets, buckets[1:])),
      "buckets not ascending and cumulative")
check(dict(buckets).get(0.00005) == 2, "le=0.00005 holds %s" % dict(buckets).get(0.00005))
check(dict(buckets).get(1.0) == 4, "le=1 holds %s" % dict(buckets).get(1.0))
check(buckets[-1][1] == 5, "+Inf holds %s" % buckets[-1][1])
count = value("plvk_request_duration_seconds", "plvk_request_duration_seconds_count")
check(count == 5, f"_count is {count}")
total = value("plvk_request_duration_seconds", "plvk_request_duration_seconds_sum")
check(total is not None and abs(total - 2.00068) < 1e-12, f"_sum is {total}")

sys.exit(1 if failures else 0)
