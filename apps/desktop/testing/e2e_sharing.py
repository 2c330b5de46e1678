"""Two programs of two accounts on one machine, end to end, inside the
private session of session.py: the owner (ana@acct.test) shares a note
with the reader (ben@acct.test). Both sign in through their own browser at
the loopback account service (fake_account_service), which is told the
port each program's peer endpoint is bound to. The owner writes a note,
opens its sharing screen and invites the reader's address to view it with
its audio and files; the reader pastes the invitation link into its own
sharing screen and accepts it. The reader's program then meets the
owner's through a shared introduction that both claim at the service,
and receives the note: "Shared with me" lists it as shared by the owner,
and opening it shows the owner's text read-only, and its shared media
(a note without audio or files).

    /usr/bin/python3 e2e_sharing.py ZELVAN_APP FAKE_ACCOUNT_SERVICE
"""

import os
import sys

import pyatspi

from e2e_browser_signin import (SIGN_IN_SECONDS, shown_texts, sign_in, start_program, start_service, stop_programs,
                                stop_service)
from e2e_paired_desktop import NOTE_TEXT, Steps, claimed_by_both, enabled, gone, tell_port, write_note
from e2e_record_play import BUTTONS, Failure, act, close_by_signal, find, nodes, press, run_script, shown_controls, \
    shows, showing, wait_for

# The account service's letters of the two programs' devices, and their
# accounts' addresses.
OWNER = "c"
READER = "e"
OWNER_EMAIL = "ana@acct.test"
READER_EMAIL = "ben@acct.test"
INVITATION = "https://www.acct.test/s/"
# The sharing control of a note, by what the owner's memberships know.
SHARING_LABELS = ("Private \u00b7 review sharing", "Sharing status \u00b7 review access", "Checking sharing\u2026")
ACCEPTED = "note \u00b7 Accepted \u00b7 updates sync when both devices are online"
SHARED_BY = f"Shared by {OWNER_EMAIL} \u00b7 Read-only copy"
MEDIA_INCLUDED = "Audio and files included. Originals stay read-only; exported copies cannot be revoked."
NO_MEDIA = "No audio or files attached to this note."
# How long the reader may wait for the note to arrive from the owner.
TRANSFER_SECONDS = 120
# The whole run gives up before its test's time limit (360 s) so that it
# still tells where it was and closes both programs.
RUN_SECONDS = 330
TEXT_ROLES = (pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY, pyatspi.ROLE_PARAGRAPH)


def fill(app, name, text):
    """Types `text` into the shown text field `name`."""
    field = wait_for(lambda: find(app, name, TEXT_ROLES), f'no "{name}" field')
    field.queryEditableText().setTextContents(text)
    wait_for(lambda: field.queryText().getText(0, -1) == text, f'"{name}" does not hold {text!r}')


def dialog_button(app, name, what):
    """Presses the enabled button `name` of the dialog that asks; its press
    closes the dialog, which takes the button with it."""
    button = wait_for(lambda: enabled(app, name), what, SIGN_IN_SECONDS)
    if not act(button):
        raise Failure(f'the button "{name}" was gone when pressed')
    wait_for(lambda: gone(button) or not showing(button), f'the dialog of "{name}" stayed open')


def invitation_link(app):
    for node in nodes(app):
        try:
            if (node.name or "").startswith(INVITATION) and showing(node):
                return node.name
        except Exception:
            continue
    return None


def invite(app):
    """Opens the shown note's sharing screen, invites the reader to view
    it with audio and files, and answers the link of the invitation."""
    def sharing_control():
        for label in SHARING_LABELS:
            button = enabled(app, label)
            if button is not None:
                return button
        return None
    act(wait_for(sharing_control, "no sharing control of the note", SIGN_IN_SECONDS))
    fill(app, "Recipient email", READER_EMAIL)
    media = wait_for(lambda: find(app, "Include audio and files", BUTTONS), 'no "Include audio and files" switch')
    if not media.getState().contains(pyatspi.STATE_CHECKED):
        act(media)
    wait_for(lambda: media.getState().contains(pyatspi.STATE_CHECKED), "audio and files not included")
    press(app, "Invite to view")
    dialog_button(app, "Create invitation", 'no "Create invitation" asked')
    try:
        return wait_for(lambda: invitation_link(app), "no invitation link shown", SIGN_IN_SECONDS)
    except Failure as failure:
        raise Failure(f"{failure}; shown: {shown_texts(app)}") from None


def accept(app, link):
    """Pastes the link into the sharing screen of the reader's account
    settings and accepts the invitation it previews."""
    # The sidebar entry and the section's chip are checkable: their
    # accessible action toggles them, which opens their page as a click does.
    press(app, "Settings")
    press(app, "Account & sync")
    press(app, "Sharing & invitations")
    fill(app, "Invitation link", link)
    press(app, "Accept invitation")
    dialog_button(app, "Accept", 'no "Accept shared note?" asked')
    try:
        shows(app, ACCEPTED, contains=True, seconds=SIGN_IN_SECONDS)
    except Failure as failure:
        raise Failure(f"{failure}; shown: {shown_texts(app)}") from None
    press(app, "Back")


def shared_row(app):
    """The shown row of "Shared with me" that the owner shared."""
    for node in nodes(app):
        try:
            if node.getRole() in BUTTONS and node.description == SHARED_BY and showing(node):
                return node
        except Exception:
            continue
    return None


def received(app):
    """Opens "Shared with me" and refreshes it until the owner's note is
    listed: the list is read from the engine when asked, and the note
    arrives once the programs have met."""
    press(app, "Library")
    press(app, "Shared with me")
    shows(app, "Shared with me")

    def listed():
        row = shared_row(app)
        if row is not None:
            return row
        button = enabled(app, "Refresh")
        if button is not None:
            act(button)
        return None
    try:
        return wait_for(listed, "the shared note not listed", TRANSFER_SECONDS)
    except Failure as failure:
        raise Failure(f"{failure}; shown: {shown_texts(app)}; controls: {shown_controls(app)}") from None


def run(program_path, service_path, folder):
    log_path = os.path.join(folder, "service.log")
    log = open(log_path, "w")
    service, port, certificate = start_service(service_path, folder, log)
    started = []
    steps = Steps("e2e_sharing", RUN_SECONDS)
    try:
        devices = {}
        for letter, name in ((OWNER, "owner"), (READER, "reader")):
            place = os.path.join(folder, name)
            program, app = start_program(program_path, place, port, certificate, started, letter)
            # The session's one keyring already binds the owner's account
            # to its first workspace when the reader signs in.
            sign_in(app, place, another_account=letter == READER)
            tell_port(service, letter, program.pid)
            devices[letter] = (program, app)
            steps.done(f"the {name} signed in")

        owner = devices[OWNER][1]
        press(owner, "Library")
        write_note(owner)
        steps.done("the note written")
        link = invite(owner)
        steps.done("the invitation created")

        reader = devices[READER][1]
        accept(reader, link)
        steps.done("the invitation accepted")
        row = received(reader)
        steps.done("the shared note listed")
        wait_for(lambda: claimed_by_both(log_path), "no shared introduction claimed by both programs")
        act(row)
        try:
            for text in (SHARED_BY, MEDIA_INCLUDED, NO_MEDIA):
                shows(reader, text, seconds=SIGN_IN_SECONDS)
            shows(reader, NOTE_TEXT, contains=True)
        except Failure as failure:
            raise Failure(f"{failure}; shown: {shown_texts(reader)}") from None
        steps.done("the shared note and its media shown")
        # Both close with their pages still open: the reader's shared note
        # over "Shared with me", the owner's sharing page.
        for letter in (READER, OWNER):
            close_by_signal(devices[letter][0])
        steps.done("both programs closed")
    finally:
        steps.close()
        stop_programs(started)
        stop_service(service)
        log.close()


if __name__ == "__main__":
    sys.exit(run_script("e2e_sharing", "ZELVAN_APP FAKE_ACCOUNT_SERVICE", run, sys.argv[1:]))
