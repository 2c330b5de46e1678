"""A notebook as a week's use leaves it, made through the engine's commands
before the program starts: 30 notes with long, right-to-left and emoji
titles in 8 notebooks, each with a text block, 40 tasks, a mind map of 30
topics, 15 image attachments, a recording of ten minutes with a
transcript of 200 segments and one of twenty seconds with the two voices
of a voice separation, and the word index built over all of it.

    fill(ask)   # `ask` sends one engine command and answers its data

`fill` answers what the runs look for: the titles of the notes, the
recording's note title, the separated recording's, the mind map's note and
a topic without a source, a task of no note and the word of its own it is
found by.
"""

import base64
import time

NOW_MS = 1_760_000_000_000
# After every other change: the notes the runs open head the library.
LAST_MS = NOW_MS + 3_600_000
NOTEBOOKS = ["Work", "Home", "Research", "Clients", "Reading", "Travel", "Health", "Archive of ideas"]
RECORDING_TITLE = "Weekly review with the whole product and design group"
# Its transcript: this many segments, 3 s apart.
RECORDING_SEGMENTS = 200
VOICES_TITLE = "Call with two voices at once"
VOICES_SECONDS = 20
# The samples of a voice part the engine takes at most.
VOICE_CHUNK_SAMPLES = 16384
MAP_NOTE = "Roadmap 🗺️ planning"
UNSOURCED_TOPIC = "Quarterly budget"
TASK_WORD = "zebrafinch"
# A one-pixel PNG.
PNG_BASE64 = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="
PNG_BYTES = 70
RESOURCES = {"total_memory_bytes": 17179869184, "available_memory_bytes": 8589934592,
             "low_memory_threshold_bytes": 0, "low_memory": False, "thermal_pressure": "nominal",
             "processor_count": 8}


def note_titles():
    """Thirty titles: long ones, right-to-left ones, ones with emoji."""
    long = "Notes from the long planning session about the migration of every customer account " \
           "to the new storage layout, part {}"
    right_to_left = ["ملاحظات الاجتماع الأسبوعي {}", "סיכום פגישת הצוות {}", "برنامه‌ریزی سفر کاری {}"]
    emoji = ["🎯 Goals for the quarter {}", "Team lunch 🍕🎉 {}", "🚀 Launch checklist ✅ {}"]
    titles = [MAP_NOTE]
    for index in range(1, 30):
        variant = index // 3 % 3
        kinds = [long.format(index), right_to_left[variant].format(index), emoji[variant].format(index)]
        titles.append(kinds[index % 3])
    return titles


def documents(command):
    return {"op": "documents", "command": command}


def audio(command):
    return {"op": "audio", "command": command}


def add_separated_voices(ask):
    """A recording of twenty seconds and the two voice tracks a voice
    separation stores for it, as the voice separation of the program
    hands them to the engine."""
    # Third in the library, under the notes the runs open first.
    recording = ask({"op": "create", "title": VOICES_TITLE, "now_ms": LAST_MS - 1})["capture"]["recording_id"]
    # And half a millisecond: a recording's length is seldom a whole number
    # of milliseconds.
    ask({"op": "gap", "id": recording, "start_ns": 0, "duration_ns": VOICES_SECONDS * 1_000_000_000 + 500_000})
    ask({"op": "finish", "id": recording})
    ask({"op": "set_transcript", "id": recording, "model_id": "asr", "now_ms": LAST_MS - 1, "user_edit": False,
         "segments": [{"start_ms": 0, "end_ms": 4000, "text": "Both of us spoke at once about the plan."}]})
    begun = ask(audio({"action": "voice_begin", "id": recording, "model_id": "voice-separation",
                       "model_sha256": "0" * 64, "outputs": 2, "now_ms": NOW_MS}))
    samples = begun["sample_count"]
    for track in begun["tracks"]:
        for sequence, start in enumerate(range(0, samples, VOICE_CHUNK_SAMPLES)):
            pcm = bytes(2 * min(VOICE_CHUNK_SAMPLES, samples - start))
            ask(audio({"action": "voice_part", "group_id": begun["group_id"], "track_id": track["id"],
                       "sequence": sequence, "start_sample": start,
                       "pcm_base64": base64.b64encode(pcm).decode()}))
    ask(audio({"action": "voice_finish", "group_id": begun["group_id"]}))


def fill(ask, notebook_names=tuple(NOTEBOOKS)):
    """Fills the open notebook, its notebooks named `notebook_names`;
    answers what the runs look for."""
    started = time.monotonic()
    notebooks = [ask({"op": "notebooks", "command": {"action": "create", "name": name, "now_ms": NOW_MS}})["id"]
                 for name in notebook_names]
    titles = note_titles()
    notes = []
    for index, title in enumerate(titles):
        made = ask(documents({"op": "create", "title": title, "now_ms": NOW_MS + index * 60_000}))
        note = made.get("id") or made["document"]["id"]
        notes.append(note)
        ask(documents({"op": "add_text", "id": note, "now_ms": NOW_MS + index * 60_000 + 1,
                       "text": f"What we said in meeting {index}: the budget, the timeline and who does what."}))
        ask({"op": "notebooks", "command": {"action": "assign", "notebook_id": notebooks[index % len(notebooks)],
                                            "changes": [{"document_id": note, "before": None}],
                                            "now_ms": NOW_MS + index * 60_000 + 2}})
    # Tasks of notes, and one of none, made on the board.
    for index in range(39):
        ask({"op": "tasks", "command": {"action": "create", "title": f"Follow up on item {index}",
                                        "document_id": notes[index % 30], "now_ms": NOW_MS + index}})
    ask({"op": "tasks", "command": {"action": "create", "title": f"Send the {TASK_WORD} report to the client",
                                    "now_ms": NOW_MS + 40}})
    # The mind map: a root and 29 topics under it and under each other.
    root = ask({"op": "mind_map", "command": {"action": "add_node", "document_id": notes[0], "text": "Roadmap",
                                              "now_ms": NOW_MS}})["id"]
    topics = [root]
    for index in range(29):
        text = UNSOURCED_TOPIC if index == 0 else f"Topic {index}"
        parent = topics[index // 3]
        topics.append(ask({"op": "mind_map", "command": {"action": "add_node", "document_id": notes[0],
                                                         "parent_id": parent, "text": text,
                                                         "now_ms": NOW_MS + index}})["id"])
    # Changed last, the map's note heads the library with the recording's.
    ask(documents({"op": "add_text", "id": notes[0], "now_ms": LAST_MS,
                   "text": "The quarterly budget was agreed for the roadmap."}))
    for index in range(15):
        asset = ask(documents({"op": "begin_attachment", "id": notes[1 + index % 5], "file_name": f"photo-{index}.png",
                               "media_type": "image/png", "kind": "image", "byte_length": PNG_BYTES}))["id"]
        ask(documents({"op": "append_attachment", "asset_id": asset, "sequence": 0, "data": PNG_BASE64}))
        ask(documents({"op": "finish_attachment", "asset_id": asset, "now_ms": NOW_MS + index}))
    # Ten minutes of recording, a transcript of 200 segments of 3 s.
    recording = ask({"op": "create", "title": RECORDING_TITLE, "now_ms": LAST_MS})["capture"]["recording_id"]
    ask({"op": "gap", "id": recording, "start_ns": 0, "duration_ns": 600 * 1_000_000_000})
    ask({"op": "finish", "id": recording})
    segments = [{"start_ms": index * 3000, "end_ms": index * 3000 + 2800,
                 "text": f"Segment {index}: we went through the roadmap and the budget once more."}
                for index in range(RECORDING_SEGMENTS)]
    ask({"op": "set_transcript", "id": recording, "segments": segments, "model_id": "asr", "now_ms": NOW_MS,
         "user_edit": False})
    add_separated_voices(ask)
    while True:
        answer = ask({"op": "search", "command": {"action": "step", "resources": RESOURCES}})
        if not answer.get("status", answer).get("building"):
            break
    print(f"fuller notebook made in {time.monotonic() - started:.0f} s", flush=True)
    # Each notebook's count of library notes.
    counts = {name: sum(1 for index in range(len(titles)) if index % len(notebook_names) == place)
              for place, name in enumerate(notebook_names)}
    return {"titles": titles, "recording": RECORDING_TITLE, "voices": VOICES_TITLE, "map_note": MAP_NOTE,
            "topic": UNSOURCED_TOPIC, "notebook_counts": counts,
            "task": f"Send the {TASK_WORD} report to the client", "task_word": TASK_WORD,
            "segments": RECORDING_SEGMENTS}
