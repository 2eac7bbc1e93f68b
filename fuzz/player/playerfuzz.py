#!/usr/bin/python3
"""Runs generated applets as whole player processes, as a user runs them.

Each run is one applet, written from a seed: the commands of the reference
(docs/reference/*.md) called with argument counts from their signatures and
values meant to hurt (sizes of 1e9 and 1e30, the infinities, NaN, the edges
of 32-bit integers, tables nested forty deep whose levels are shared and
closed into cycles, handlers that raise), after a preamble that makes a few
objects and may start music. The player runs it on an X server of its own
(Xvfb) with ALSA's default device opened through an .asoundrc of the run's
own, in a sandbox folder that is also HOME, and the run ends as the player
ends it: at the applet's end, at an error, or at a SIGTERM the fuzzer sends
to some runs while they are busy.

A finding is a run that
  - does not end within its deadline (a hang),
  - passes the memory limit (resident set),
  - dies of a signal it was not sent, or does not end promptly after SIGTERM,
  - or prints a sanitizer report.
Each finding is kept in the output folder with its applet, the player's
output and the seed, which --replay runs again.

The commands left out are those the in-process target leaves out, read from
its own list (fuzz/commands_fuzz.cpp): they wait by design for input that
never comes, or reach beyond the sandbox.

Usage:
  playerfuzz.py --player PATH --qmasm PATH [--seconds N] [--jobs N]
                [--seed N] [--deadline S] [--memory-mb N] [--out DIR]
  playerfuzz.py --player PATH --qmasm PATH --replay SEED [--out DIR]
"""

import argparse
import math
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import wave

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# ---------------------------------------------------------------------------
# The generator's own random numbers (splitmix64), so a seed writes the same
# applet on every machine and Python version.


class Rand:
    def __init__(self, seed):
        # Neighbouring seeds would give the same stream one step apart: the
        # seed is mixed before it becomes the state.
        self.state = seed & 0xFFFFFFFFFFFFFFFF
        self.state = self.next()

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & 0xFFFFFFFFFFFFFFFF
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & 0xFFFFFFFFFFFFFFFF
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & 0xFFFFFFFFFFFFFFFF
        return z ^ (z >> 31)

    def below(self, n):
        return self.next() % n

    def chance(self, percent):
        return self.below(100) < percent

    def pick(self, items):
        return items[self.below(len(items))]


# ---------------------------------------------------------------------------
# The commands and their signatures, from the reference.

SIGNATURE = re.compile(r"^`([A-Za-z][A-Za-z0-9]*)\(([^`]*)\)")
LEFT_OUT_ENTRY = re.compile(r'\{"([A-Za-z0-9]+)",\s*"[^"]*"\}')


class Signature:
    def __init__(self, name, required, optional, varargs, library, automatic):
        self.library = library
        self.automatic = automatic  # Nil in place of the identifier makes one
        self.name = name
        self.required = required
        self.optional = optional
        self.varargs = varargs


def split_params(text):
    """The parameter names of one signature, required ones first, then the
    optional ones (those after a '['), and whether '...' ends the list."""
    required, optional, varargs = [], [], False
    depth = 0
    current = ""
    names = []
    for ch in text + ",":
        if ch == "[":
            if current.strip():
                names.append((current.strip(), depth > 0))
            current = ""
            depth += 1
        elif ch == "]":
            if current.strip():
                names.append((current.strip(), depth > 0))
            current = ""
            depth = max(0, depth - 1)
        elif ch == "," and depth >= 0:
            if current.strip():
                names.append((current.strip(), depth > 0))
            current = ""
        else:
            current += ch
    for name, is_optional in names:
        name = name.split("=")[0].strip()
        if name == "...":
            varargs = True
            continue
        # "options or keycolour": either kind may be given
        (optional if is_optional else required).append(name)
    return required, optional, varargs


def read_signatures():
    left_out = set()
    with open(os.path.join(ROOT, "fuzz", "commands_fuzz.cpp")) as f:
        text = f.read()
    block = text[text.index("LEFT_OUT[]"):]
    block = block[:block.index("};")]
    for m in LEFT_OUT_ENTRY.finditer(block):
        left_out.add(m.group(1).lower())
    signatures = []
    folder = os.path.join(ROOT, "docs", "reference")
    for entry in sorted(os.listdir(folder)):
        if not entry.endswith(".md"):
            continue
        with open(os.path.join(folder, entry)) as f:
            for line in f:
                m = SIGNATURE.match(line)
                if not m or m.group(1).lower() in left_out:
                    continue
                required, optional, varargs = split_params(m.group(2))
                automatic = "automatic" in line or "is Nil" in line
                signatures.append(Signature(m.group(1), required, optional, varargs,
                                            entry[:-3], automatic))
    return signatures


# ---------------------------------------------------------------------------
# Values. Numbers the generator cannot write as constants (the infinities,
# NaN) and the tables and functions are made once by the preamble and kept
# in globals, so that any call can name them.

SANE_NUMBERS = [0, 1, 1, 1, 2, 3, 8, 16, 100, 255, 320, 639]
HOSTILE_NUMBERS = ["1e9", "1e30", "-1e30", "2147483647", "2147483648", "-2147483648",
                   "-2147483649", "4294967296", "9007199254740993", "-1", "-100", "0.5",
                   "-0.5", "1e-300", "65535", "65536", "1000000", "-0"]
TIMED_NUMBERS = [0, 1, 1, 2, 3, 8, 16, 100]
# A transition's speed is pixels per frame: 0 or 1 over a brush that an
# earlier command scaled to thousands of pixels takes minutes by design.
# Transitions get the named speeds (a fixed number of steps) or large ones.
TRANSITION_SPEEDS = [-1, -2, -3, 16, 100]
# Commands whose number sets the pace of every later frame: a frame rate
# of 1 makes any later transition or anim take a minute by design.
PACE_NUMBERS = {"setfpslimit": [0, 25, 60, 1000]}
COMPUTED_NUMBERS = ["qf_inf", "qf_ninf", "qf_nan"]
STRINGS = ['""', '"a"', '"fuzz.txt"', '"tone.wav"', '"sub"', '"hello world"',
           '"%s%d%%%n"', '"\\xff\\xfe\\xc0"', '"*"', '"#?"', '"1e9"', '"-2147483648"',
           '"0x10"', '"Nil"', '"a\\0b"', '"$FF00FF"', '"50%"']
TABLE_GLOBALS = ["qf_deep", "qf_deep", "qf_list", "qf_empty", "qf_options", "qf_texts",
                 "qf_mixed", "qf_cycle"]
FUNCTION_GLOBALS = ["qf_return", "qf_raise", "qf_call"]

STRING_PARAMS = {"s", "name", "file", "text", "path", "title", "pattern", "url", "host",
                 "string", "prompt", "separator", "prefix", "find", "replacement",
                 "replace", "message", "command", "commandline", "script", "expression",
                 "password", "directory", "newname", "field", "char", "language",
                 "country", "old", "new", "subject", "filters", "keycolour or options"}
TABLE_PARAMS = {"options", "table", "list", "handlers", "vertices", "colours", "pairs",
                "metatable", "entries", "palettes", "t", "layers or options"}
FUNCTION_PARAMS = {"callback", "function", "func", "handler"}
# Commands that take the time their arguments give by design: an object
# moved a billion pixels at one a frame, a transition or anim at the
# slowest speed, a wait for a song position. They are called with sane
# numbers only, so that a run that outlives its deadline is a fault, not
# a journey the script asked for.
TIMED = {"domove", "moveanim", "movebrush", "movelayer", "movesprite", "movetextobject",
         "movepointer", "playanim", "playanimdisk", "playlayer", "playvideo",
         "displaybgpicpartfx", "displaybrushfx", "displaytextobjectfx", "displaytransitionfx",
         "hidelayerfx", "removelayerfx", "showlayerfx", "clearscreen", "vwait", "waitpatternposition",
         "waitsampleend", "waitsongposition", "undofx"}
ID_PARAMS = {"id", "brush", "layer", "anim", "source", "destination", "sprite", "video",
             "picture", "display", "textobject", "stream", "channel", "port", "sample",
             "music", "file", "timer", "font", "toid", "fromid", "menu", "icon", "handle"}


def long_string():
    return '"' + "x" * 3000 + '"'


class Writer:
    """Writes one applet's text, register by register."""

    def __init__(self, rand, signatures):
        self.rand = rand
        self.signatures = signatures
        self.lines = []
        self.line = 2  # line 1 is the preamble
        self.sane = False
        self.transition = False
        self.pace = None

    def emit(self, text):
        self.lines.append(text)

    def number(self, reg, value):
        if isinstance(value, int) and 0 <= value <= 511:
            self.emit("LOADNUM %d, %d" % (reg, value))
        else:
            self.emit("LOADCONST %d, #%s" % (reg, value))

    def value(self, reg, param, sig):
        r = self.rand
        kind = self.kind_of(param, sig.library)
        if r.chance(4):
            kind = r.pick(["number", "string", "table", "function", "nil", "hostile"])
        if kind == "id":
            if sig.automatic and r.chance(30) or r.chance(2):
                self.emit("LOADNIL %d, %d" % (reg, reg))
            elif r.chance(90):
                self.number(reg, r.pick([1, 1, 1, 2, 0]))
            else:
                self.number(reg, r.pick(HOSTILE_NUMBERS))
        elif kind == "number" or kind == "hostile" and (self.sane or self.pace):
            if self.pace:
                self.number(reg, r.pick(self.pace))
            elif self.transition and param.lower() == "speed":
                self.number(reg, r.pick(TRANSITION_SPEEDS))
            elif self.sane:
                self.number(reg, r.pick(TIMED_NUMBERS))
            elif r.chance(60):
                self.number(reg, r.pick(SANE_NUMBERS))
            else:
                self.hostile(reg)
        elif kind == "hostile":
            self.hostile(reg)
        elif kind == "string":
            self.emit("LOADCONST %d, %s" % (reg, long_string() if r.chance(5) else r.pick(STRINGS)))
        elif kind == "table":
            tables = [t for t in TABLE_GLOBALS if t != "qf_options"] if self.sane else TABLE_GLOBALS
            self.emit('GETGLOBAL %d, "%s"' % (reg, r.pick(tables)))
        elif kind == "function":
            self.emit('GETGLOBAL %d, "%s"' % (reg, r.pick(FUNCTION_GLOBALS)))
        else:
            self.emit("LOADNIL %d, %d" % (reg, reg))

    def hostile(self, reg):
        if self.sane:
            self.number(reg, self.rand.pick(TIMED_NUMBERS))
        elif self.rand.chance(25):
            self.emit('GETGLOBAL %d, "%s"' % (reg, self.rand.pick(COMPUTED_NUMBERS)))
        else:
            self.number(reg, self.rand.pick(HOSTILE_NUMBERS))

    @staticmethod
    def kind_of(param, library=""):
        p = param.lower()
        if library == "string" and p in ("a", "b", "date"):
            return "string"
        if p.startswith("#") or p.startswith("$") or re.match(r"^-?\d", p):
            return "number"
        if p.startswith('"'):
            return "string"
        if p in STRING_PARAMS or p.endswith("name") or p.endswith("file"):
            return "string"
        if p in TABLE_PARAMS or p.startswith("options"):
            return "table"
        if p in FUNCTION_PARAMS:
            return "function"
        if p in ID_PARAMS or p.endswith("id"):
            return "id"
        if p in ("date", "date1", "date2"):
            return "string"
        if p in ("value", "userdata", "item", "arg", "data", "key", "default", "any"):
            return "any"
        return "number"

    def call(self, sig, results=2):
        """One call of a command: register 0 the command, the arguments
        after it. Most calls catch the command's returned error; a raised
        argument error ends the run as it would a user's."""
        r = self.rand
        params = list(sig.required)
        extra = [p for p in sig.optional]
        take = r.below(len(extra) + 1)
        params += extra[:take]
        if sig.varargs and r.chance(50):
            params += ["any"] * r.below(4)
        if r.chance(2):
            params.append("number")  # one too many
        elif params and r.chance(2):
            params.pop()  # one too few
        params = params[:40]
        self.emit(".line %d" % self.line)
        self.line += 1
        self.emit('GETGLOBAL 0, "%s"' % sig.name.lower())
        self.sane = sig.name.lower() in TIMED
        self.pace = PACE_NUMBERS.get(sig.name.lower())
        self.transition = self.sane and (sig.name.lower().endswith("fx") or
                                         sig.name.lower() == "clearscreen")
        for i, p in enumerate(params):
            literal = p.strip()
            if literal.startswith('"') and literal.endswith('"'):
                self.emit("LOADCONST %d, %s" % (i + 1, literal))
            else:
                self.value(i + 1, p, sig)
        self.sane = False
        self.transition = False
        self.pace = None
        op = "CALLCATCH" if r.chance(85) else "CALL"
        self.emit("%s 0, %d, %d" % (op, len(params) + 1, results))

    def calls(self, count):
        for _ in range(count):
            self.call(self.rand.pick(self.signatures))

    def preamble(self, music):
        e = self.emit
        e('.applet title "playerfuzz"')
        e(".applet section 3 be16:320 be16:200")
        e(".line 1")
        if self.rand.chance(70):
            e('GETGLOBAL 0, "exitonerror"')
            e("LOADNUM 1, 0")
            e("CALL 0, 2, 1")
        # The numbers no constant can hold.
        e("LOADCONST 1, #1e300")
        e("MUL 1, 1, 1")
        e('SETGLOBAL 1, "qf_inf"')
        e("NEG 2, 1")
        e('SETGLOBAL 2, "qf_ninf"')
        e("ADD 2, 1, 2")
        e('SETGLOBAL 2, "qf_nan"')
        # Forty levels, each holding the next under two keys (2^40 paths
        # through 41 tables), the last one pointing back at the first.
        depth = 40
        e("NEWTABLE 1, 0, 2")
        e('SETGLOBAL 1, "qf_deep"')
        e("MOVE 2, 1")
        for i in range(depth):
            e("NEWTABLE 3, 0, 2")
            e('SETTABLE 2, "a", 3')
            e('SETTABLE 2, "b", 3')
            e("SETTABLE 2, #%d, #%d" % (i, i))
            e("MOVE 2, 3")
        e('SETTABLE 2, "back", 1')
        e("NEWTABLE 1, 0, 1")
        e('SETTABLE 1, "self", 1')
        e('SETTABLE 1, #0, 1')
        e('SETGLOBAL 1, "qf_cycle"')
        e("NEWTABLE 1, 0, 0")
        e('SETGLOBAL 1, "qf_empty"')
        e("NEWTABLE 1, 16, 0")
        for i in range(16):
            e("SETTABLE 1, #%d, #%d" % (i, i * 17))
        e('SETGLOBAL 1, "qf_list"')
        e("NEWTABLE 1, 4, 0")
        for i, s in enumerate(['"a"', '"bb"', '""', long_string()]):
            e("SETTABLE 1, #%d, %s" % (i, s))
        e('SETGLOBAL 1, "qf_texts"')
        e("NEWTABLE 1, 4, 1")
        e('GETGLOBAL 2, "qf_nan"')
        e("SETTABLE 1, #0, 2")
        e('SETTABLE 1, #1, "x"')
        e('GETGLOBAL 2, "qf_deep"')
        e("SETTABLE 1, #2, 2")
        e("SETTABLE 1, #3, #1e30")
        e('SETGLOBAL 1, "qf_mixed"')
        e("NEWTABLE 1, 0, 5")
        for field in ["width", "height", "x", "y", "size", "count", "depth", "times", "frames",
                      "loop", "smooth", "async", "radius", "speed", "delay", "timeout", "volume",
                      "length", "offset", "spacing"]:
            self.hostile(2)
            e('SETTABLE 1, "%s", 2' % field)
        e('GETGLOBAL 2, "qf_call"')
        e('SETTABLE 1, "callback", 2')
        e('SETGLOBAL 1, "qf_options"')
        e("CLOSURE 1 qf_return")
        e('SETGLOBAL 1, "qf_return"')
        e("CLOSURE 1 qf_raise")
        e('SETGLOBAL 1, "qf_raise"')
        e("CLOSURE 1 qf_call")
        e('SETGLOBAL 1, "qf_call"')
        # A few objects under the identifiers the calls use most.
        for text in ['GETGLOBAL 0, "createbrush"\nLOADNUM 1, 1\nLOADNUM 2, 32\nLOADNUM 3, 24\nCALLCATCH 0, 4, 1',
                     'GETGLOBAL 0, "openfile"\nLOADNUM 1, 1\nLOADCONST 2, "fuzz.txt"\nLOADCONST 3, #MODE_WRITE\nCALLCATCH 0, 4, 1',
                     'GETGLOBAL 0, "allocmem"\nLOADNUM 1, 1\nLOADNUM 2, 64\nCALLCATCH 0, 3, 1',
                     'GETGLOBAL 0, "createtextobject"\nLOADNUM 1, 1\nLOADCONST 2, "text"\nCALLCATCH 0, 3, 1',
                     'GETGLOBAL 0, "loadsample"\nLOADNUM 1, 1\nLOADCONST 2, "tone.wav"\nCALLCATCH 0, 3, 1']:
            for line in text.split("\n"):
                e(line)
        if music:
            for line in ['GETGLOBAL 0, "openmusic"', "LOADNUM 1, 1", 'LOADCONST 2, "tone.wav"',
                         "CALLCATCH 0, 3, 1", 'GETGLOBAL 0, "playmusic"', "LOADNUM 1, 1",
                         "LOADNUM 2, 0", "CALLCATCH 0, 3, 1"]:
                e(line)

    def functions(self):
        e = self.emit
        e(".function qf_return")
        e(".vararg")
        e("LOADNUM 0, 0")
        e("RETURN 0, 2, 0")
        e(".end")
        e(".function qf_raise")
        e(".vararg")
        e("LOADNIL 0, 0")
        e("GETTABLE 0, 0, 0")
        e("RETURN 0, 1, 0")
        e(".end")
        e(".function qf_call")
        e(".vararg")
        self.calls(2)
        e("LOADNUM 0, 0")
        e("RETURN 0, 2, 0")
        e(".end")


# Font heights past what a face can be sized to, and the one whose triple
# passes 32 bits. (Heights up to 65,535 pixels are drawn, slowly by design.)
FONT_SIZES = ["1073741825", "2147483647", "-2147483648", "1e9", "1e30", "-1", "0"]
# Positions at the int range's edges, drawn with anchors inside 0..1 (which
# the option readers take), so that the position and the anchor's share of
# the size are summed.
EDGE_POSITIONS = ["-2147483648", "-2147483647", "2147483647", "2147483646", "-2147483600",
                  "2147483600", "-3000000000", "3000000000"]
ANCHORS = ["0", "0.5", "1", "0.999", "0.25"]
# Focused calls: the numbers that become coordinates, sizes, matrices,
# anchors, font heights, levels, indexes and frame or object counts, given
# hostile values where they are read, on the outputs where they are used
# (the display, with layers, scaled by its layers from a tiny picture,
# selected brushes, masks and alpha channels). Each is a command name and
# its arguments: "H" a hostile number, "O" an option table of hostile
# geometry, "F" a font height, "E" a position at the int range's edge,
# other texts as the assembler writes them (qf_anchored: anchors in range).
FOCUS_SETUPS = [
    [("EnableLayers", [])],
    [("SetDisplayAttributes", ["qf_layerscale"]), ("ChangeDisplaySize", ["#8", "#8"])],
    [("SetDisplayAttributes", ["qf_layerscale"]), ("ChangeDisplaySize", ["#1", "#1"])],
    [("SelectBrush", ["#1"])],
    [("SelectMask", ["#1"])],
    [("ChangeBrushTransparency", ["#1", "#30"]), ("SelectAlphaChannel", ["#1"])],
    [],
]
FOCUS_STYLES = [
    ("SetFillStyle", ["#FILLNONE", "H"]), ("SetFillStyle", ["#FILLNONE", "#5000"]),
    ("SetFillStyle", ["#FILLCOLOR"]), ("SetFormStyle", ["#ANTIALIAS"]),
    ("SetFormStyle", ["#EDGE", "#0xFF", "H"]), ("SetFormStyle", ["#SHADOW", "#0xFF", "H", "#3"]),
    ("SetLineWidth", ["H"]),
]
FOCUS_CALLS = [
    ("Box", ["H", "H", "H", "H", "#0xFF", "O"]), ("Box", ["#10", "H", "#100", "#65536"]),
    ("Circle", ["H", "H", "H", "#0x1000000", "O"]), ("Circle", ["#0", "#0", "#60", "#0", "O"]),
    ("Ellipse", ["H", "H", "H", "H", "#0", "O"]), ("Ellipse", ["#0", "#0", "#5", "#5"]),
    ("Arc", ["H", "H", "H", "H", "H", "H", "#0", "O"]),
    ("Polygon", ["H", "H", "qf_vertices", "#3", "#0", "O"]),
    ("Line", ["H", "H", "H", "H", "#0", "O"]), ("Line", ["#0", "#0", "H", "H", "#0", "H", "H"]),
    ("Plot", ["H", "H", "#0"]),
    ("DisplayBrush", ["#1", "H", "H", "O"]), ("DisplayTextObject", ["#1", "H", "H", "qf_anchors"]),
    ("TextOut", ["H", "H", '"ab"', "qf_anchors"]), ("SetFont", ['":::default_sans"', "F"]),
    ("ReduceAlphaChannel", ["#1", "H"]), ("SepiaToneBrush", ["#1", "H"]),
    ("SolarizeBrush", ["#1", "H"]), ("TintBrush", ["#1", "#0xFF", "H"]),
    ("MixBrush", ["#1", "#1", "H"]), ("SetAlphaIntensity", ["H"]),
    ("IPairs", ["qf_list", "H"]),
    ("CreateAnim", ["#2", "#1", "#8", "#8", "H", "H"]), ("DisplayAnimFrame", ["#2", "#0", "#0", "H"]),
    ("CreateSprite", ["#2", "#BRUSH", "#1", "#8", "#8", "H", "H"]),
    ("MoveLayer", ["H", "#0", "#0", "#10", "#10"]), ("TranslateLayer", ["#1", "H", "H"]),
    ("DisplayBrush", ["#1", "E", "E", "qf_anchored"]),
    ("DisplayBrushPart", ["#1", "#1", "#1", "E", "E", "#4", "#4", "qf_anchored"]),
    ("DisplayTextObject", ["#1", "E", "E", "qf_anchored"]),
    ("TextOut", ["E", "E", '"ab"', "qf_anchored"]),
    ("DisplayAnimFrame", ["#2", "E", "E", "#1", "qf_anchored"]),
    ("DisplaySprite", ["#2", "E", "E"]),
    ("Box", ["E", "E", "#30", "#20", "#0xFF", "qf_anchored"]),
    ("Circle", ["E", "E", "#9", "#0xFF", "qf_anchored"]),
    ("Polygon", ["E", "E", "qf_vertices", "#3", "#0", "qf_anchored"]),
    ("Line", ["E", "E", "#10", "#10", "#0", "qf_anchored"]),
    ("SetLayerAnchor", ["#1", "#1", "#1"]), ("ShowLayer", ["#1", "E", "E"]),
]


def focused(w):
    """A run's focused part: a set-up, a style or two, then a dozen calls
    from FOCUS_CALLS with hostile numbers."""
    r = w.rand
    e = w.emit

    def call(name, args):
        e(".line %d" % w.line)
        w.line += 1
        e('GETGLOBAL 0, "%s"' % name.lower())
        for i, a in enumerate(args):
            reg = i + 1
            if a == "H":
                w.hostile(reg)
            elif a == "O":
                e('GETGLOBAL %d, "qf_geometry"' % reg)
            elif a == "F":
                e("LOADCONST %d, #%s" % (reg, r.pick(FONT_SIZES)))
            elif a == "E":
                e("LOADCONST %d, #%s" % (reg, r.pick(EDGE_POSITIONS)))
            elif a.startswith("qf_"):
                e('GETGLOBAL %d, "%s"' % (reg, a))
            else:
                e("LOADCONST %d, %s" % (reg, a))
        e("CALLCATCH 0, %d, 2" % (len(args) + 1))

    # Geometry options made of hostile numbers, and vertices.
    e("NEWTABLE 1, 0, 8")
    for field in ["anchorx", "anchory", "rotate", "scalex", "scaley", "width", "height",
                  "bordersize", "shadowsize"]:
        if r.chance(50):
            w.hostile(2)
            e('SETTABLE 1, "%s", 2' % field)
    if r.chance(60):
        e("NEWTABLE 2, 4, 0")
        for i in range(4):
            w.hostile(3)
            e("SETTABLE 2, #%d, 3" % i)
        e('SETTABLE 1, "transform", 2')
    for field in ["border", "shadow"]:
        if r.chance(30):
            e('SETTABLE 1, "%s", #1' % field)
    e('SETGLOBAL 1, "qf_geometry"')
    # Text is drawn at the size its font gives: only where its anchor lies
    # and its angle are hostile.
    e("NEWTABLE 1, 0, 3")
    for field in ["anchorx", "anchory", "rotate"]:
        w.hostile(2)
        e('SETTABLE 1, "%s", 2' % field)
    e('SETGLOBAL 1, "qf_anchors"')
    e("NEWTABLE 1, 0, 3")
    for field in ["anchorx", "anchory"]:
        e('SETTABLE 1, "%s", #%s' % (field, r.pick(ANCHORS)))
    if r.chance(30):
        e('SETTABLE 1, "rotate", #%s' % r.pick(["30", "90", "-45"]))
    e('SETGLOBAL 1, "qf_anchored"')
    e("NEWTABLE 1, 6, 0")
    for i in range(6):
        w.hostile(2)
        e("SETTABLE 1, #%d, 2" % i)
    e('SETGLOBAL 1, "qf_vertices"')
    e("NEWTABLE 1, 0, 3")
    e('SETTABLE 1, "scalemode", #2')
    e('SETTABLE 1, "scalewidth", #640')
    e('SETTABLE 1, "scaleheight", #480')
    e('SETGLOBAL 1, "qf_layerscale"')
    for name, args in r.pick(FOCUS_SETUPS):
        call(name, args)
    for _ in range(1 + r.below(2)):
        call(*r.pick(FOCUS_STYLES))
    for _ in range(8 + r.below(8)):
        call(*r.pick(FOCUS_CALLS))


def write_applet(seed, signatures):
    rand = Rand(seed)
    w = Writer(rand, signatures)
    w.preamble(music=rand.chance(50))
    if rand.chance(40):
        focused(w)
    w.calls(20 + rand.below(40))
    w.emit("RETURN 0, 1, 0")
    w.functions()
    return "\n".join(w.lines) + "\n"


# ---------------------------------------------------------------------------
# The runs.


def write_tone(path):
    with wave.open(path, "wb") as f:
        f.setnchannels(1)
        f.setsampwidth(2)
        f.setframerate(8000)
        f.writeframes(b"".join(struct.pack("<h", int(8000 * math.sin(i * 0.3)))
                               for i in range(8000)))


SANITIZER_REPORT = re.compile(
    r"ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer)|runtime error:|"
    r"SUMMARY: (Address|Undefined|Leak)")


def resident_mb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) // 1024
    except OSError:
        pass
    return 0


def stacks_of(pid):
    """The threads' call stacks of a player that hangs or grows, for the
    finding's report (empty where gdb is not installed)."""
    if not shutil.which("gdb"):
        return ""
    try:
        traced = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt 15"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                timeout=60)
    except subprocess.TimeoutExpired:
        return ""
    return "\n".join(line for line in traced.stdout.splitlines()
                     if line.startswith("#") or line.startswith("Thread"))


class XServer:
    def __init__(self):
        read, write = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
            pass_fds=[write], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        number = b""
        deadline = time.time() + 20
        while time.time() < deadline and not number.endswith(b"\n"):
            chunk = os.read(read, 16)
            if not chunk:
                break
            number += chunk
        os.close(read)
        if not number.strip():
            self.stop()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number.decode().strip()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def run_one(args, seed, signatures, display, work):
    """Writes, assembles and runs the applet of one seed in a fresh sandbox.
    Returns None, or the kind of finding and the player's output."""
    shutil.rmtree(work, ignore_errors=True)
    box = os.path.join(work, "box")
    os.makedirs(box)
    with open(os.path.join(box, ".asoundrc"), "w") as f:
        f.write('pcm.!default {\n  type file\n  slave.pcm "null"\n  file "/dev/null"\n'
                '  format "raw"\n}\n')
    write_tone(os.path.join(box, "tone.wav"))
    source = os.path.join(box, "app.qasm")
    applet = os.path.join(box, "app.qma")
    with open(source, "w") as f:
        f.write(write_applet(seed, signatures))
    assembled = subprocess.run([args.qmasm, "-f", "qma", "-o", applet, source],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if assembled.returncode != 0:
        return "generator", assembled.stdout, None
    env = dict(os.environ)
    env.update({
        "DISPLAY": display, "HOME": box, "TMPDIR": box,
        "ASAN_OPTIONS": "detect_leaks=1:abort_on_error=0:exitcode=86",
        "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1:exitcode=86",
    })
    rand = Rand(seed ^ 0x5157)
    terminate_after = 0.2 + rand.below(3000) / 1000.0 if rand.chance(15) else None
    log_path = os.path.join(work, "output.txt")
    with open(log_path, "w") as log:
        started = time.time()
        process = subprocess.Popen([args.player, "-debugdevice", "stdout", "app.qma"], cwd=box,
                                   env=env, stdin=subprocess.DEVNULL, stdout=log,
                                   stderr=subprocess.STDOUT, start_new_session=True)
        finding = None
        stacks = ""
        peak = 0
        terminated_at = None
        while process.poll() is None:
            now = time.time() - started
            peak = max(peak, resident_mb(process.pid))
            if peak > args.memory_mb:
                finding = "memory (%d MB resident)" % peak
            elif now > args.deadline:
                # Where it is stuck, then whether it still answers the
                # signal that ends a run from any wait.
                stacks = stacks_of(process.pid)
                os.kill(process.pid, signal.SIGTERM)
                try:
                    process.wait(args.signal_grace)
                    answer = "it ended on SIGTERM"
                except subprocess.TimeoutExpired:
                    answer = "SIGTERM did not end it either"
                finding = "hang (no end after %d s; %s)" % (args.deadline, answer)
            elif terminated_at is not None and now - terminated_at > args.signal_grace:
                finding = "SIGTERM not acted on within %g s" % args.signal_grace
            elif terminate_after is not None and terminated_at is None and now > terminate_after:
                os.kill(process.pid, signal.SIGTERM)
                terminated_at = now
            if finding:
                stacks = stacks or stacks_of(process.pid)
                try:
                    os.killpg(process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                process.wait()
                break
            time.sleep(0.02)
        try:
            os.killpg(process.pid, signal.SIGKILL)  # anything the run left behind
        except ProcessLookupError:
            pass
    with open(log_path, errors="replace") as f:
        output = f.read()
    status = process.returncode
    if finding is None:
        if SANITIZER_REPORT.search(output) or status == 86:
            finding = "sanitizer report"
        elif status < 0 and not (terminated_at is not None and status == -signal.SIGTERM):
            # A SIGTERM that comes before the player has set up its
            # handlers ends it by default; any other signal is a crash.
            finding = "died of signal %d" % -status
    if stacks:
        output += "\n---- where the player was when it was stopped\n" + stacks
    ended = re.search(r"app\.qma:(\d+): ", output)
    return finding, output, int(ended.group(1)) if ended else None


def keep_finding(args, seed, kind, output, work):
    folder = os.path.join(args.out, "findings", "seed-%d" % seed)
    os.makedirs(folder, exist_ok=True)
    shutil.copy(os.path.join(work, "box", "app.qasm"), folder)
    with open(os.path.join(folder, "finding.txt"), "w") as f:
        f.write("seed %d: %s\nreplay: %s --replay %d\n\n%s" % (
            seed, kind, sys.argv[0], seed, output[-20000:]))
    return folder


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--player", required=True)
    parser.add_argument("--qmasm", required=True)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--runs", type=int, default=0,
                        help="stop after this many seeds (0: only the time limits)")
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--seed", type=int, default=int(time.time()) % 1000000 * 1000)
    parser.add_argument("--deadline", type=float, default=60,
                        help="seconds a run may take (sanitizer builds are slow)")
    parser.add_argument("--signal-grace", type=float, default=10,
                        help="seconds a run may take to end after SIGTERM")
    parser.add_argument("--memory-mb", type=int, default=3072)
    parser.add_argument("--out", default=None)
    parser.add_argument("--replay", type=int, default=None)
    args = parser.parse_args()
    args.player = os.path.abspath(args.player)
    args.qmasm = os.path.abspath(args.qmasm)
    if args.out is None:
        args.out = tempfile.mkdtemp(prefix="playerfuzz-")
    os.makedirs(args.out, exist_ok=True)
    signatures = read_signatures()
    server = XServer()
    try:
        if args.replay is not None:
            work = os.path.join(args.out, "replay")
            finding, output, _ = run_one(args, args.replay, signatures, server.display, work)
            print(output)
            print("seed %d: %s" % (args.replay, finding or "clean"))
            print("applet: %s" % os.path.join(work, "box", "app.qasm"))
            return 1 if finding else 0
        lock = threading.Lock()
        counts = {"runs": 0, "to the end": 0, "lines": 0}
        findings = []
        stop_at = time.time() + args.seconds

        def worker(slot):
            i = 0
            while time.time() < stop_at:
                if args.runs and i * args.jobs + slot >= args.runs:
                    break
                seed = args.seed + i * args.jobs + slot
                i += 1
                work = os.path.join(args.out, "run-%d" % slot)
                try:
                    finding, output, line = run_one(args, seed, signatures, server.display, work)
                except OSError as error:  # the player or qmasm went away (a rebuild)
                    finding, output, line = "the fuzzer could not run: %s" % error, "", None
                with lock:
                    counts["runs"] += 1
                    if line is None:
                        counts["to the end"] += 1
                    else:
                        counts["lines"] += line - 2
                    if finding:
                        folder = keep_finding(args, seed, finding, output, work)
                        findings.append((seed, finding, folder))
                        print("finding: seed %d: %s (%s)" % (seed, finding, folder), flush=True)

        threads = [threading.Thread(target=worker, args=(slot,)) for slot in range(args.jobs)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        stopped = counts["runs"] - counts["to the end"]
        print("player fuzz: %d runs from seed %d (%d to the applet's end, the others "
              "stopped by an error after %.1f calls on average), %d findings" % (
                  counts["runs"], args.seed, counts["to the end"],
                  counts["lines"] / stopped if stopped else 0, len(findings)))
        for seed, kind, folder in findings:
            print("  seed %d: %s: %s" % (seed, kind, folder))
        return 1 if findings else 0
    finally:
        server.stop()


if __name__ == "__main__":
    sys.exit(main())
