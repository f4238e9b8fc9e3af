#!/usr/bin/python3
# Reads the desktop program's accessibility tree over AT-SPI, as a screen reader would, and
# walks its Tab order with real key presses (xdotool), for the smoke test:
#
#   atspi_tree.py APPLICATION TABS
#
# Prints one line per accessible object, "node<TAB>role<TAB>name<TAB>focusable<TAB>showing",
# then one per Tab press, "tab<TAB>role<TAB>name<TAB>showing", naming the object that has the
# focus after it ("tab<TAB>none" when nothing has). Exits 1 when the application is not on
# the accessibility bus within 30 seconds.
import subprocess
import sys
import time

import pyatspi


def application(name):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.name == name:
                return app
        time.sleep(0.2)
    return None


def walk(node, out):
    try:
        states = node.getState()
        out.append((node, node.getRoleName(), node.name, states.contains(pyatspi.STATE_FOCUSABLE),
                    states.contains(pyatspi.STATE_SHOWING)))
        for i in range(node.childCount):
            walk(node.getChildAtIndex(i), out)
    except Exception:  # an object that went away while it was read
        pass


def focused(app):
    nodes = []
    walk(app, nodes)
    for node, role, name, _, showing in nodes:
        try:
            if node.getState().contains(pyatspi.STATE_FOCUSED) and role != "frame":
                return role, name, showing
        except Exception:
            pass
    return None


def main():
    name, tabs = sys.argv[1], int(sys.argv[2])
    app = application(name)
    if app is None:
        print(f"{name} is not on the accessibility bus", file=sys.stderr)
        return 1
    nodes = []
    walk(app, nodes)
    for _, role, text, focusable, showing in nodes:
        print(f"node\t{role}\t{text}\t{int(focusable)}\t{int(showing)}")
    got = focused(app)
    for _ in range(tabs):
        before = got
        subprocess.run(["/usr/bin/xdotool", "key", "Tab"], check=True)
        # The focus reaches the bus after the key: until it moves (a Tab that lands where it
        # was, as with a single control, moves nothing).
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            got = focused(app)
            if got is not None and got != before:
                break
            time.sleep(0.05)
        print("tab\tnone" if got is None else f"tab\t{got[0]}\t{got[1]}\t{int(got[2])}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
