#!/usr/bin/env python3
"""The editor as a person uses it, in a real X server (Xvfb), with real pointer clicks (xdotool),
screenshots (ImageMagick's import) that are checked against the window's layout rules, the QR code
read back from a screenshot (zbarimg) and the six-digit code read off the screen (tesseract).

usage: editor_walkthrough.py standalone APP PROGRAM SOURCE_DIR SHOTS
       editor_walkthrough.py jack|pw-jack APP PROGRAM SOURCE_DIR SHOTS
       editor_walkthrough.py vst3 HOST BUNDLE PROGRAM SOURCE_DIR SHOTS
       editor_walkthrough.py jalv LV2_DIR PROGRAM SOURCE_DIR SHOTS
       editor_walkthrough.py ardour LV2|VST3 ARDOUR ARDOUR_LUA PLUGIN_DIR PROGRAM SOURCE_DIR SHOTS

standalone: the standalone app on a private PulseAudio. With "Audio input" on a sine source a
  receiver pairs by the QR code and hears the sine; with "Computer audio" a tone played on the
  computer reaches a receiver; when the sound server goes away the capture warning shows.
jack: the standalone app with JACK chosen in its saved audio settings, on a private JACK server
  (jackd's dummy driver, no real-time): jack_simple_client's sine, connected to the app's inputs
  with jack_connect, reaches a receiver that pairs by the QR code. Exit status 77 (skipped) when
  jackd cannot run here.
pw-jack: the same on PipeWire's JACK server (a private pipewire, wireplumber and pipewire-pulse,
  every JACK program started through pw-jack).
vst3: the plug-in's editor inside a host window (JUCE's VST3 hosting) playing a -6 dBFS tone: the
  meter shows it, a receiver pairs by QR code and hears it, a second one pairs by six-digit code
  after the Pair click on the approval card, a phone is forgotten and then refused, and an update
  notice from a fresh cache is shown.
jalv: the LV2 editor inside jalv's GTK window (a host that drives the UI from its own idle
  callbacks) on a private jackd: the meter follows jack_simple_client's sine patched into the
  plug-in, Start Sharing opens the pairing panel, the QR code in a screenshot pairs a receiver that
  hears the sine, and jalv quits promptly with sharing on and a phone listening. Exit status 77
  (skipped) when jalv or jackd cannot run here.
ardour: the editor inside Ardour 7's own plug-in window, on a private jackd: a session made with
  ardour7-lua (the known test signal into Tidewarden, LV2 or VST3 from PLUGIN_DIR), opened in
  Ardour; the mixer shown with a click on Mix and the editor with a double-click on the plug-in in
  the mixer strip. The meter follows the signal, Start Sharing opens the pairing panel, the QR code
  in a screenshot pairs a receiver that hears the session bit for bit; the window is closed and
  opened again with sharing on, and the session is closed with sharing on and a phone listening:
  Ardour quits promptly and the receiver hears the computer stop sharing. Exit status 77 (skipped)
  when Ardour or jackd cannot run here.
Screenshots of every state are written to SHOTS. Exit status 0 when everything held.
"""
import math
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import wave

IMPORT = "/usr/bin/import"
CONVERT = "/usr/bin/convert"

# The palette.
BACKGROUND = (0x10, 0x10, 0x12)
PANEL = (0x1C, 0x1C, 0x1F)
ACCENT = (0xFF, 0x65, 0x01)
DIM = (0x8E, 0x8E, 0x93)
CARD = (0x18, 0x18, 0x1B)
LIVE = (0x34, 0xC7, 0x59)


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)
    print("ok:", what, flush=True)


class Screen:
    """One screenshot, read as raw RGB through ImageMagick."""

    def __init__(self, path, display):
        subprocess.run([IMPORT, "-display", display, "-window", "root", path], check=True)
        self.path = path
        out = subprocess.run([CONVERT, path, "-depth", "8", "rgb:-"], check=True, capture_output=True).stdout
        size = subprocess.run([CONVERT, path, "-format", "%w %h", "info:"], check=True, capture_output=True, text=True).stdout
        self.width, self.height = map(int, size.split())
        self.pixels = out

    def at(self, x, y):
        i = 3 * (y * self.width + x)
        return tuple(self.pixels[i:i + 3])

    def largest_region(self, colour, join=False):
        """Bounding box (x, y, w, h) of the largest 8-connected region of exactly this colour. With
        `join`, regions of the same rows that touch it side by side count as part of it (a host that
        repaints in strips can leave a seam of a blended column through a shape)."""
        regions = self.regions(colour)
        if not regions:
            return None
        best = max(regions, key=lambda r: r[4])
        if join:
            x, y, w, h = best[:4]
            grown = True
            while grown:
                grown = False
                for rx, ry, rw, rh, _ in regions:
                    if abs(ry - y) <= 2 and abs(rh - h) <= 2 and (0 <= rx - (x + w) <= 2 or 0 <= x - (rx + rw) <= 2):
                        x, w = min(x, rx), max(x + w, rx + rw) - min(x, rx)
                        grown = True
            return x, y, w, h
        return best[:4]

    def regions(self, colour):
        """Every 8-connected region of exactly this colour: (x, y, w, h, area)."""
        hexcolour = "#%02X%02X%02X" % colour
        out = subprocess.run(
            [CONVERT, self.path, "-fill", "black", "+opaque", hexcolour, "-fill", "white", "-opaque", hexcolour,
             "-define", "connected-components:verbose=true", "-connected-components", "8", "null:"],
            capture_output=True, text=True).stdout
        found = []
        for line in out.splitlines():
            m = re.match(r"\s*\d+: (\d+)x(\d+)\+(\d+)\+(\d+) \S+ (\d+) (?:s)?(?:rgb|gray|srgb)\w*\((\d+)", line)
            if not m:
                continue
            w, h, x, y, area, value = map(int, m.groups())
            if value == 0:
                continue  # the black rest
            found.append((x, y, w, h, area))
        return found

    def count(self, box, colour, tolerance=6):
        x0, y0, w, h = box
        n = 0
        for y in range(y0, y0 + h):
            for x in range(x0, x0 + w):
                if near(self.at(x, y), colour, tolerance):
                    n += 1
        return n


def near(a, b, tolerance=6):
    return all(abs(p - q) <= tolerance for p, q in zip(a, b))


def over(colour, alpha, base=BACKGROUND):
    return tuple(round(c * alpha / 255 + b * (255 - alpha) / 255) for c, b in zip(colour, base))


class Session:
    def __init__(self, shots, source_dir, program):
        self.shots = shots
        self.source_dir = source_dir
        self.program = program
        self.work = tempfile.mkdtemp(prefix="tidewarden-walk-")
        self.procs = []
        self.display = None
        self.jack_prefix = []  # how JACK programs are started (pw-jack on PipeWire)
        self.pipewire = False
        self.pulse_dir = os.path.join(self.work, "pulse")
        self.env = dict(os.environ)
        self.env.update({
            "HOME": os.path.join(self.work, "home"),
            "XDG_CONFIG_HOME": os.path.join(self.work, "home", "config"),
            "TIDEWARDEN_UPDATE_URL": "off",
        })
        os.makedirs(self.env["XDG_CONFIG_HOME"])

    # --- services ---------------------------------------------------------------------------
    def start_x(self, size="1024x900x24"):
        # A display number well away from :0, which JUCE in any other process falls back to when
        # DISPLAY is unset: a test that ends its X server must not pull one from under them.
        for n in range(90, 200):
            if os.path.exists("/tmp/.X%d-lock" % n):
                continue
            xvfb = subprocess.Popen(["Xvfb", ":%d" % n, "-screen", "0", size, "-nolisten", "tcp"],
                                    stderr=subprocess.DEVNULL)
            for _ in range(100):
                if os.path.exists("/tmp/.X11-unix/X%d" % n) or xvfb.poll() is not None:
                    break
                time.sleep(0.05)
            if xvfb.poll() is None and os.path.exists("/tmp/.X11-unix/X%d" % n):
                self.procs.append(xvfb)
                self.display = ":%d" % n
                self.env["DISPLAY"] = self.display
                return
            xvfb.kill()  # taken meanwhile by another test: try the next number
        raise Failure("Xvfb did not start")

    def start_pulse(self, extra_modules=""):
        env = dict(self.env, TIDEWARDEN_TEST_SINK_RATE="48000", TIDEWARDEN_TEST_PULSE_MODULES=extra_modules)
        subprocess.run([os.path.join(self.source_dir, "scripts", "pulse-test-server"), "start", self.pulse_dir],
                       check=True, env=env)
        self.env["PULSE_SERVER"] = "unix:" + os.path.join(self.pulse_dir, "pulse", "native")

    def start_jack(self, pipewire):
        """A private JACK server that every JACK program started from this session finds: jackd
        on the dummy driver at 48 kHz under a name of its own, or PipeWire's (a private pipewire
        with its PulseAudio server, the programs started through pw-jack)."""
        if pipewire:
            env = dict(self.env, TIDEWARDEN_TEST_SINK_RATE="48000")
            subprocess.run([os.path.join(self.source_dir, "scripts", "pipewire-test-server"), "start", self.pulse_dir],
                           check=True, env=env)
            self.pipewire = True
            self.env.update({"XDG_RUNTIME_DIR": self.pulse_dir,
                             "PULSE_SERVER": "unix:" + os.path.join(self.pulse_dir, "pulse", "native")})
            self.jack_prefix = ["pw-jack"]
        else:
            name = "tidewarden-walk-%d" % os.getpid()
            self.env.update({"JACK_DEFAULT_SERVER": name, "JACK_NO_AUDIO_RESERVATION": "1"})
            self.spawn(["jackd", "--no-realtime", "--name", name, "-d", "dummy", "-r", "48000", "-p", "256"])
        for _ in range(100):
            if subprocess.run(self.jack_prefix + ["jack_lsp"], env=self.env, capture_output=True).returncode == 0:
                return
            time.sleep(0.1)
        raise Failure("the JACK server did not start")

    def jack_ports(self):
        return subprocess.run(self.jack_prefix + ["jack_lsp"], env=self.env, capture_output=True,
                              text=True).stdout.split("\n")

    def stop_pulse(self):
        subprocess.run([os.path.join(self.source_dir, "scripts", "pulse-test-server"), "stop", self.pulse_dir],
                       env=self.env)

    def play_tone(self, hz=440.0, amplitude=0.5, seconds=120):
        raw = os.path.join(self.work, "tone.raw")
        with open(raw, "wb") as f:
            for n in range(int(48000 * seconds)):
                s = amplitude * math.sin(2 * math.pi * hz * n / 48000)
                f.write(struct.pack("<ff", s, s))
        self.spawn(["pacat", "--format=float32le", "--rate=48000", "--channels=2", "--raw", "--latency-msec=20", raw])

    def spawn(self, args, env=None):
        p = subprocess.Popen(args, env=env or self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.procs.append(p)
        return p

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGINT)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
        if self.pipewire:
            subprocess.run([os.path.join(self.source_dir, "scripts", "pipewire-test-server"), "stop", self.pulse_dir],
                           env=self.env)
        elif os.path.exists(os.path.join(self.pulse_dir, "pulseaudio.pid")):
            self.stop_pulse()
        shutil.rmtree(self.work, ignore_errors=True)

    # --- the window ---------------------------------------------------------------------------
    def wait_window(self, name):
        out = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", name], env=self.env,
                             capture_output=True, text=True, timeout=30).stdout.split()
        check(bool(out), "a window named %s appears" % name)
        time.sleep(1.5)

    def shot(self, name):
        return Screen(os.path.join(self.shots, name + ".png"), self.display)

    def click(self, x, y):
        subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", "1"], env=self.env, check=True)

    def double_click(self, x, y):
        subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", "--repeat", "2", "--delay", "80", "1"],
                       env=self.env, check=True)

    def find_window(self, name):
        return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name], env=self.env,
                              capture_output=True, text=True).stdout.split()

    def open_by_double_click(self, x, y, name, shot):
        """Double-clicks (x, y) until a window named `name` shows. A host busy loading a plug-in (or
        a machine busy compiling beside the test) can take its time over the first window, or drop
        a double-click that arrived while it was not yet drawing: a second try, with a screenshot
        of what the first left, tells a slow host from one that never opens the window."""
        for attempt, patience in enumerate((25, 35)):
            self.double_click(x, y)
            deadline = time.monotonic() + patience
            while time.monotonic() < deadline:
                if self.find_window(name):
                    check(True, "a window named %s appears (try %d)" % (name, attempt + 1))
                    time.sleep(1.5)
                    return
                time.sleep(0.25)
            self.shot("%s-no-window-try-%d" % (shot, attempt + 1))
        check(False, "a window named %s appears after a double-click" % name)

    def select_in_combo(self, x, y, items_down):
        """Opens the combo box at (x, y) and picks the item `items_down` below the current one."""
        self.click(x, y)
        time.sleep(0.5)
        for _ in range(abs(items_down)):
            subprocess.run(["xdotool", "key", "Down" if items_down > 0 else "Up"], env=self.env, check=True)
            time.sleep(0.1)
        subprocess.run(["xdotool", "key", "Return"], env=self.env, check=True)
        time.sleep(0.5)

    def read_text(self, screen, box, digits=False, wanted=None, line=False):
        """What tesseract reads in a box of a screenshot (scaled up, light text on dark); `line`
        reads it as a single line. With `wanted`, a few thresholds are tried until one reading
        satisfies it."""
        x, y, w, h = box
        crop = os.path.join(self.work, "ocr.png")
        text = ""
        for threshold in ("60%", "50%", "70%", "40%"):
            subprocess.run([CONVERT, screen.path, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", "-colorspace",
                            "gray", "-negate", "-resize", "400%", "-threshold", threshold, crop], check=True)
            args = ["tesseract", crop, "-", "--psm", "7" if digits or line else "6"]
            if digits:
                args += ["-c", "tessedit_char_whitelist=0123456789 "]
            text = subprocess.run(args, capture_output=True, text=True).stdout.strip()
            if wanted is None or wanted(text):
                break
        return text

    # --- receivers ----------------------------------------------------------------------------
    def receiver_env(self, name):
        return dict(self.env, XDG_CONFIG_HOME=os.path.join(self.work, "receiver-" + name))

    def listen(self, name, args):
        return self.spawn([self.program, "listen", "--name", name] + args, env=self.receiver_env(name))


_unread = {}  # stream: the bytes read from its descriptor past the last whole line handed out


def read_line_from(stream, wanted, timeout):
    """The first line of `stream` that `wanted` accepts within `timeout` seconds (stripped), or
    None. Reads the stream's descriptor itself: a line that arrives in one read with an earlier one
    is still found, where the file object's own buffer would hold it out of select's sight. Lines
    are decoded whole, so a character split between two reads stays one character."""
    end = time.time() + timeout
    fd = stream.fileno()
    while True:
        data = _unread.get(stream, b"")
        while b"\n" in data:
            line, data = data.split(b"\n", 1)
            _unread[stream] = data
            text = line.decode(errors="replace")
            if wanted(text):
                return text.strip()
        ready, _, _ = select.select([fd], [], [], max(0.0, end - time.time()))
        if not ready:
            return None
        chunk = os.read(fd, 65536)
        if not chunk:
            return None
        _unread[stream] = data + chunk


def rest_of(stream):
    """Everything `stream` still has to say until it ends, lines read_line_from has not handed out
    included."""
    return _unread.pop(stream, b"").decode(errors="replace") + stream.read()


def read_line(proc, prefix, timeout):
    line = read_line_from(proc.stdout, lambda line: line.startswith(prefix), timeout)
    return None if line is None else line[len(prefix):].strip()


def pitch(path):
    """The first channel's frequency in Hz from its upward zero crossings (48 kHz float WAV)."""
    with open(path, "rb") as f:
        data = f.read()
    i = data.find(b"data")
    count = (len(data) - i - 8) // 4
    left = struct.unpack("<%df" % count, data[i + 8:i + 8 + count * 4])[0::2]
    crossings = [n for n in range(1, len(left)) if left[n - 1] < 0 <= left[n]]
    if len(crossings) < 2:
        return 0.0
    return 48000.0 * (len(crossings) - 1) / (crossings[-1] - crossings[0])


def tone_level(path):
    """RMS of the loud frames of the first channel of a float WAV, and how many there are."""
    with open(path, "rb") as f:
        data = f.read()
    i = data.find(b"data")
    samples = struct.unpack("<%df" % ((len(data) - i - 8) // 4), data[i + 8:i + 8 + ((len(data) - i - 8) // 4) * 4])
    left = samples[0::2]
    loud = [s for s in left if abs(s) > 0.05]
    rms = math.sqrt(sum(s * s for s in loud) / len(loud)) if loud else 0.0
    return rms, len(loud), len(left)


class Editor:
    """The editor's places on the screen, from the share button found by its colour."""

    def __init__(self, screen, standalone):
        self.y0 = 190 if standalone else 70
        box = screen.largest_region(ACCENT, join=True)
        check(box is not None and abs(box[2] - 384) <= 2 and abs(box[3] - 44) <= 2,
              "the Start Sharing button is a 384 x 44 accent button (found %s)" % (box,))
        # The rounded button's outermost pixels are blended: the exact colour starts inside them.
        self.x = box[0] - (384 - box[2]) // 2 - 18
        self.y = box[1] - (44 - box[3]) // 2 - (self.y0 + 58)

    def at(self, x, y):
        return self.x + x, self.y + y

    def share_button(self):
        return self.at(210, self.y0 + 80)

    def pair_button(self):
        return self.at(18 + 65, self.y0 + 304 + 16)

    def pill_box(self):
        return (self.x + 300, self.y + 24, 102, 24)


def approval_card_top(height, paired):
    """The approval card's top in the pairing panel of a window `height` high with `paired` phones
    in its list: 96 px above the list, which ends 16 px above the bottom."""
    return height - 16 - (50 if paired == 0 else 24 + 26 * paired) - 96


def read_approval_card(s, screen, editor, card_y, name_wanted, sas):
    """The approval card's three parts as read off a screenshot: the name field's line, the
    sentence, and the code (the only accent-coloured text on the card's sentence row). Checks
    that our sentence reads as it should and that nothing on the name's line is in the accent
    colour."""
    name_box = (editor.x + 30, editor.y + card_y + 8, 360, 18)
    row = (editor.x + 30, editor.y + card_y + 26, 360, 28)
    accent = [x for x in range(row[0], row[0] + row[2]) for y in range(row[1], row[1] + row[3])
              if near(screen.at(x, y), ACCENT, 40)]
    check(len(accent) > 40, "the sentence row holds text in the accent colour")
    check(screen.count(name_box, ACCENT, 40) == 0, "nothing on the name's line is in the accent colour")
    start, end = min(accent), max(accent)
    name = s.read_text(screen, name_box, line=True, wanted=lambda t: name_wanted in t)
    sentence = s.read_text(screen, (row[0], row[1], start - row[0] - 2, row[3]), line=True,
                           wanted=lambda t: t.startswith("wants to pair. Pair only if the phone shows"))
    check(sentence.startswith("wants to pair. Pair only if the phone shows"),
          "the card's own sentence stands below the name (%r)" % sentence)
    code = s.read_text(screen, (start - 3, row[1], end - start + 7, row[3]), digits=True,
                       wanted=lambda t: t.replace(" ", "") == sas)
    return name, sentence, code.replace(" ", "")


def check_cards(s, screen, editor):
    check(near(screen.at(*editor.at(5, 5)), BACKGROUND), "the window background is the palette's background")
    check(near(screen.at(*editor.at(24, editor.y0 + 114 + 84)), CARD), "the status card is where the layout puts it")
    check(near(screen.at(*editor.at(24, editor.y0 + 216 + 70)), CARD), "the meter card is where the layout puts it")


def pill_is(screen, editor, colour):
    return screen.count(editor.pill_box(), colour, 8) >= 20


def qr_link(s, shot, tries=6):
    """The pairing link read (zbarimg) from the QR code in a screenshot. The panel shows the code
    once the server has started, which a busy machine makes later: up to `tries` screenshots, half a
    second apart."""
    link = ""
    for attempt in range(tries):
        screen = s.shot(shot if attempt == 0 else "%s-try-%d" % (shot, attempt + 1))
        link = subprocess.run(["zbarimg", "--raw", "-q", screen.path], capture_output=True, text=True).stdout.strip()
        if link.startswith("tidewarden://pair?v=1&id="):
            break
        time.sleep(0.5)
    return link


def read_link(s, editor, shot):
    """Opens the pairing panel, reads the pairing link from its QR code and closes it with Done."""
    s.click(*editor.pair_button())
    time.sleep(1.5)
    link = qr_link(s, shot)
    check(link.startswith("tidewarden://pair?v=1&id="), "the pairing panel's QR code decodes to a pairing link")
    s.click(*editor.at(365, 16 + 14))  # Done
    time.sleep(0.5)
    return link


def save_window(screen, editor, path):
    """The window alone, cut out of a screenshot: 420 px wide, down to where its background ends
    below the top-left corner (scripts/docs-picture makes the README's picture from one)."""
    bottom = editor.y
    while bottom + 1 < screen.height and near(screen.at(editor.x + 4, bottom + 1), BACKGROUND, 8):
        bottom += 1
    subprocess.run([CONVERT, screen.path, "-crop", "420x%d+%d+%d" % (bottom - editor.y + 1, editor.x, editor.y),
                    "+repage", path], check=True)


def pair_by_qr(s, editor, name, seconds, shots_prefix):
    s.click(*editor.share_button())
    time.sleep(1.5)
    link = qr_link(s, shots_prefix + "-pairing-panel")
    check(link.startswith("tidewarden://pair?v=1&id="), "the QR code in the screenshot decodes to a pairing link")
    wav = os.path.join(s.work, name + ".wav")
    receiver = s.listen(name, ["--link", link, "--host", "127.0.0.1", "--out", wav, "--seconds", str(seconds)])
    check(read_line(receiver, "paired: ", 30) is not None, "%s pairs with the link from the screen" % name)
    time.sleep(2.5)  # the panel says so and closes 1.2 s later
    screen = s.shot(shots_prefix + "-phones-listening")
    check(pill_is(screen, editor, LIVE), "the pill reads LIVE in green once the phone listens")
    save_window(screen, editor, os.path.join(s.shots, shots_prefix + "-window-listening.png"))
    check(receiver.wait(seconds + 30) == 0, "%s ends cleanly" % name)
    return link, wav


def walk_standalone(app, program, source_dir, shots):
    s = Session(shots, source_dir, program)
    try:
        s.start_x()
        # A sine source as the default input, the null sink as the default output.
        s.start_pulse("module-sine-source source_name=tidewarden_sine rate=48000 frequency=660")
        subprocess.run(["pactl", "set-default-source", "tidewarden_sine"], env=s.env, check=True)
        s.play_tone(hz=440.0, amplitude=0.5)
        s.spawn([app])
        s.wait_window("^Tidewarden$")

        screen = s.shot("standalone-computer-audio")
        editor = Editor(screen, standalone=True)
        check_cards(s, screen, editor)
        check(pill_is(screen, editor, DIM), "the pill reads OFF in the dim colour")

        # Computer audio (the default with a sound server): a receiver hears the tone.
        link, wav = pair_by_qr(s, editor, "Computer Receiver", 3, "standalone-computer")
        rms, loud, frames = tone_level(wav)
        check(loud > frames / 2 and abs(rms - 0.5 / math.sqrt(2)) < 0.1 and abs(pitch(wav) - 440) < 5,
              "the receiver heard the computer's 440 Hz tone (%.1f Hz, rms %.3f over %d of %d frames)"
              % (pitch(wav), rms, loud, frames))
        s.click(*editor.share_button())  # stop sharing
        time.sleep(0.5)

        # The audio input: the sine source through ALSA's PulseAudio device.
        s.select_in_combo(*editor.at(210, 101), 1)
        screen = s.shot("standalone-audio-input")
        check(screen.count((editor.x + 18, editor.y + 124, 384, 30), BACKGROUND, 2) > 2000,
              "the input box replaces the computer-audio note")
        source = s.read_text(screen, (editor.x + 24, editor.y + 88, 300, 26), line=True,
                             wanted=lambda text: "Audio input" in text)
        check("Audio input" in source, "the source reads Audio input (%r)" % source)
        s.click(*editor.share_button())
        time.sleep(1.0)
        # A phone is paired already: no panel, the window waits for it.
        screen = s.shot("standalone-waiting")
        check(pill_is(screen, editor, ACCENT), "the pill reads READY in the accent colour while waiting for a phone")
        # The source's name, and so the port, changed with the source: the pairing panel's QR code
        # tells the new one. The receiver is paired already and connects with its stored key.
        port = re.search(r"&p=(\d+)", read_link(s, editor, "standalone-input-pairing")).group(1)
        wav = os.path.join(s.work, "input.wav")
        receiver = s.listen("Computer Receiver", ["--host", "127.0.0.1", "--port", port, "--out", wav, "--seconds", "3"])
        status = receiver.wait(40)
        check(status == 0, "the paired receiver listens to the audio input (exit %s)" % status)
        rms, loud, frames = tone_level(wav)
        check(loud > frames / 2 and abs(pitch(wav) - 660) < 5,
              "the receiver heard the input's 660 Hz sine (%.1f Hz, rms %.3f over %d of %d frames)"
              % (pitch(wav), rms, loud, frames))
        s.click(*editor.share_button())
        time.sleep(0.5)

        # Back to computer audio, then the sound server goes away: the capture warning shows.
        s.select_in_combo(*editor.at(210, 101), -1)
        s.stop_pulse()
        time.sleep(1.5)
        screen = s.shot("standalone-error")
        check(screen.count((editor.x + 18, editor.y + editor.y0 + 346, 384, 44), ACCENT, 60) > 100,
              "the capture warning is shown in the accent colour")
        return 0
    finally:
        s.close()


def walk_jack(app, program, source_dir, shots, pipewire=False):
    needed = ["pw-jack", "pipewire", "jack_simple_client"] if pipewire else ["jackd", "jack_simple_client"]
    missing = [tool for tool in needed if shutil.which(tool) is None]
    if missing:
        print("SKIPPED: %s not installed (scripts/setup installs jackd2 and pipewire-jack)" % ", ".join(missing),
              flush=True)
        return 77
    kind = "pw-jack" if pipewire else "jack"
    s = Session(shots, source_dir, program)
    try:
        s.start_x()
        s.start_jack(pipewire)
        if not pipewire:
            # No sound server: computer audio is not in play.
            s.env["PULSE_SERVER"] = "unix:" + os.path.join(s.work, "no-sound-server")
        # JACK chosen in the app's audio settings, as the Options menu saves them (the app keeps
        # them in ~/.config whatever XDG_CONFIG_HOME says); jackd's dummy ports as the devices,
        # PipeWire's first ones where those do not exist.
        os.makedirs(os.path.join(s.env["HOME"], ".config"), exist_ok=True)
        with open(os.path.join(s.env["HOME"], ".config", "Tidewarden.settings"), "w") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?>\n<PROPERTIES>\n'
                    '  <VALUE name="audioSetup">\n'
                    '    <DEVICESETUP deviceType="JACK" audioOutputDeviceName="system" audioInputDeviceName="system"/>\n'
                    '  </VALUE>\n  <VALUE name="shouldMuteInput" val="0"/>\n</PROPERTIES>\n')
        s.spawn(s.jack_prefix + [app])
        s.wait_window("^Tidewarden$")
        wait_ports(s, ["Tidewarden:in_1", "Tidewarden:in_2"])  # the app is a JACK client with two inputs

        # The DAW's bus: jack_simple_client's sine, patched into the app by hand.
        patch_sine(s, ["Tidewarden:in_1", "Tidewarden:in_2"])

        screen = s.shot(kind + "-window")
        editor = Editor(screen, standalone=True)
        source_box = (editor.x + 24, editor.y + 88, 300, 26)
        # The audio input, not computer audio (which has no sound server with jackd, so the app
        # may have chosen the input already).
        if "Audio input" not in s.read_text(screen, source_box, line=True):
            s.select_in_combo(*editor.at(210, 101), 1)
            screen = s.shot(kind + "-audio-input")
        source = s.read_text(screen, source_box, line=True, wanted=lambda text: "Audio input" in text)
        check("Audio input" in source, "the source reads Audio input (%r)" % source)
        link, wav = pair_by_qr(s, editor, "JACK Receiver", 3, kind)
        rms, loud, frames = tone_level(wav)
        check(loud > frames / 2 and abs(pitch(wav) - 240) < 3 and abs(rms - 0.2 / math.sqrt(2)) < 0.03,
              "the receiver heard jack_simple_client's 240 Hz sine through JACK (%.1f Hz, rms %.3f over %d of %d "
              "frames)" % (pitch(wav), rms, loud, frames))
        s.click(*editor.share_button())  # stop sharing
        time.sleep(0.5)
        return 0
    finally:
        s.close()


LV2_URI = "https://tidewarden.app/plugins/tidewarden"


def patch_sine(s, inputs):
    """jack_simple_client's sine (240 Hz left, 720 Hz right, 0.2 peak) into `inputs` only."""
    s.spawn(s.jack_prefix + ["jack_simple_client"])
    for _ in range(50):
        if "jack_simple_client:output1" in s.jack_ports():
            break
        time.sleep(0.1)
    for n, target in enumerate(inputs, 1):
        port = "jack_simple_client:output%d" % n
        # It connects itself to the playback ports, which on PipeWire are the default output's:
        # only the patch into the app may carry the sine, not the computer's audio.
        listing = subprocess.run(s.jack_prefix + ["jack_lsp", "-c", port], env=s.env, capture_output=True,
                                 text=True).stdout.split("\n")
        for other in [line.strip() for line in listing[1:] if line.startswith(" ")]:
            subprocess.run(s.jack_prefix + ["jack_disconnect", port, other], env=s.env, check=True)
        subprocess.run(s.jack_prefix + ["jack_connect", port, target], env=s.env, check=True)


def wait_ports(s, wanted):
    ports = []
    for _ in range(100):
        ports = s.jack_ports()
        if all(p in ports for p in wanted):
            break
        time.sleep(0.1)
    check(all(p in ports for p in wanted), "JACK has the ports %s (%s)" % (", ".join(wanted), " ".join(ports)))


def listen_on(s, editor, name, link, shot):
    """A paired receiver that keeps listening (60 s) on the port of `link`, once the pill says LIVE."""
    port = re.search(r"&p=(\d+)", link).group(1)
    receiver = s.listen(name, ["--host", "127.0.0.1", "--port", port, "--out",
                               os.path.join(s.work, "long.wav"), "--seconds", "60"])
    time.sleep(3.0)
    screen = s.shot(shot)
    check(pill_is(screen, editor, LIVE), "the pill reads LIVE while the receiver listens")
    return receiver


def check_hears_stop(receiver, host):
    """The plug-in said goodbye on its host's way out: the receiver heard it stop, not a dropped line."""
    said = read_line_from(receiver.stderr, lambda line: "stopped sharing" in line or "closed the connection" in line,
                          10)
    check(said is not None, "the receiver hears the computer stop sharing as %s quits (%r)" % (host, said))


def walk_jalv(lv2_dir, program, source_dir, shots):
    missing = [tool for tool in ("jalv.gtk3", "jackd", "jack_simple_client") if shutil.which(tool) is None]
    if missing:
        print("SKIPPED: %s not installed (scripts/setup installs jalv and jackd2)" % ", ".join(missing), flush=True)
        return 77
    s = Session(shots, source_dir, program)
    try:
        s.start_x()
        s.start_jack(False)
        s.env.update({"LV2_PATH": lv2_dir, "PULSE_SERVER": "unix:" + os.path.join(s.work, "no-sound-server")})
        jalv = s.spawn(["jalv.gtk3", LV2_URI])
        wait_ports(s, ["Tidewarden:audio_in_1", "Tidewarden:audio_in_2"])
        patch_sine(s, ["Tidewarden:audio_in_1", "Tidewarden:audio_in_2"])
        s.wait_window("^Tidewarden$")
        time.sleep(1.0)

        screen = s.shot("jalv-not-sharing")
        editor = Editor(screen, standalone=False)
        check(pill_is(screen, editor, DIM), "the pill reads OFF in the dim colour")
        # The meter follows the sine: 0.2 peak is -14 dBFS, the bar filled to 20 + 316 x 46/60 =
        # 262 px of the meter and no further.
        mx, my = editor.at(32, 70 + 226)
        empty = over((255, 255, 255), 0x14, CARD)
        check(not near(screen.at(mx + 250, my + 6), empty, 10), "the meter's bar is filled up to -14 dBFS")
        check(near(screen.at(mx + 280, my + 6), empty, 10), "the meter's bar ends near -14 dBFS")

        link, wav = pair_by_qr(s, editor, "jalv Receiver", 3, "jalv")
        rms, loud, frames = tone_level(wav)
        check(loud > frames / 2 and abs(pitch(wav) - 240) < 3 and abs(rms - 0.155) < 0.03,
              "the receiver heard the 240 Hz sine through the plug-in in jalv (%.1f Hz, rms %.3f over %d of %d "
              "frames)" % (pitch(wav), rms, loud, frames))

        # jalv quits with sharing on and a phone listening: nothing hangs.
        receiver = listen_on(s, editor, "jalv Receiver", link, "jalv-listening")
        jalv.send_signal(signal.SIGINT)
        try:
            status = jalv.wait(10)
        except subprocess.TimeoutExpired:
            status = None
        check(status is not None, "jalv quits within 10 s with sharing on (status %s)" % status)
        check_hears_stop(receiver, "jalv")
        return 0
    finally:
        s.close()


def find_words(s, screen, word, box=None):
    """Where tesseract reads `word` in a screenshot: the centres (x, y) of every reading, light
    text on darker ground (menus, buttons and processor names in Ardour's dark theme)."""
    x0, y0, w, h = box or (0, 0, screen.width, screen.height)
    crop = os.path.join(s.work, "words.png")
    subprocess.run([CONVERT, screen.path, "-crop", "%dx%d+%d+%d" % (w, h, x0, y0), "+repage", "-colorspace", "gray",
                    "-threshold", "55%", "-negate", "-resize", "300%", crop], check=True)
    out = subprocess.run(["tesseract", crop, "-", "--psm", "11", "tsv"], capture_output=True, text=True).stdout
    found = []
    for line in out.splitlines()[1:]:
        f = line.split("\t")
        if len(f) == 12 and f[11].strip() == word:
            left, top, width, height = map(int, f[6:10])
            found.append((x0 + (left + width // 2) // 3, y0 + (top + height // 2) // 3))
    return found


def test_signal_frames(path):
    """How many frames of a float WAV carry Ardour's test signal exactly (right: the sample count
    c as c / 2^23 - 1; left: a hash of it), of how many."""
    with open(path, "rb") as f:
        data = f.read()
    i = data.find(b"data")
    count = (len(data) - i - 8) // 4
    samples = struct.unpack("<%df" % count, data[i + 8:i + 8 + count * 4])
    left, right = samples[0::2], samples[1::2]
    exact = 0
    for l, r in zip(left, right):
        c = round((r + 1) * 8388608)
        if 0 <= c < 16777216 and r == c / 8388608 - 1 and l == ((c * 2654435761) % 16777216 - 8388608) / 8388608:
            exact += 1
    return exact, len(left)


def ardour_quit(s, ardour, name):
    """Session > Quit from the menu bar, and "Don't save" if Ardour asks: the status, or None
    when it is still running after 20 s."""
    screen = s.shot(name + "-before-quit")
    at = find_words(s, screen, "Session", (0, 0, 300, 30))
    check(bool(at), "the Session menu is on the screen")
    s.click(*at[0])
    time.sleep(1.0)
    screen = s.shot(name + "-session-menu")
    at = find_words(s, screen, "Quit", (0, 0, 500, screen.height))
    check(bool(at), "the Session menu has Quit")
    s.click(*at[-1])
    for _ in range(3):
        try:
            return ardour.wait(5)
        except subprocess.TimeoutExpired:
            pass
        screen = s.shot(name + "-quit-dialog")
        for word in ("Don't", "Just"):
            at = find_words(s, screen, word)
            if at:
                s.click(*at[0])
                break
    try:
        return ardour.wait(10)
    except subprocess.TimeoutExpired:
        return None


def ardour_session(s, kind, ardour_lua, plugin_dir, script, env=None):
    """A session made by ardour7-lua running `script` (one of tests/plugin/lv2/ardour) with
    Tidewarden as `kind` (LV2 or VST3) from `plugin_dir`: the session's folder and what the script
    printed. Ardour's own folders, never the user's: its settings say it has run before (no
    first-run wizard), start the engine on JACK by themselves and scan plug-ins from PLUGIN_DIR."""
    config = os.path.join(s.work, "ardour-config")
    os.makedirs(os.path.join(config, "ardour7", "scripts"))
    open(os.path.join(config, "ardour7", ".a7"), "w").close()
    shutil.copy(os.path.join(s.source_dir, "tests", "plugin", "lv2", "ardour", "tw_test_signal.lua"),
                os.path.join(config, "ardour7", "scripts"))
    with open(os.path.join(config, "ardour7", "config"), "w") as f:
        f.write('''<?xml version="1.0" encoding="UTF-8"?>
<Ardour>
  <Config>
    <Option name="try-autostart-engine" value="1"/>
    <Option name="discover-plugins-on-start" value="1"/>
    <Option name="plugin-path-vst3" value="%s"/>
  </Config>
  <Extra>
    <AudioMIDISetup>
      <EngineStates>
        <State backend="JACK" driver="" device="" input-device="" output-device="" sample-rate="48000"
               buffer-size="256" n-periods="2" input-latency="0" output-latency="0" lm-input="" lm-output=""
               active="1" use-buffered-io="0" midi-option="" lru="1"><MIDIDevices/></State>
      </EngineStates>
    </AudioMIDISetup>
  </Extra>
</Ardour>
''' % (plugin_dir if kind == "VST3" else ""))
    s.env.update({"XDG_CONFIG_HOME": config, "XDG_DATA_HOME": os.path.join(s.work, "ardour-data"),
                  "XDG_CACHE_HOME": os.path.join(s.work, "ardour-cache"),
                  "PULSE_SERVER": "unix:" + os.path.join(s.work, "no-sound-server")})
    if kind == "LV2":
        s.env["LV2_PATH"] = plugin_dir
    if kind == "VST3":
        # What Ardour's window would do on its first start: index the bundle with Ardour's own
        # scanner, into the cache ardour7-lua reads.
        scanner = "/usr/lib/ardour7/ardour-vst3-scanner"
        check(os.path.exists(scanner), "Ardour's VST3 scanner is at %s" % scanner)
        scanned = subprocess.run([scanner, "-f", os.path.join(plugin_dir, "Tidewarden.vst3")], capture_output=True,
                                 text=True, timeout=120, env=dict(s.env, LD_LIBRARY_PATH="/usr/lib/ardour7"))
        check(scanned.returncode == 0, "Ardour's scanner indexes Tidewarden.vst3 (%s)" % scanned.stderr[-300:])
    session = os.path.join(s.work, "session")
    made = subprocess.run([ardour_lua, os.path.join(s.source_dir, "tests", "plugin", "lv2", "ardour", script)],
                          env=dict(s.env, TW_ARDOUR_SESSION=session, TW_PLUGIN_TYPE=kind, **(env or {})),
                          capture_output=True, text=True, timeout=180)
    return session, made.stdout


def ardour_mixer(s, ardour_bin, session, name):
    """Ardour's window opened on `session`, the mixer shown with a click on Mix: the process and a
    screenshot of the mixer."""
    ardour = s.spawn([ardour_bin, os.path.join(session, "tidewarden.ardour")])
    s.wait_window("^tidewarden - Ardour$")
    time.sleep(3.0)
    screen = s.shot(name + "-editor-window")
    at = find_words(s, screen, "Mix", (screen.width // 2, 0, screen.width // 2, 120))
    check(bool(at), "Ardour's Mix button is on the screen")
    s.click(*at[0])
    time.sleep(2.0)
    return ardour, s.shot(name + "-mixer")


def plugin_entries(s, screen):
    """Where the mixer strips show the plug-in among their processors: its name on the processor
    box's dark red."""
    def on_red(p):
        r, g, b = screen.at(p[0], p[1] + 7)
        return r > g + 25 and r > b + 25

    return [p for p in find_words(s, screen, "Tidewarden") if on_red(p)]


def ours_in(pid):
    """The names of the threads of ours in a process (they all start tw-), sorted."""
    names = []
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                name = f.read().strip()
        except OSError:
            continue
        if name.startswith("tw-"):
            names.append(name)
    return sorted(names)


def walk_ardour(kind, ardour_bin, ardour_lua, plugin_dir, program, source_dir, shots):
    missing = [tool for tool in (ardour_bin, ardour_lua, "jackd") if shutil.which(tool) is None]
    if missing:
        print("SKIPPED: %s not installed (scripts/setup installs ardour and jackd2)" % ", ".join(missing), flush=True)
        return 77
    name = "ardour-" + kind.lower()
    s = Session(shots, source_dir, program)
    try:
        s.start_x("1600x1000x24")
        s.start_jack(False)
        session, made = ardour_session(s, kind, ardour_lua, plugin_dir, "editor_session.lua")
        check("PLUGIN %s Tidewarden" % kind in made,
              "ardour7-lua made a session with Tidewarden (%s) on a track (%s)" % (kind, made[-400:]))
        ardour, screen = ardour_mixer(s, ardour_bin, session, name)
        entries = plugin_entries(s, screen)
        check(len(entries) == 1, "the mixer strip shows Tidewarden among its processors (%s)" % entries)
        # Ardour's title names the format.
        s.open_by_double_click(*entries[0], "^Tidewarden: Tidewarden .*\\[%s\\]$" % kind, name)
        time.sleep(1.5)

        screen = s.shot(name + "-plugin-window")
        editor = Editor(screen, standalone=False)
        check(pill_is(screen, editor, DIM), "the pill reads OFF in the dim colour")
        # The test signal is full scale on the left: the meter's bar reaches past -6 dBFS.
        mx, my = editor.at(32, 70 + 226)
        check(not near(screen.at(mx + 300, my + 6), over((255, 255, 255), 0x14, CARD), 10),
              "the meter follows the session's full-scale signal")

        link, wav = pair_by_qr(s, editor, "Ardour Receiver", 3, name)
        exact, frames = test_signal_frames(wav)
        check(exact > frames * 0.95, "the receiver heard Ardour's test signal bit for bit (%d of %d frames)"
              % (exact, frames))

        # The window closed and opened again with sharing on (a double-click on the plug-in in the
        # strip toggles it): the editor comes back sharing, where it was.
        def plugin_window():
            ids = s.find_window("^Tidewarden: Tidewarden")
            return ids[0] if ids else None

        def window_position(window):
            out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], env=s.env, capture_output=True,
                                 text=True).stdout
            values = dict(line.split("=", 1) for line in out.split())
            return int(values["X"]), int(values["Y"])

        threads_before = ours_in(ardour.pid)
        check(threads_before.count("tw-server") == 1, "one server thread runs while sharing (%s)" % threads_before)
        # Out of the strip's way first (it opened over it), as one drags a window aside.
        window = plugin_window()
        check(window is not None, "the plug-in window is on the screen")
        x0, y0 = window_position(window)
        subprocess.run(["xdotool", "windowmove", "--sync", window, "800", "150"], env=s.env, check=True)
        time.sleep(1.0)
        x1, y1 = window_position(window)
        editor.x, editor.y = editor.x + x1 - x0, editor.y + y1 - y0
        s.double_click(*entries[0])
        deadline = time.monotonic() + 15
        while s.find_window("^Tidewarden: Tidewarden") and time.monotonic() < deadline:
            time.sleep(0.25)
        time.sleep(1.0)
        shown = s.find_window("^Tidewarden: Tidewarden")
        check(not shown, "a double-click on the plug-in closes its window while it shares")
        s.shot(name + "-plugin-window-closed")
        s.open_by_double_click(*entries[0], "^Tidewarden: Tidewarden", name + "-again")
        screen = s.shot(name + "-plugin-window-again")
        check(pill_is(screen, editor, ACCENT), "the editor opens again sharing: the pill reads READY")
        check(ours_in(ardour.pid) == threads_before, "closing and opening the window left no thread behind nor added one "
              "(%s, before %s)" % (ours_in(ardour.pid), threads_before))
        receiver = listen_on(s, editor, "Ardour Receiver", link, name + "-listening")
        status = ardour_quit(s, ardour, name)
        check(status is not None, "Ardour quits with sharing on and a phone listening (status %s)" % status)
        check_hears_stop(receiver, "Ardour")
        return 0
    finally:
        s.close()


def walk_vst3(host, bundle, program, source_dir, shots):
    s = Session(shots, source_dir, program)
    try:
        s.start_x()
        # A fresh update notice in the cache: shown without any request (and the address points at
        # a closed port on this machine, so none could leave it).
        s.env["TIDEWARDEN_UPDATE_URL"] = "https://127.0.0.1:9/Tidewarden/version.json"
        folder = os.path.join(s.env["XDG_CONFIG_HOME"], "Tidewarden")
        os.makedirs(folder)
        with open(os.path.join(folder, "update-check.json"), "w") as f:
            f.write('{"checked": %d, "version": "0.2.0", "url": "https://tidewarden.app/Tidewarden/download"}'
                    % int(time.time() * 1000))
        s.spawn([host, bundle, "-6"])
        s.wait_window("^Tidewarden in a host$")

        screen = s.shot("vst3-not-sharing")
        editor = Editor(screen, standalone=False)
        check_cards(s, screen, editor)
        check(pill_is(screen, editor, DIM), "the pill reads OFF in the dim colour")
        # Beside the store link when it fits there, else on a row of its own below it.
        check(screen.count((editor.x + 18, editor.y + 70 + 346 + 38 + 20, 384, 24), ACCENT, 60) > 30 or
              screen.count((editor.x + 200, editor.y + 70 + 346 + 38, 202, 20), ACCENT, 60) > 30,
              "the update notice is shown below the store link")

        # The meter: a -6 dBFS tone fills the bar to 20 + 316 x 54/60 = 304 px of the meter.
        mx, my = editor.at(32, 70 + 226)
        check(not near(screen.at(mx + 296, my + 6), over((255, 255, 255), 0x14, CARD), 10),
              "the meter's bar is filled up to -6 dBFS")
        check(near(screen.at(mx + 314, my + 6), over((255, 255, 255), 0x14, CARD), 10),
              "the meter's bar ends at -6 dBFS")

        link, wav = pair_by_qr(s, editor, "QR Receiver", 3, "vst3")
        rms, loud, frames = tone_level(wav)
        check(abs(rms - 0.5 / math.sqrt(2)) < 0.05 and loud > frames / 2 and abs(pitch(wav) - 440) < 5,
              "the receiver heard the host's 440 Hz tone at -6 dBFS (%.1f Hz, rms %.3f)" % (pitch(wav), rms))
        port = re.search(r"&p=(\d+)", link).group(1)

        # A second receiver pairs by the six-digit code read off the screen.
        s.click(*editor.pair_button())
        time.sleep(1.0)
        screen = s.shot("vst3-pairing-code")
        height = 600
        code = re.sub(r"\D", "", s.read_text(screen, (editor.x + 20, editor.y + height - 120, 380, 38), digits=True,
                                              wanted=lambda t: len(re.sub(r"\D", "", t)) == 6))
        check(len(code) == 6, "the six-digit code reads off the screen (%s)" % code)
        wav2 = os.path.join(s.work, "code.wav")
        second = s.listen("Code Receiver", ["--host", "127.0.0.1", "--port", port, "--code", code, "--out", wav2,
                                             "--seconds", "2"])
        sas = read_line(second, "verification code: ", 30)
        check(sas is not None, "the code receiver shows a verification code")
        time.sleep(1.0)
        screen = s.shot("vst3-approval-card")
        card_y = approval_card_top(height, 1)
        name, sentence, shown_code = read_approval_card(s, screen, editor, card_y, "Code Receiver", sas)
        check(name == "Code Receiver" and shown_code == sas,
              "the approval card names the receiver and its verification code (%r, %r)" % (name, shown_code))
        s.click(*editor.at(345, card_y + 60 + 14))  # Pair
        check(read_line(second, "paired: ", 20) is not None, "the code receiver is paired after the Pair click")
        check(second.wait(30) == 0, "the code receiver ends cleanly")
        time.sleep(2.0)

        # A phone racing the user's pairing names itself like the card's own sentence, with a code
        # of its own. The card shows that name in its field on one line, and the real code alone,
        # large and in the accent colour, in the sentence below: the user denies it.
        s.click(*editor.pair_button())
        time.sleep(1.0)
        screen = s.shot("vst3-pairing-code-again")
        code = re.sub(r"\D", "", s.read_text(screen, (editor.x + 20, editor.y + height - 120 - 26, 380, 38), digits=True,
                                              wanted=lambda t: len(re.sub(r"\D", "", t)) == 6))
        check(len(code) == 6, "a new six-digit code reads off the screen (%s)" % code)
        hostile = "x\u201d wants to pair. Pair only if the phone shows 0000."
        third = s.listen(hostile, ["--host", "127.0.0.1", "--port", port, "--code", code, "--seconds", "1"])
        sas = read_line(third, "verification code: ", 30)
        check(sas is not None and sas != "0000", "the racing receiver shows the real verification code (%s)" % sas)
        time.sleep(1.0)
        screen = s.shot("vst3-approval-card-spoofing-name")
        card_y = approval_card_top(height, 2)
        name, sentence, shown_code = read_approval_card(s, screen, editor, card_y, "wants to pair", sas)
        check("wants to pair" in name and sas not in name.replace(" ", ""),
              "the racing phone's name stands on the card's first line, in its field (%r)" % name)
        check(shown_code == sas, "the card's sentence ends in the real code, in the accent colour (%r)" % shown_code)
        s.click(*editor.at(247, card_y + 60 + 14))  # Deny
        check(third.wait(30) != 0, "the racing receiver is refused after the Deny click")
        check(not any(line.startswith("paired: ") for line in rest_of(third.stdout).splitlines()),
              "the racing receiver never paired")
        s.click(*editor.at(365, 16 + 14))  # Done
        time.sleep(1.0)

        # Forget the first receiver: its next connection is refused.
        s.click(*editor.pair_button())
        time.sleep(1.5)
        screen = s.shot("vst3-paired-phones")
        s.click(*editor.at(365, height - 16 - (24 + 26 * 2) + 20 + 13))  # the first row's Forget
        time.sleep(1.5)
        again = s.listen("QR Receiver", ["--host", "127.0.0.1", "--port", port, "--seconds", "1"])
        check(again.wait(30) == 3, "the forgotten receiver is refused")
        s.click(*editor.at(365, 16 + 14))  # Done
        return 0
    finally:
        s.close()


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else ""
    try:
        if mode == "standalone" and len(sys.argv) == 6:
            os.makedirs(sys.argv[5], exist_ok=True)
            return walk_standalone(*sys.argv[2:6])
        if mode in ("jack", "pw-jack") and len(sys.argv) == 6:
            os.makedirs(sys.argv[5], exist_ok=True)
            return walk_jack(*sys.argv[2:6], pipewire=mode == "pw-jack")
        if mode == "jalv" and len(sys.argv) == 6:
            os.makedirs(sys.argv[5], exist_ok=True)
            return walk_jalv(*sys.argv[2:6])
        if mode == "ardour" and len(sys.argv) == 9:
            os.makedirs(sys.argv[8], exist_ok=True)
            return walk_ardour(*sys.argv[2:9])
        if mode == "vst3" and len(sys.argv) == 7:
            os.makedirs(sys.argv[6], exist_ok=True)
            return walk_vst3(*sys.argv[2:7])
    except Failure as failure:
        print("FAILED:", failure, flush=True)
        return 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
