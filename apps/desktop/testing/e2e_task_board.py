"""The task board as a person uses it, inside the private session of
session.py, on a notebook of five tasks in "To do", in the light theme at
the window the program opens with and in the dark one at the smallest:

- a task's menu opened by Space, by Return and by a click, then Down and
  Down again: the bus is told of each entry the menu chooses, from the
  first Down on (opened by the keys, the menu has "Edit task" chosen
  already), and "Edit task" chosen by the name told, with Return, opens the
  task's editor;
- each move of the menu: "Move to In progress", "Move to Done", "Move to
  To do", "Move down" and "Move up", each chosen by the name told: the card
  stands in the column and the place the move gives it;
- the "To do" column as a list of its cards, which Tab enters once and
  Down moves along, and the list view's list of the tasks the same way;
- the done box both ways: Space on "Complete …" and on "Reopen …" moves the
  card to "Done" and back to "To do";
- "Archive task": the card leaves the board;
- Tab round the board and each section of Settings, and Shift+Tab back,
  as tab_rounds.py checks them;
- a move while a recording runs, after which the recording is stopped and
  saved.

The program then closes as a person closes it, and ends well. Run on the
program as users get it under the C library's heap checks (session.py
--heap-check), a use of a freed closure or a notice freed while shown ends
the program, and the run fails.

    /usr/bin/python3 e2e_task_board.py ZELVAN_APP NOTEBOOK_PROBE WINDOW
"""

import sys
import time

import pyatspi

from e2e_fuller_notebook import RUNS, checked_in, click_in_view, focused_name, notebook_filled_by, wait_focus
from e2e_keyboard import FocusTold, check_list_entered_once, focus_on, key
from tab_rounds import check_tab_round
from e2e_record_play import BUTTONS, Failure, find, nodes, press, run_script, shows, wait_for, xdotool

TASKS = ["Alpha", "Bravo", "Charlie", "Delta", "Echo"]
COLUMNS = ("To do", "In progress", "Done")
NOW_MS = 1_767_000_000_000
# The most entries a task's menu holds.
LONGEST_MENU = 8


def fill(ask):
    for index, title in enumerate(TASKS):
        ask({"op": "tasks", "command": {"action": "create", "title": title, "now_ms": NOW_MS + index}})


def options_name(title):
    return f"Task options: {title}"


def cards(app):
    """The cards the board shows, column by column in order: {column: [title]}."""
    shown = {column: [] for column in COLUMNS}
    for node in nodes(app):
        try:
            name = node.name or ""
            if node.getRole() != pyatspi.ROLE_PUSH_BUTTON or not name.startswith("Task options: "):
                continue
            above = node.parent
            while above is not None and above.name not in COLUMNS:
                above = above.parent
        except Exception:
            continue
        if above is not None:
            shown[above.name].append(name[len("Task options: "):])
    return shown


def wait_cards(app, column, titles, after):
    """Waits until `column` shows the cards `titles`, in that order."""
    try:
        wait_for(lambda: cards(app)[column] == titles, f'"{column}" holding {titles} {after}', seconds=10)
    except Failure as failure:
        raise Failure(f"{failure}; the board shows {cards(app)}") from None


def open_options(app, title, how):
    """Opens the menu of the task's options by `how`: "space", "Return" or a
    click. The button takes the focus first, through the task's box before
    it: a menu button offers no focus of its own to a screen reader."""
    focus_on(app, f'{"Reopen" if title in cards(app)["Done"] else "Complete"} {title}')
    key("Tab")
    wait_focus(app, options_name(title), "one Tab after the task's box")
    if how == "click":
        click_in_view(app, lambda: find(app, options_name(title), BUTTONS), options_name(title))
    else:
        key(how)


def told_name(told):
    return (told.last() or (None,))[0]


def choose(app, told, entry, after):
    """Presses Down until the entry told over the bus is `entry`, then
    Return: the entry is chosen by the name a screen reader says. Each Down
    waits for the bus to tell the entry it reaches."""
    before = told_name(told)
    for _ in range(LONGEST_MENU):
        key("Down")
        try:
            wait_for(lambda: told_name(told) != before, f"an entry told after Down in the menu {after}", seconds=10)
        except Failure as failure:
            raise Failure(f"{failure}; the last told: {before}") from None
        before = told_name(told)
        if before == entry:
            key("Return")
            return
    raise Failure(f'no Down in the menu {after} was told as "{entry}"; the last told: {before}')


def check_menu_told(app):
    """Each way of opening a task's menu, then Down and Down again: the
    entry told is the one the menu has chosen."""
    firsts = {"space": ["Move to In progress", "Move to Done"], "Return": ["Move to In progress", "Move to Done"],
              "click": ["Edit task", "Move to In progress"]}
    told = FocusTold()
    try:
        for how, entries in firsts.items():
            open_options(app, "Alpha", how)
            if how != "click":
                told.wait_last("Edit task", f'as the menu of "Alpha" opened by {how}')
            for downs, entry in enumerate(entries, start=1):
                key("Down")
                told.wait_last(entry, f'after {downs} Down in the menu of "Alpha" opened by {how}')
            key("Escape")
            wait_focus(app, options_name("Alpha"), f"after Escape out of the menu opened by {how}")
        open_options(app, "Alpha", "click")
        choose(app, told, "Edit task", 'of "Alpha"')
    finally:
        told.close()
    wait_for(lambda: find(app, "Edit task", (pyatspi.ROLE_DIALOG, pyatspi.ROLE_FRAME)),
             '"Edit task" chosen by its told name opened no editor')
    key("Escape")
    wait_for(lambda: find(app, "Edit task", (pyatspi.ROLE_DIALOG, pyatspi.ROLE_FRAME)) is None,
             'Escape did not close "Edit task"')


def move(app, title, entry, how="space"):
    told = FocusTold()
    try:
        open_options(app, title, how)
        # Opened by the keys, the menu tells its first entry, chosen.
        told.wait_last("Edit task", f'as the menu of "{title}" opened by {how}')
        choose(app, told, entry, f'of "{title}"')
    finally:
        told.close()


def check_moves(app):
    move(app, "Alpha", "Move to In progress")
    wait_cards(app, "In progress", ["Alpha"], 'after "Move to In progress"')
    move(app, "Alpha", "Move to Done", how="Return")
    wait_cards(app, "Done", ["Alpha"], 'after "Move to Done"')
    move(app, "Alpha", "Move to To do")
    wait_for(lambda: "Alpha" in cards(app)["To do"] and not cards(app)["Done"],
             f'"Alpha" back in "To do" after "Move to To do"; the board shows {cards(app)}')
    for entry, step, how in (("Move down", 1, "space"), ("Move up", -1, "Return")):
        order = cards(app)["To do"]
        at = order.index("Bravo")
        order[at], order[at + step] = order[at + step], order[at]
        move(app, "Bravo", entry, how)
        wait_cards(app, "To do", order, f'after "{entry}"')


def check_done_box(app):
    focus_on(app, "Complete Charlie")
    key("space")
    wait_cards(app, "Done", ["Charlie"], 'after Space on "Complete Charlie"')
    focus_on(app, "Reopen Charlie")
    key("space")
    wait_for(lambda: "Charlie" in cards(app)["To do"] and not cards(app)["Done"],
             f'"Charlie" back in "To do" after Space on "Reopen Charlie"; the board shows {cards(app)}')


def check_archive(app):
    move(app, "Echo", "Archive task")
    wait_for(lambda: find(app, options_name("Echo"), BUTTONS) is None, 'the card "Echo" still shown once archived')


def check_move_while_recording(app, window):
    xdotool("key", "--window", window, "ctrl+shift+r")
    shows(app, "Recording")
    # A few seconds of the test microphone before and after the move.
    time.sleep(2)
    press(app, "Tasks")
    move(app, "Delta", "Move to In progress")
    wait_cards(app, "In progress", ["Delta"], 'after "Move to In progress" during the recording')
    time.sleep(2)
    press(app, "Stop")
    wait_for(lambda: find(app, "Note title"), 'the recording was not saved after "Stop"')
    if focused_name(app) is None:
        raise Failure('no focus after "Stop"')


def check_column_list(app):
    """"To do" is a list of its cards in their order, each a list item named
    by its task that holds its "Complete …" box; Tab enters the column once:
    from the first card's options it goes on to the next column, and Down
    goes to the next card's box."""
    column = wait_for(lambda: find(app, "To do", (pyatspi.ROLE_LIST,)), 'no "To do" list')
    rows = [column.getChildAtIndex(index) for index in range(column.childCount)]
    told = [(row.name, row.getRoleName()) for row in rows]
    if told != [(title, "list item") for title in TASKS]:
        raise Failure(f'"To do" tells the rows {told}, not the list items {TASKS}')
    if find(rows[1], f"Complete {TASKS[1]}", (pyatspi.ROLE_CHECK_BOX,)) is None:
        raise Failure(f'the row "{TASKS[1]}" holds no "Complete {TASKS[1]}" box')
    focus_on(app, f"Complete {TASKS[0]}")
    key("Tab")
    wait_focus(app, options_name(TASKS[0]), f'one Tab after "Complete {TASKS[0]}"')
    key("Tab")
    wait_focus(app, "In progress column options", f'one Tab after "{options_name(TASKS[0])}"')
    focus_on(app, f"Complete {TASKS[0]}")
    key("Down")
    wait_focus(app, f"Complete {TASKS[1]}", f'after Down on "Complete {TASKS[0]}"')


def check_task_list(app):
    """The list view is one list of the tasks, which Tab enters once: from
    the first card's box Tab goes to its options and then out of the list,
    and Down goes to the next card's options. Back to the board after."""
    view = find(app, "List view", BUTTONS)
    if view is not None:
        press(app, "List view")
        wait_for(lambda: find(app, "Task list", (pyatspi.ROLE_LIST,)), 'no "Task list" after "List view"')
    check_list_entered_once(app, f"Complete {TASKS[0]}", len(TASKS), [options_name(TASKS[0])], options_name(TASKS[1]),
                            "the task list")
    if view is not None:
        press(app, "Board view")
        wait_for(lambda: find(app, "To do", (pyatspi.ROLE_LIST,)), 'no "To do" column after "Board view"')


# The sections of Settings, each chosen by its chip.
SETTINGS_SECTIONS = ("Account & sync", "Models", "Audio", "Language & translation", "Appearance", "Integrations",
                     "Recovery")


def check_rounds(app):
    """Tab round the board and each section of Settings and Shift+Tab back
    (tab_rounds.py), each from its first control."""
    press(app, "Tasks")
    check_tab_round(app, "the task board", "Refresh tasks")
    press(app, "Settings")
    for section in SETTINGS_SECTIONS:
        press(app, section)
        check_tab_round(app, f"Settings › {section}", SETTINGS_SECTIONS[0])
    press(app, "Tasks")


def run_in(program_path, env, theme, size):
    def board(app, window):
        press(app, "Tasks")
        wait_cards(app, "To do", TASKS, "once the board shows")
    checked_in(program_path, env, {"theme": theme}, size, f"{theme}, {size[0]}x{size[1]}", [
        board,
        lambda app, window: check_column_list(app),
        lambda app, window: check_task_list(app),
        lambda app, window: check_rounds(app),
        lambda app, window: check_menu_told(app),
        lambda app, window: check_moves(app),
        lambda app, window: check_done_box(app),
        lambda app, window: check_archive(app),
        lambda app, window: check_move_while_recording(app, window),
    ])


def run(program_path, probe_path, window, folder):
    if window not in RUNS:
        raise Failure(f"no window {window!r}: one of {', '.join(RUNS)}")
    env = notebook_filled_by(program_path, probe_path, folder, fill)
    theme, size = RUNS[window]
    run_in(program_path, env, theme, size)


if __name__ == "__main__":
    sys.exit(run_script("e2e_task_board", "ZELVAN_APP NOTEBOOK_PROBE WINDOW", run, sys.argv[1:]))
