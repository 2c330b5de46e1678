"""Tab and Shift+Tab round a page of the running program, as a person who
uses no mouse goes round it, with what the accessibility bus is told of
each stop read as a screen reader hears it.

`check_tab_round(app, what, start)` gives the focus to the page's first
control `start` and presses Tab until the focus comes back to it, then
Shift+Tab as many times. It fails, naming every fault it found, unless:

- each press is told over the bus once, on the control that then has the
  focus, which is named and lies inside the window;
- the stops come in reading order: none is above the one before it in the
  same column, nor left of it on the same line (by the frames read over
  the bus, both read once the later one has the focus); a page whose
  controls stand in columns, or the window's frame after the page, starts
  again at its top;
- a list is entered once: every stop inside a list is in one of its rows,
  and the stops inside it come one after the other;
- no stop comes twice before the focus is back at `start` (a loop that
  never comes back), and it is back within LONGEST_ROUND presses; a page of
  more stops than a run has time for is walked for `longest` presses only,
  and Shift+Tab goes back the same number;
- Shift+Tab goes through the same stops in the exact reverse order.
"""

import time

from gi.repository import GLib

from covered_controls import extents, main_window
from e2e_fuller_notebook import focused, outside
from e2e_keyboard import FocusTold, focus_on, list_around
from e2e_record_play import Failure, xdotool

# The most presses a round takes before it is cut there.
LONGEST_ROUND = 80
# How long a press may take to be told, and how long the bus must stay
# quiet after that before the next press (a second announcement of the
# same press comes within it).
TOLD_SECONDS = 5
AFTER_TOLD_SECONDS = 0.6
# Pixels of rounding between two frames read over the bus.
SLACK = 2


class Stop:
    """One control the focus stopped at: its node and what was read of it."""

    def __init__(self, node):
        self.node = node
        self.name = node.name or ""
        self.role = node.getRoleName()
        self.description = node.description or ""
        self.box = extents(node)
        self.row, self.items = list_around(node)

    def key(self):
        return (self.name, self.role, self.description)

    def same(self, other):
        """Whether the two are one control: told alike and standing in one
        place now (two controls may be named alike, as the sidebar's and a
        page's appearance switch)."""
        if self.key() != other.key():
            return False
        here, there = box_now(self) or self.box, box_now(other) or other.box
        return here == there

    def __str__(self):
        return f'{self.role} "{self.name}"'


def press_told(told, pressed):
    """Presses the key and gives the nodes told as focused for that press:
    those told until the bus has been quiet for a while after the first."""
    told.told = []
    xdotool("key", pressed)
    context = GLib.MainContext.default()
    deadline = time.monotonic() + TOLD_SECONDS
    heard, quiet_since = 0, time.monotonic()
    while time.monotonic() < deadline:
        while context.pending():
            context.iteration(False)
        if len(told.told) != heard:
            heard, quiet_since = len(told.told), time.monotonic()
        elif heard and time.monotonic() - quiet_since >= AFTER_TOLD_SECONDS:
            break
        time.sleep(0.02)
    return list(told.told)


def box_now(stop):
    """The stop's frame read again, or None for a control gone since."""
    try:
        return extents(stop.node)
    except Exception:
        return None


def out_of_order(before, after):
    """Why `after` does not follow `before` in reading order, by their
    frames read now, as ("above" or "left", a sentence), or None when it
    does."""
    a, b = box_now(before), box_now(after)
    if a is None or b is None or a[2] <= 0 or b[2] <= 0:
        return None
    same_column = b[0] < a[0] + a[2] - SLACK and a[0] < b[0] + b[2] - SLACK
    same_line = b[1] < a[1] + a[3] - SLACK and a[1] < b[1] + b[3] - SLACK
    if same_column and b[1] + b[3] <= a[1] + SLACK:
        return "above", f"{after} at {b} is above {before} at {a} in its column"
    if same_line and not same_column and b[0] + b[2] <= a[0] + SLACK:
        return "left", f"{after} at {b} is left of {before} at {a} on its line"
    return None


def walk(app, told, pressed, frame, faults, what, longest=None, count=None):
    """Presses `pressed` `count` times, or, without a count, until the focus
    is back at the first stop (at most `longest` times, else LONGEST_ROUND
    times and a fault): the stops, the first and the last included."""
    start = Stop(focused(app))
    stops = [start]
    for _ in range(count if count is not None else longest or LONGEST_ROUND):
        heard = press_told(told, pressed)
        if not heard:
            node = focused(app)
            faults.append(f"{what}: {pressed} from {stops[-1]} told no focus (the focus is on "
                          f"{Stop(node) if node is not None else 'nothing'})")
            if node is None:
                break
        else:
            node = heard[-1]
            if len(heard) > 1:
                names = []
                for source in heard:
                    try:
                        names.append(source.name)
                    except Exception:
                        names.append(None)
                faults.append(f"{what}: {pressed} from {stops[-1]} was told {len(heard)} times: {names}")
        try:
            stop = Stop(node)
        except Exception:
            node = focused(app)
            if node is None:
                faults.append(f"{what}: {pressed} from {stops[-1]} left nothing focused")
                break
            stop = Stop(node)
        if not stop.name:
            faults.append(f"{what}: {pressed} from {stops[-1]} reached an unnamed {stop.role}")
        if outside(stop.box, frame) or stop.box[2] <= 0 or stop.box[3] <= 0:
            faults.append(f"{what}: {pressed} from {stops[-1]} reached {stop} at {stop.box}, out of the window "
                          f"at {frame}")
        if count is None and stop.same(start):
            stops.append(stop)
            return stops
        if count is None and any(stop.same(seen) for seen in stops[1:]):
            now = focused(app)
            faults.append(f"{what}: {pressed} came to {stop} again before coming back to {start} (the focus is "
                          f"on {Stop(now) if now is not None else 'nothing'}): {[str(seen) for seen in stops]}")
            stops.append(stop)
            return stops
        stops.append(stop)
    if count is None and longest is None:
        faults.append(f"{what}: {LONGEST_ROUND} presses of {pressed} from {start} did not come back to it; "
                      f"the walk was cut there")
    return stops


def list_faults(stops, what):
    """A list entered more than once, or at more than one of its rows."""
    faults = []
    entered = []  # (list, row) of each list the walk went into
    for before, stop in zip([None] + stops, stops):
        if stop.items is None:
            continue
        if before is not None and before.items == stop.items:
            if before.row != stop.row:
                faults.append(f'{what}: Tab went on from {before} to {stop} in another row of the list '
                              f'"{stop.items.name}"')
            continue
        if any(items == stop.items for items, _ in entered):
            faults.append(f'{what}: Tab entered the list "{stop.items.name}" again at {stop}, after '
                          f'{[str(seen) for seen in stops[max(0, stops.index(stop) - 4):stops.index(stop)]]}')
        entered.append((stop.items, stop.row))
    return faults


def check_tab_round(app, what, start, roles=None, longest=None):
    """Tab round the page from its first control `start` and Shift+Tab
    back, as the module's docstring says. `longest` cuts the walk at that
    many presses for a page of more stops. The names of the stops forward."""
    told = FocusTold()
    try:
        if roles is None:
            focus_on(app, start)
        else:
            focus_on(app, start, roles)
        told.start()
        frame = extents(main_window(app))
        faults = []
        forward = walk(app, told, "Tab", frame, faults, what, longest=longest)
        round_done = forward[-1].same(forward[0])
        for before, after in zip(forward, forward[1:-1] if round_done else forward[1:]):
            fault = out_of_order(before, after)
            # The window's frame after the page, or a column beside the one
            # before: the reading starts again near the window's top.
            top = box_now(after)
            if fault and fault[0] == "above" and top is not None and top[1] <= frame[1] + frame[3] // 4:
                fault = None
            if fault:
                faults.append(f"{what}: Tab out of reading order: {fault[1]}")
        faults += list_faults(forward[:-1] if round_done else forward, what)
        # Back from where the walk ended, the same stops the other way.
        backward = walk(app, told, "shift+Tab", frame, faults, what, count=len(forward) - 1)
        there = [stop.key() for stop in forward]
        back = [stop.key() for stop in backward]
        if back != there[::-1]:
            faults.append(f"{what}: Shift+Tab went through {[str(stop) for stop in backward]}, not the reverse of "
                          f"Tab's {[str(stop) for stop in forward]}")
        if faults:
            raise Failure("; ".join(faults))
        return [stop.name for stop in forward]
    finally:
        told.close()
