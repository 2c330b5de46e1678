"""A long note's tabs and its attachments, end to end, inside the private
session of session.py, at the window the program opens with and at the
smallest: the notebook is created through the program and filled through
the probe with one long note (forty paragraphs, generated notes with a
summary, decisions and open questions, tasks, a mind map and three
photos), then the program is started on it and used as a person would:

- each tab chosen after a click in the text of the tab before (the last
  one's before the first) shows its page from its top: the page's first
  heading or control whole in view, still a moment later, and the
  keyboard on the tabs rather than on a control inside the page;
- on the Attachments tab, with the page scrolled to its end, "File" and a
  file chosen in Qt's file dialog: the note stays where it was (its tab row
  where it stood), and the new file's card and the "File" below it show
  whole in view.

With ZELVAN_E2E_SCREENSHOTS naming a folder, a screenshot of each step is
saved there.

    /usr/bin/python3 e2e_note_tabs.py ZELVAN_APP NOTEBOOK_PROBE WINDOW
"""

import base64
import os
import subprocess
import sys
import time

import pyatspi
from gi.repository import GLib

from covered_controls import BUTTONS, extents, main_window, shown_part
from e2e_fuller_notebook import (WIDE_SECTIONS, checked_in, choose_in_menu, click_in_view, focused, into_view,
                                 list_item, notebook_filled_by, outside)
from e2e_record_play import Failure, click, find, move_pointer, run_script, shows, wait_for, xdotool

RUNS = {"dark-1021x650": ("dark", (1021, 650)), "light-1280x720": ("light", (1280, 720))}
NOW_MS = 1_760_000_000_000
TITLE = "Quarterly planning with every team"
PARAGRAPHS = 40
PHOTOS = 3
# The note's tabs in their order, each with the text a click goes into and
# what heads its page: (tab, text clicked, its roles, top, its roles).
LABELS = (pyatspi.ROLE_LABEL,)
TABS = [
    ("Summary", "The budget for the quarter was agreed", LABELS, "Summary", LABELS),
    ("Action items", "Send the plan to every team", LABELS, "Add saved summary actions", BUTTONS),
    ("Decisions", "The launch moves to May", LABELS, "Decisions", LABELS),
    ("Open questions", "Who leads the migration?", LABELS, "Open questions", LABELS),
    ("Mind map", "Hover or select a topic", LABELS, "Topic", BUTTONS),
    ("My notes", "Paragraph 0:", LABELS, "My notes", LABELS),
    ("Attachments", "photo-0.png", LABELS, "Files", LABELS),
]
ADDED = "added-report.txt"
# A one-pixel PNG.
PNG = base64.b64decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==")
# How long what a step showed must stay as it was.
KEPT_SECONDS = 1.5


def generated_notes(ask, note):
    """The note's notes, made through the engine's generation job commands
    as a model runner makes them."""
    job = ask({"op": "generation_job", "command": {"action": "begin_document", "model_id": "desktop/pc/llm/m1",
                                                   "context_tokens": 4096, "now_ms": NOW_MS + 10,
                                                   "document_id": note}})["id"]
    attempt = ask({"op": "generation_job", "command": {"action": "attempt", "index": 0, "job_id": job}})["id"]
    raw = ('{"title":"Quarterly planning","summary":[{"text":"The budget for the quarter was agreed."},'
           '{"text":"Every team keeps its own roadmap."}],'
           '"decisions":[{"text":"The launch moves to May."}],'
           '"questions":[{"text":"Who leads the migration?"}]}')
    ask({"op": "generation_job", "command": {"action": "checkpoint", "complete": True, "attempt_id": attempt,
                                             "raw": raw}})
    ask({"op": "generation_job", "command": {"action": "finish", "now_ms": NOW_MS + 11, "job_id": job}})


def fill(ask):
    """One long note, last changed, so that it heads the library."""
    made = ask({"op": "documents", "command": {"op": "create", "title": TITLE, "now_ms": NOW_MS}})
    note = made.get("id") or made["document"]["id"]
    for index in range(PARAGRAPHS):
        ask({"op": "documents", "command": {
            "op": "add_text", "id": note, "now_ms": NOW_MS + 100 + index,
            "text": f"Paragraph {index}: what each team said about its plans for the quarter, the people it "
                    f"needs, the dates it can keep and the risks it sees, written out at length."}})
    for index in range(PHOTOS):
        asset = ask({"op": "documents", "command": {"op": "begin_attachment", "id": note,
                                                    "file_name": f"photo-{index}.png", "media_type": "image/png",
                                                    "kind": "image", "byte_length": len(PNG)}})["id"]
        ask({"op": "documents", "command": {"op": "append_attachment", "asset_id": asset, "sequence": 0,
                                            "data": base64.b64encode(PNG).decode()}})
        ask({"op": "documents", "command": {"op": "finish_attachment", "asset_id": asset,
                                            "now_ms": NOW_MS + 200 + index}})
    for index, title in enumerate(["Send the plan to every team", "Book the review"]):
        ask({"op": "tasks", "command": {"action": "create", "title": title, "document_id": note,
                                        "now_ms": NOW_MS + 300 + index}})
    ask({"op": "mind_map", "command": {"action": "add_node", "document_id": note, "text": "Roadmap",
                                       "now_ms": NOW_MS + 400}})
    generated_notes(ask, note)


def screenshot(name):
    folder = os.environ.get("ZELVAN_E2E_SCREENSHOTS")
    if folder:
        subprocess.run(["import", "-window", "root", os.path.join(folder, name + ".png")], check=True)


def whole_in_view(node, frame):
    """Whether the node shows whole: inside the window, and not cut by its
    page or list (scrolled out of it)."""
    box = extents(node)
    seen = shown_part(node)
    return not outside(box, frame) and abs(seen[1] - box[1]) <= 1 and abs(seen[3] - box[3]) <= 1


def tab(app, name):
    return wait_for(lambda: find(app, name, (pyatspi.ROLE_PAGE_TAB,)), f'no tab "{name}"')


def choose_tab(app, name):
    """Clicks the note's tab of that name, or, where the row does not show
    it, chooses it in the menu of every tab."""
    shown = find(app, name, (pyatspi.ROLE_PAGE_TAB,))
    if shown is not None:
        click(shown)
        return
    choose_in_menu(app, lambda: find(app, "All sections", BUTTONS), "All sections", WIDE_SECTIONS.index(name))
    tab(app, name)


def focus_outside_page(app):
    """Where the keyboard is, when it is on a control other than the tabs:
    its role and name; None while it is on the tabs, or nowhere."""
    node = focused(app)
    if node is None:
        return None
    try:
        if node.getRole() in (pyatspi.ROLE_PAGE_TAB, pyatspi.ROLE_PAGE_TAB_LIST):
            return None
        return f"{node.getRoleName()} {node.name!r}"
    except (NotImplementedError, GLib.GError):
        return None


def top_fault(app, frame, top, roles):
    """What is wrong with the page just chosen: its top not in view, or
    the keyboard inside it; None when nothing is."""
    node = find(app, top, roles, contains=True)
    if node is None:
        return f'no "{top}" shown'
    try:
        if not whole_in_view(node, frame):
            return f'"{top}" lies at {extents(node)}, shown {shown_part(node)}, in the window at {frame}'
    except (NotImplementedError, GLib.GError):
        return f'"{top}" went while it was looked at'
    taken = focus_outside_page(app)
    return f"the keyboard went to {taken}" if taken else None


def check_tabs(app, size):
    """Each tab after a click in the text of the one before shows from its
    top, with the keyboard left on the tabs."""
    frame = extents(main_window(app))
    for index, (name, text, roles, _, _) in enumerate(TABS):
        after, _, _, top, top_roles = TABS[(index + 1) % len(TABS)]
        choose_tab(app, name)
        click_in_view(app, lambda: wait_for(lambda: find(app, text, roles, contains=True), f'no "{text}"'), text)
        time.sleep(0.5)
        choose_tab(app, after)
        fault = []

        def at_top():
            fault[:] = [top_fault(app, frame, top, top_roles)]
            return fault[0] is None
        try:
            wait_for(at_top, f'"{after}" at its top', seconds=10)
        except Failure as failure:
            screenshot(f"tabs-{size[0]}x{size[1]}-{index}-{after}")
            raise Failure(f'after a click in "{text}" on "{name}": {failure}: {fault[0]}') from None
        time.sleep(KEPT_SECONDS)
        screenshot(f"tabs-{size[0]}x{size[1]}-{index}-{after}")
        moved = top_fault(app, frame, top, top_roles)
        if moved:
            raise Failure(f'after a click in "{text}" on "{name}", "{after}" left its top: {moved}')


def choose_file(path):
    """Chooses `path` in Qt's file dialog, which has its name field focused."""
    time.sleep(0.5)
    xdotool("type", "--delay", "20", path)
    xdotool("key", "Return")


def check_attach(app, size, folder):
    """"File" on the Attachments tab scrolled to its end: the note stays
    where it was, and the new card shows with "File" below it."""
    frame = extents(main_window(app))
    path = os.path.join(folder, ADDED)
    with open(path, "w") as added:
        added.write("A report added from the Attachments tab.\n")
    choose_tab(app, "Attachments")
    # The wheel over the page, down to its end, where "File" is.
    photo = wait_for(lambda: find(app, "photo-0.png", LABELS), 'no "photo-0.png"')
    x, y, width, _ = extents(photo)
    move_pointer(x + width // 2, y)
    for _ in range(10):
        xdotool("click", "5")
    time.sleep(0.5)
    button = into_view(app, lambda: find(app, "File", BUTTONS), "File")
    row = extents(tab(app, "Attachments"))
    screenshot(f"attach-{size[0]}x{size[1]}-before")
    click(button)
    dialog = wait_for(lambda: find(app, "", (pyatspi.ROLE_DIALOG,), contains=True), "no file dialog")
    choose_file(path)
    wait_for(lambda: not dialog.getState().contains(pyatspi.STATE_SHOWING), "the file dialog did not close")
    shows(app, ADDED)
    fault = []

    def kept():
        try:
            now = extents(tab(app, "Attachments"))
            if now[1] != row[1]:
                fault[:] = [f"the tab row moved from y {row[1]} to {now[1]}"]
                return False
            for name, roles in ((ADDED, LABELS), ("File", BUTTONS)):
                node = find(app, name, roles)
                if node is None or not whole_in_view(node, frame):
                    fault[:] = [f'"{name}" lies at {extents(node) if node else None}, in the window at {frame}']
                    return False
        except (NotImplementedError, GLib.GError):  # drawn anew while looked at
            fault[:] = ["the page was drawn anew while it was looked at"]
            return False
        return True
    try:
        wait_for(kept, "the note where it was and the new card in view", seconds=10)
        time.sleep(KEPT_SECONDS)
        if not kept():
            raise Failure("and a moment later no more")
    except Failure as failure:
        raise Failure(f"after a file added from the Attachments tab: {failure}: {fault[0] if fault else ''}") from None
    finally:
        screenshot(f"attach-{size[0]}x{size[1]}-after")


def open_the_note(app):
    click_in_view(app, lambda: list_item(app, TITLE), TITLE)
    shows(app, "Summary")
    wait_for(lambda: find(app, "Summary", (pyatspi.ROLE_PAGE_TAB,)), "the note's tabs")


def run(program_path, probe_path, window, folder):
    if window not in RUNS:
        raise Failure(f"no window {window!r}: one of {', '.join(RUNS)}")
    theme, size = RUNS[window]
    env = notebook_filled_by(program_path, probe_path, folder, fill)
    checked_in(program_path, env, {"theme": theme}, size, f"{theme}, {size[0]}x{size[1]}", [
        lambda app, window: open_the_note(app),
        lambda app, window: check_tabs(app, size),
        lambda app, window: check_attach(app, size, folder),
    ])


if __name__ == "__main__":
    sys.exit(run_script("e2e_note_tabs", "ZELVAN_APP NOTEBOOK_PROBE WINDOW", run, sys.argv[1:]))
