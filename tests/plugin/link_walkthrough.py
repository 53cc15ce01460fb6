#!/usr/bin/env python3
"""The editor's two web links as a person uses them, in a real X server (Xvfb) with real pointer
clicks (xdotool) and screenshots (ImageMagick's import), from an update notice whose cached link
holds a shell command.

usage: link_walkthrough.py vst3 HOST BUNDLE SHOTS
       link_walkthrough.py standalone APP SHOTS

The cache file update-check.json holds a fresh check of version 99.0.0 whose link is
https://tidewarden.app/$(touch${IFS}marker); the version file's address points at a closed port on
127.0.0.1, so nothing is ever requested. A stand-in xdg-open, first on PATH, records every call.
1. The window shows "Update available: 99.0.0 · Download". A click on it starts the opener once,
   with exactly one argument: the built-in download page. A click on "Get the iPhone app →" starts
   it with the store page. No file named marker appears anywhere.
2. With no xdg-open on PATH, a click on the notice makes the window say so below the links.
Screenshots of every state are written to SHOTS. Exit status 0 when everything held.
"""
import json
import os
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source folder
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from editor_walkthrough import ACCENT, BACKGROUND, CONVERT, Editor, Failure, Session, check, near  # noqa: E402

HOSTILE = "https://tidewarden.app/$(touch${IFS}marker)"
DOWNLOAD_PAGE = "https://tidewarden.app/Tidewarden/download"
STORE_PAGE = "https://tidewarden.app/iphone"
NO_OPENER = "Can't open the browser: xdg-open is not installed"

STAND_IN = """#!%s
import json, sys
with open(%r, "a") as log:
    log.write(json.dumps(sys.argv[1:]) + "\\n")
"""


class Links:
    """Where the links are: found from the editor's bottom edge, the first row below the content
    that is not the editor's background."""

    def __init__(self, s, screen, editor):
        x = editor.x + 2
        y = editor.y + editor.y0 + 346
        while y < screen.height and near(screen.at(x, y), BACKGROUND):
            y += 1
        check(y < screen.height, "the editor's bottom edge is found")
        self.bottom = y - editor.y  # the editor's height
        # The last row of links ends 16 above the bottom. The notice shares the store link's row
        # when it fits there, else it has a row of its own below it.
        last = self.bottom - 16 - 20
        above = (editor.x + 18, editor.y + last - 24, 170, 20)
        self.two_rows = screen.count(above, ACCENT, 60) > 30
        self.app_row = last - 24 if self.two_rows else last
        self.update_row = last
        self.editor = editor

    def app(self):
        return self.editor.at(18 + 40, self.app_row + 10)

    def update(self):
        return self.editor.at(18 + 40 if self.two_rows else 18 + 384 - 40, self.update_row + 10)

    def update_box(self):
        x = 18 if self.two_rows else 18 + 384 - 230
        return (self.editor.x + x, self.editor.y + self.update_row, 230, 20)


def start(s, mode, program, bundle, path, tag):
    """Starts the editor with the hostile cache and PATH, in a folder of its own."""
    folder = os.path.join(s.env["XDG_CONFIG_HOME"], "Tidewarden")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "update-check.json"), "w") as f:
        json.dump({"checked": int(time.time() * 1000), "version": "99.0.0", "url": HOSTILE}, f)
    # A fresh cache is used without a request; were one made, it would go to a closed port here.
    s.env["TIDEWARDEN_UPDATE_URL"] = "https://127.0.0.1:9/Tidewarden/version.json"
    s.env["PULSE_SERVER"] = "unix:" + os.path.join(s.work, "no-sound-server")
    env = dict(s.env, PATH=path)
    cwd = os.path.join(s.work, "cwd-" + tag)
    os.makedirs(cwd)
    args = [program, bundle, "-6"] if mode == "vst3" else [program]
    proc = subprocess.Popen(args, env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    s.procs.append(proc)
    s.wait_window("^Tidewarden in a host$" if mode == "vst3" else "^Tidewarden$")
    return proc


def stop(proc):
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def read_small_text(s, screen, box, wanted):
    """One line of small light text: tesseract reads it best scaled up in shades of grey, and the
    session's thresholded reading is the fallback."""
    x, y, w, h = box
    crop = os.path.join(s.work, "line.png")
    subprocess.run([CONVERT, screen.path, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", "-colorspace", "gray",
                    "-negate", "-resize", "400%", crop], check=True)
    text = subprocess.run(["tesseract", crop, "-", "--psm", "7"], capture_output=True, text=True).stdout.strip()
    return text if wanted(text) else s.read_text(screen, box, wanted=wanted)


def markers(root):
    return [os.path.join(d, "marker") for d, _, files in os.walk(root) if "marker" in files]


def calls(log):
    if not os.path.exists(log):
        return []
    with open(log) as f:
        return [json.loads(line) for line in f if line.strip()]


def wait_calls(log, count):
    for _ in range(200):
        if len(calls(log)) >= count:
            break
        time.sleep(0.1)
    return calls(log)


def walk(mode, program, bundle, shots):
    s = Session(shots, None, None)
    try:
        s.start_x()
        # 1. A stand-in xdg-open early on PATH, before the system's folders (where a shell would
        # find touch).
        standin = os.path.join(s.work, "standin")
        os.makedirs(standin)
        log = os.path.join(s.work, "xdg-open.log")
        with open(os.path.join(standin, "xdg-open"), "w") as f:
            f.write(STAND_IN % (sys.executable, log))
        os.chmod(os.path.join(standin, "xdg-open"), 0o755)
        proc = start(s, mode, program, bundle, standin + ":" + os.environ.get("PATH", "/usr/bin:/bin"), "standin")

        screen = s.shot(mode + "-link-notice")
        editor = Editor(screen, standalone=(mode == "standalone"))
        links = Links(s, screen, editor)
        check(screen.count(links.update_box(), ACCENT, 60) > 30, "the update notice is shown")
        text = s.read_text(screen, links.update_box(), wanted=lambda t: "99.0.0" in t)
        check("Update available" in text and "99.0.0" in text, "the notice reads Update available: 99.0.0 (%r)" % text)

        s.click(*links.update())
        got = wait_calls(log, 1)
        check(len(got) == 1, "one click on the notice starts the opener once (%s)" % got)
        check(got[0] == [DOWNLOAD_PAGE], "the opener gets exactly one argument, the download page (%s)" % got[0])

        s.click(*links.app())
        got = wait_calls(log, 2)
        check(len(got) == 2 and got[1] == [STORE_PAGE], "a click on the store link opens the store page alone (%s)" % got)
        time.sleep(1.0)
        screen = s.shot(mode + "-link-clicked")
        check(Links(s, screen, editor).bottom == links.bottom, "nothing is said below the links when they open")
        check(len(calls(log)) == 2, "no other call was made")
        check(not markers(s.work), "no shell ran the link's command (no marker file: %s)" % markers(s.work))
        stop(proc)

        # 2. No xdg-open anywhere on PATH: the window says so below the links.
        empty = os.path.join(s.work, "empty")
        os.makedirs(empty)
        proc = start(s, mode, program, bundle, empty, "empty")
        screen = s.shot(mode + "-link-no-opener-before")
        editor = Editor(screen, standalone=(mode == "standalone"))
        links = Links(s, screen, editor)
        s.click(*links.update())
        time.sleep(1.5)
        screen = s.shot(mode + "-link-no-opener")
        after = Links(s, screen, editor)
        check(after.bottom == links.bottom + 20, "the window grows by a line below the links (%d -> %d)"
              % (links.bottom, after.bottom))
        note = (editor.x + 18, editor.y + links.bottom - 16 + 4, 384, 16)
        text = read_small_text(s, screen, note, lambda t: "xdg-open" in t and "not installed" in t)
        check("xdg-open" in text and "not installed" in text, "the window says %s (%r)" % (NO_OPENER, text))
        check(not markers(s.work), "no marker file")
        stop(proc)
        return 0
    finally:
        s.close()


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else ""
    try:
        if mode == "vst3" and len(sys.argv) == 5:
            os.makedirs(sys.argv[4], exist_ok=True)
            return walk(mode, sys.argv[2], sys.argv[3], sys.argv[4])
        if mode == "standalone" and len(sys.argv) == 4:
            os.makedirs(sys.argv[3], exist_ok=True)
            return walk(mode, sys.argv[2], None, sys.argv[3])
    except Failure as failure:
        print("FAILED:", failure, flush=True)
        return 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
