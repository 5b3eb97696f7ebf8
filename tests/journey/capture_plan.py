"""What the generated gameplay capture shows, and when.

One source of truth for the generator (make_capture.py) and the journey test:
the test knows where the kill feed is, where the player's name sits in each
line and at which second every line appears, so it can draw the boxes a user
would draw and check the scan's answer against what was drawn.
"""

WIDTH = 1280
HEIGHT = 720
FPS = 30
DURATION = 26.0

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"
FONT_SIZE = 24

PLAYER = "NightOwl"

# The kill feed's lines: (first second, last second, slot, killer, victim).
# A slot is a fixed row of the feed. The player's kills are the lines whose
# killer is PLAYER; the others carry lookalike or unrelated names. One line
# shows at a time, in alternating rows, so each line is one kill to find.
FEED_LINES = [
    (3.0, 6.0, 0, PLAYER, "Marauder"),
    (8.5, 11.5, 1, PLAYER, "Vexa"),
    (12.5, 15.0, 0, "NightOak", "Quill"),
    (15.5, 18.0, 1, "Raptor99", "Sable"),
    (18.5, 21.0, 0, "HighOwls", "Tundra"),
    (22.5, 26.0, 1, PLAYER, "Brisket"),
]

# Where the feed's lines are drawn: the left edge of the killer's name and the
# top of each slot, in capture pixels (the proxy keeps this size).
FEED_X = 900
SLOT_TOP = (60, 106)
FEED_GAP = "  >  "
BOX_BORDER = 10
# The game's dark panel behind the feed: (x, y, w, h).
PANEL = (850, 30, 430, 130)

# A white square that moves along a black bar at the bottom at a known speed,
# so the test can tell from a screenshot which moment a player shows.
MARKER_SIZE = 24
MARKER_BAR_TOP = HEIGHT - 48
MARKER_X0 = 16
MARKER_SPEED = 40.0  # pixels per second


def marker_left(t: float) -> float:
    """The marker's left edge at second t, in capture pixels."""
    return MARKER_X0 + t * MARKER_SPEED


def marker_time(left: float) -> float:
    """The second at which the marker's left edge is at `left` capture pixels."""
    return (left - MARKER_X0) / MARKER_SPEED


def player_kill_times():
    return [start for start, _end, _slot, killer, _victim in FEED_LINES if killer == PLAYER]


def other_line_times():
    return [start for start, _end, _slot, killer, _victim in FEED_LINES if killer != PLAYER]


def name_box(ink, slot: int, pad: int = 3):
    """The player's name in a slot as (x, y, w, h) capture pixels: its ink box
    (measured by the generator, relative to the line's origin) with `pad`
    pixels around the glyphs, inside the line's backing box."""
    dx, dy, w, h = ink
    return (FEED_X + dx - pad, SLOT_TOP[slot] + dy - pad, w + 2 * pad, h + 2 * pad)


def feed_area():
    """An area around the whole feed with odd sides and an odd corner, as a
    hand-drawn box usually is, in capture pixels."""
    x = FEED_X - 23
    y = SLOT_TOP[0] - 17
    return (x, y, 1266 - x, SLOT_TOP[1] + FONT_SIZE + 18 - y)
