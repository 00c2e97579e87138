"""Lists the tests that a CTest JUnit report names as skipped, with reasons.

usage: skip_reasons.py REPORT
A GoogleTest skip's reason is the message under its "Skipped" line; a
script's, what it printed ("skipped: REASON"). Exits 1 when a skipped test
gave no reason.
"""
import sys
import xml.etree.ElementTree as ElementTree


def reason(output):
    lines = output.splitlines()
    for at, line in enumerate(lines):
        if line.endswith(": Skipped"):
            message = []
            for following in lines[at + 1:]:
                if following.startswith(("[  SKIPPED ]", "Google Test trace:")):
                    break
                message.append(following.strip())
            return " ".join(part for part in message if part)
    text = " ".join(line.strip() for line in lines if line.strip())
    return text[len("skipped: "):] if text.startswith("skipped: ") else text


unexplained = 0
for case in ElementTree.parse(sys.argv[1]).getroot().iter("testcase"):
    if case.find("skipped") is None:
        continue
    why = reason(case.findtext("system-out") or "")
    print("skipped %s: %s" % (case.get("name"), why or "(no reason given)"))
    unexplained += not why
sys.exit(1 if unexplained else 0)
