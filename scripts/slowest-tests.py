#!/usr/bin/env python3
"""Prints the slowest tests of a ctest run from the JUnit file that
`ctest --output-junit` wrote: what to look at when the suite grows slow."""
import sys
import xml.etree.ElementTree as ET


def main(argv):
    if len(argv) not in (2, 3):
        print("usage: slowest-tests.py JUNIT.xml [COUNT]", file=sys.stderr)
        return 2
    count = int(argv[2]) if len(argv) == 3 else 10
    cases = [(float(case.get("time", "0")), case.get("name", "?"))
             for case in ET.parse(argv[1]).getroot().iter("testcase")]
    cases.sort(key=lambda case: (-case[0], case[1]))
    total = sum(seconds for seconds, _ in cases)
    print(f"== the {min(count, len(cases))} slowest of {len(cases)} tests ({total:.1f} s in all)")
    for seconds, name in cases[:count]:
        print(f"{seconds:8.2f} s  {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
