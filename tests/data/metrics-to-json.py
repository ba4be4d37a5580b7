#!/usr/bin/env python3
# Reads a metrics file with the Prometheus client's own text parser and
# prints its samples as JSON: [{"name", "labels", "value"}], plus each
# family's type. Exits 2 when the parser is not installed, 1 when it
# refuses the file.
import json
import sys

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    sys.exit(2)

with open(sys.argv[1], encoding="utf-8") as f:
    text = f.read()
try:
    out = {"samples": [], "types": {}}
    for family in text_string_to_metric_families(text):
        out["types"][family.name] = family.type
        for sample in family.samples:
            out["samples"].append({"name": sample.name, "labels": sample.labels, "value": sample.value})
except Exception as error:  # the parser's refusal, whatever its class
    print(error, file=sys.stderr)
    sys.exit(1)
print(json.dumps(out))
