"""python3 -m vr8pdf [OPTIONS] -o OUTPUT.pdf INPUT...: the vr8pdf command itself,
run in this interpreter with the plug-in beside the package; the same options,
messages, exit statuses and output bytes."""

import os
import sys

from . import _plugin_path, _vr8pdf


def main(arguments=None):
    # The command finds its plug-in through VR8PDF_PLUGIN first: here, the
    # package's own unless one is named.
    if not os.environ.get("VR8PDF_PLUGIN"):
        os.environ["VR8PDF_PLUGIN"] = _plugin_path()
    sys.stdout.flush()
    sys.stderr.flush()
    return _vr8pdf.run_command(sys.argv[1:] if arguments is None else list(arguments))


if __name__ == "__main__":
    sys.exit(main())
