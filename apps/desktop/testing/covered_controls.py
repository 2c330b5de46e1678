"""The enabled controls of the program's windows that lie under another
shown control, as the accessibility tree shows them: a click meant for one
lands on the other. A control's part that shows is its extents cut by
those of every node around it (a scroll area's viewport, a list), so that
a control scrolled out of view lies under nothing. Of two nodes neither
of which holds the other, the one drawn later is drawn over: the one that,
under the nearest node that holds both, comes later among its children (a
widget raised over its siblings comes last). A window is compared only
with itself: a menu or a dialog over the window is no fault of it, and a
tab bar draws its tabs and its scroll buttons over each other itself.

    covered_controls(app)   # one line per fault, as the window shows now
    edge_controls(app)      # the controls at the window's right edge
"""

import time

import pyatspi
from gi.repository import GLib

BUTTONS = (pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_TOGGLE_BUTTON, pyatspi.ROLE_CHECK_BOX,
           pyatspi.ROLE_RADIO_BUTTON, pyatspi.ROLE_MENU_ITEM, pyatspi.ROLE_CHECK_MENU_ITEM,
           pyatspi.ROLE_RADIO_MENU_ITEM)
# The controls a person reads or presses.
CONTROLS = BUTTONS + (pyatspi.ROLE_LABEL, pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY, pyatspi.ROLE_COMBO_BOX,
                      pyatspi.ROLE_PAGE_TAB)
# How many looks at most before the faults that two looks in a row agree on
# are given: the tree of a window that is redrawn changes between two reads
# of it, and a look in the middle of a redraw sees old places beside new.
LOOKS = 5
# How long the program's main window may be missing from the bus's list of
# its windows.
WINDOW_SECONDS = 10
# Less than this many pixels across or down is the rounding of two edges
# that meet, not one control over another.
LEAST_OVERLAP = 2
# The controls a person presses or types in.
PRESSED = BUTTONS + (pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY, pyatspi.ROLE_COMBO_BOX, pyatspi.ROLE_PAGE_TAB)
# The margin a page keeps at its sides (the style's margin of a layout),
# and the height of the window's title bar, which keeps its own.
PAGE_MARGIN = 9
TITLE_BAR = 40


def cut(box, frame):
    """What of `box` lies inside `frame` (both x, y, width, height)."""
    left, top = max(box[0], frame[0]), max(box[1], frame[1])
    right = min(box[0] + box[2], frame[0] + frame[2])
    bottom = min(box[1] + box[3], frame[1] + frame[3])
    return left, top, max(0, right - left), max(0, bottom - top)


def main_window(app):
    """The program's main window: its first top-level frame. Looked for
    until one is there: on a loaded machine the bus may list the program's
    windows without it for a moment, while another comes or goes."""
    deadline = time.monotonic() + WINDOW_SECONDS
    while True:
        try:
            for index in range(app.childCount):
                child = app.getChildAtIndex(index)
                if child is not None and child.getRole() == pyatspi.ROLE_FRAME:
                    return child
        except GLib.GError:
            pass
        if time.monotonic() >= deadline:
            raise RuntimeError("the program shows no window")
        time.sleep(0.1)


def extents(node):
    """The node's place and size on the screen: x, y, width and height."""
    box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return box.x, box.y, box.width, box.height


def shown_part(node):
    """What of the node's extents shows: cut by those of every node around
    it, up to its window."""
    seen = extents(node)
    above = node.parent
    while above is not None and above.getRole() != pyatspi.ROLE_APPLICATION:
        seen = cut(seen, extents(above))
        above = above.parent
    return seen


def parts(app):
    """The shown controls of the program's windows: for each, its path (its
    index among its parent's children, and that of each node above it, from
    the window's), its name and role, whether it is enabled, its part that
    shows, and the path of the tab bar it lies in, if any. A node the
    program destroyed while it was read is left out."""
    found = []
    queue = [(app.getChildAtIndex(index), (index,), None, None) for index in range(app.childCount)]
    while queue:
        node, path, around, tabs = queue.pop(0)
        try:
            state = node.getState()
            if not state.contains(pyatspi.STATE_VISIBLE) or not state.contains(pyatspi.STATE_SHOWING):
                continue
            box = extents(node)
            seen = box if around is None else cut(box, around)
            role = node.getRole()
            if role == pyatspi.ROLE_PAGE_TAB_LIST:
                tabs = path
            if role in CONTROLS and seen[2] > 0 and seen[3] > 0:
                found.append({"path": path, "name": node.name or "", "role": node.getRoleName(),
                              "enabled": state.contains(pyatspi.STATE_ENABLED), "seen": seen, "tabs": tabs,
                              "whole": seen == box, "presses": role in PRESSED})
            count = min(node.childCount, 2000)
        except Exception:
            continue
        for index in range(count):
            try:
                child = node.getChildAtIndex(index)
            except Exception:
                continue
            if child is not None:
                queue.append((child, path + (index,), seen, tabs))
    return found


def drawn_over(over, under):
    """Whether the node at path `over` is drawn over the one at `under`,
    neither holding the other."""
    for depth, (one, other) in enumerate(zip(over, under)):
        if one != other:
            return depth > 0 and one > other
    return False


def look(app):
    """The enabled controls under another, each by its role, name and part
    that shows, with its fault's line."""
    faults = {}
    shown = parts(app)
    for under in shown:
        if not under["enabled"]:
            continue
        for above in shown:
            if above is under or not drawn_over(above["path"], under["path"]):
                continue
            if above["tabs"] is not None and above["tabs"] == under["tabs"]:
                continue
            overlap = cut(above["seen"], under["seen"])
            if overlap[2] >= LEAST_OVERLAP and overlap[3] >= LEAST_OVERLAP:
                faults[(under["role"], under["name"], under["seen"])] = (
                    f'{under["role"]} "{under["name"]}" at {under["seen"]} lies under '
                    f'{above["role"]} "{above["name"]}" at {above["seen"]}')
                break
    return faults


def edge_controls(app):
    """The controls a person presses or types in, below the window's title
    bar, that come nearer its right edge than a page's margin, one line
    each: a page, its title bar too, keeps its margin on both sides. A
    control cut by what holds it (a row that scrolls) scrolls into view
    with it; a label's box may reach further than its text, and is left
    to the offscreen walks."""
    window = extents(main_window(app))
    right = window[0] + window[2] - PAGE_MARGIN
    faults = []
    for part in parts(app):
        seen = part["seen"]
        if (part["path"][0] != 0 or not part["presses"] or not part["whole"] or
                seen[1] < window[1] + TITLE_BAR):
            continue
        if seen[0] + seen[2] > right:
            faults.append(f'{part["role"]} "{part["name"]}" at {seen} ends past x {right}, the page\'s margin '
                          f'of {PAGE_MARGIN} px before the window\'s right edge')
    return faults


def covered_controls(app):
    """The enabled controls under another shown control, one line each: those
    that two looks in a row find, looked at again while the looks differ
    (what lies over a control may change its name meanwhile, as a running
    recording's time does)."""
    before = look(app)
    for _ in range(LOOKS - 1):
        if not before:
            return []
        time.sleep(0.2)
        now = look(app)
        if now.keys() == before.keys():
            return sorted(now.values())
        before = {key: line for key, line in now.items() if key in before}
    return sorted(before.values())
