"""Prints every sample of a metrics text as the Prometheus client's parser reads it.

usage: prometheus_samples.py FILE
One line a sample: NAME{LABEL=VALUE,...} VALUE, labels sorted. Exits 77 when
the prometheus_client module is not installed, 1 when the text does not parse.
"""
import sys

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    print("prometheus_client is not installed (python3-prometheus-client)")
    sys.exit(77)

with open(sys.argv[1], encoding="utf-8") as text:
    try:
        families = list(text_string_to_metric_families(text.read()))
    except Exception as failure:  # the parser raises ValueError and others
        print("does not parse: %s" % failure)
        sys.exit(1)
for family in families:
    for sample in family.samples:
        labels = ",".join("%s=%s" % item for item in sorted(sample.labels.items()))
        print("%s{%s} %r" % (sample.name, labels, float(sample.value)))
