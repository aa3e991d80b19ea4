"""Figures saved as OUT/NAME.json and their table as OUT/NAME.md, shared by the bench scripts."""

import json
import os
import sys


def load_or_collect(args, name, collect):
    """The figures in --from-json, or fresh ones from collect(args), kept in OUT/NAME.json."""
    if args.from_json:
        with open(args.from_json) as f:
            return json.load(f)
    report = collect(args)
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, name + ".json"), "w") as f:
        json.dump(report, f, indent=1)
    return report


def write_table(text, out, name):
    """The table into OUT/NAME.md and onto standard output."""
    with open(os.path.join(out, name + ".md"), "w") as f:
        f.write(text)
    sys.stdout.write(text)
