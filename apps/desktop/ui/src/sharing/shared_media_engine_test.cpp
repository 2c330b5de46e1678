// A note recorded and illustrated in one account's notebook, shared with
// its media into another account's notebook over the engine's own transfer
// steps, then read on the recipient's side through the shared media reader
// and its cards over the real engine: the reader lists the note's chunks
// once, reads each one part by part, plays the assembled recording and saves
// the picture as a copy, byte for byte.
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/backend.h"
#include "engine/native_bindings.h"
#include "fake_file_dialogs.h"
#include "json/write.h"
#include "playback/playback.h"
#include "qt_test.h"
#include "scripted_playback.h"
#include "session_helpers.h"
#include "sharing/shared_media.h"
#include "sharing/shared_media_card.h"
#include "task_wait.h"
#include "test_json.h"
#include "testing/noted_engine.h"

using core::json::Value;
using desktop_testing::json;
using zelvan::testing::NotedEngine;
using zelvan::testing::wait;
using zelvan::ui::NativePlayback;
using zelvan::ui::NotebookBackend;
using zelvan::ui::SharedMediaCard;
using zelvan::ui::SharedMediaReader;
using zelvan::ui::SharedMediaSource;

namespace shared_media_engine_fixture {

const std::string kOwnerAccount = "4c1e0c52-3b55-4e8e-9d3c-1f2e3d4c5b6a";
const std::string kOwnerDevice = "6c1e0c52-3b55-4e8e-9d3c-1f2e3d4c5b6a";
const std::string kRecipientAccount = "8d1e0c52-3b55-4e8e-9d3c-1f2e3d4c5b6a";
const std::string kRecipientDevice = "9d1e0c52-3b55-4e8e-9d3c-1f2e3d4c5b6a";
const std::string kShare = "3c1e0c52-3b55-4e8e-9d3c-1f2e3d4c5b6a";

std::string writtenText(const Value& value) { return *core::json::write(value); }

Value family(const char* op, Value command) {
  Value out = Value::object();
  out.set("op", op);
  out.set("command", std::move(command));
  return out;
}

// A member the engine's reply must hold; its absence fails the test.
const Value& memberAt(const Value& reply, const char* key) {
  const Value* found = reply.is_object() ? reply.find(key) : nullptr;
  if (found == nullptr) throw std::runtime_error(std::string("no member ") + key + " in " + writtenText(reply));
  return *found;
}

std::uint64_t numberAt(const Value& reply, const char* key) {
  const std::optional<std::uint64_t> number = memberAt(reply, key).to_u64();
  if (!number) throw std::runtime_error(std::string("the member ") + key + " is not a count");
  return *number;
}

// 16-bit PCM whose bytes differ from place to place, so misplaced audio shows.
QByteArray pcmPattern(qsizetype size, int seed) {
  QByteArray bytes(size, '\0');
  for (qsizetype at = 0; at < size; ++at) bytes[at] = char((at * 7 + seed * 13 + at / 251) % 251 + 1);
  return bytes;
}

// A PNG of noise, of more than 64 KiB: two appended chunks.
QByteArray noisyPicture() {
  QImage image(200, 150, QImage::Format_RGB32);
  QRandomGenerator noise(136);
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) image.setPixel(x, y, noise.generate() | 0xff000000u);
  }
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// One account's notebook of the real engine, signed in on its own device.
// The engine holds one notebook at a time, so the two accounts' notebooks
// are open in turn.
struct AccountNotebook {
  QTemporaryDir root;
  const std::string key = desktop_testing::randomNotebookKey();
  zelvan::ui::NativeBindings engine{
      {QStringLiteral(ZELVAN_REAL_NOTEBOOK), QStringLiteral("/nonexistent/libquadrel_connectivity.so")}};
  std::shared_ptr<NotebookBackend> backend;
  Value peer = Value::object();

  AccountNotebook(const std::string& account, const std::string& device) {
    open();
    const Value identity = call(family("peers", json(R"({"op":"identity"})")));
    peer.set("account_id", account);
    peer.set("device_id", device);
    peer.set("endpoint_id", memberAt(identity, "endpoint_id"));
    Value session = peer;
    session.set("url", "https:/" "/accounts.example/v1");
    session.set("certificate", "-----BEGIN CERTIFICATE-----");
    session.set("token", std::string(40, 't'));
    Value save = json(R"({"action":"save"})");
    save.set("session", std::move(session));
    call(family("account_session", std::move(save)));
  }
  ~AccountNotebook() { close(); }
  AccountNotebook(const AccountNotebook&) = delete;
  AccountNotebook& operator=(const AccountNotebook&) = delete;

  void open() { backend = wait(NotebookBackend::open(root.path(), key, engine)); }
  void close() {
    if (backend) wait(backend->close());
    backend.reset();
  }
  // The reply; a refusal fails with the command's beginning.
  Value call(Value command) {
    const std::string text = writtenText(command).substr(0, 400);
    try {
      return wait(backend->call(std::move(command)));
    } catch (const zelvan::ui::StorageFailure& failure) {
      throw std::runtime_error(failure.code().toStdString() + " " + failure.message().toStdString() + " <- " + text);
    }
  }

  // The reply of one shared transfer step that `from` asks of this notebook.
  Value shared(const Value& from, const Value& scope, Value step) {
    Value inner = json(R"({"action":"shared"})");
    inner.set("scope", scope);
    inner.set("command", std::move(step));
    Value direct = family("direct", std::move(inner));
    direct.set("peer", from);
    return memberAt(call(std::move(direct)), "reply");
  }
};

Value step(const char* action, std::uint64_t version) {
  Value out = Value::object();
  out.set("action", action);
  out.set("version", version);
  return out;
}

// The owner's note: a recording of two pieces with a second of silence
// between them, and a picture appended in two chunks.
struct OwnedNote {
  std::string id;
  std::vector<QByteArray> pieces;
  std::vector<std::uint64_t> startsNs;
  QByteArray picture;
};

// Attaches `bytes` to the document in appends of 64 KiB.
void attachFile(AccountNotebook& owner, const std::string& document, const QByteArray& bytes, const char* fileName,
                const char* mediaType, const char* kind) {
  Value begin = json(R"({"op":"begin_attachment"})");
  begin.set("id", document);
  begin.set("file_name", fileName);
  begin.set("media_type", mediaType);
  begin.set("kind", kind);
  begin.set("byte_length", std::int64_t(bytes.size()));
  const Value asset = memberAt(owner.call(family("documents", std::move(begin))), "id");
  constexpr qsizetype kAppend = 65536;
  for (qsizetype at = 0, sequence = 0; at < bytes.size(); at += kAppend, ++sequence) {
    Value append = json(R"({"op":"append_attachment"})");
    append.set("asset_id", asset);
    append.set("sequence", std::int64_t(sequence));
    append.set("data", bytes.mid(at, kAppend).toBase64().toStdString());
    owner.call(family("documents", std::move(append)));
  }
  Value done = json(R"({"op":"finish_attachment","now_ms":2000})");
  done.set("asset_id", asset);
  owner.call(family("documents", std::move(done)));
}

OwnedNote recordAndIllustrate(AccountNotebook& owner) {
  OwnedNote made;
  const Value created = owner.call(json(R"({"op":"create","title":"Call","now_ms":1000})"));
  const std::string recording = memberAt(memberAt(created, "capture"), "recording_id").as_string();
  made.pieces = {pcmPattern(40000, 1), pcmPattern(40002, 2)};
  made.startsNs = {0, 2'000'000'000};
  for (std::size_t k = 0; k < made.pieces.size(); ++k) {
    Value append = json(R"({"op":"append"})");
    append.set("id", recording);
    append.set("sequence", std::uint64_t(k));
    append.set("start_ns", made.startsNs[k]);
    append.set("pcm_base64", made.pieces[k].toBase64().toStdString());
    owner.call(std::move(append));
  }
  Value finish = json(R"({"op":"finish"})");
  finish.set("id", recording);
  owner.call(std::move(finish));
  Value lookup = json(R"({"op":"for_recording"})");
  lookup.set("recording_id", recording);
  made.id = memberAt(memberAt(owner.call(family("documents", std::move(lookup))), "document"), "id").as_string();

  made.picture = noisyPicture();
  attachFile(owner, made.id, made.picture, "photo.png", "image/png", "image");
  return made;
}

// The share of `note` with its media, as both accounts record it.
Value mediaScope(const AccountNotebook& owner, const AccountNotebook& recipient, const std::string& note) {
  Value scope = json(R"({"include_media":true,"recipient_email":"ana@example.test","resource_kind":"note",)"
                     R"("generation":1})");
  scope.set("share_id", kShare);
  scope.set("owner_account", kOwnerAccount);
  scope.set("recipient_account", kRecipientAccount);
  scope.set("resource_id", note);
  scope.set("owner_device", memberAt(owner.peer, "device_id"));
  scope.set("owner_endpoint", memberAt(owner.peer, "endpoint_id"));
  scope.set("recipient_device", memberAt(recipient.peer, "device_id"));
  scope.set("recipient_endpoint", memberAt(recipient.peer, "endpoint_id"));
  return scope;
}

constexpr std::uint64_t kPartBytes = 32768;

std::uint64_t partsOf(std::uint64_t bytes) { return (bytes + kPartBytes - 1) / kPartBytes; }

// What the owner's notebook answers the recipient's device: its snapshot
// and every part of it, the inventory's pages and every part of each entry.
struct Published {
  Value offered;
  std::vector<Value> parts;
  std::vector<Value> pages;
  std::vector<std::vector<Value>> entryParts;
};

Published publish(AccountNotebook& owner, const AccountNotebook& recipient, const Value& scope) {
  const auto asked = [&](Value s) { return owner.shared(recipient.peer, scope, std::move(s)); };

  Published out;
  out.offered = asked(json(R"({"action":"snapshot"})"));
  const std::uint64_t version = numberAt(out.offered, "version");
  for (std::uint64_t part = 0; part < partsOf(numberAt(out.offered, "bytes")); ++part) {
    Value request = step("part", version);
    request.set("part", part);
    out.parts.push_back(memberAt(asked(std::move(request)), "data"));
  }
  for (Value after(std::uint64_t(0)); !after.is_null();) {
    Value inventory = step("media_inventory", version);
    inventory.set("after", after);
    out.pages.push_back(asked(std::move(inventory)));
    after = memberAt(out.pages.back(), "next");
  }
  for (const Value& page : out.pages) {
    for (const Value& entry : memberAt(page, "media").as_array()) {
      std::vector<Value> parts;
      for (std::uint64_t part = 0; part < partsOf(numberAt(entry, "bytes")); ++part) {
        Value request = step("media_part", version);
        request.set("id", memberAt(entry, "id"));
        request.set("part", part);
        parts.push_back(memberAt(asked(std::move(request)), "data"));
      }
      out.entryParts.push_back(std::move(parts));
    }
  }
  return out;
}

// The recipient takes the owner's snapshot, then every media entry, step
// by step as the connectivity library carries them; the media entries as
// listed.
std::vector<Value> receive(AccountNotebook& recipient, const AccountNotebook& owner, const Value& scope,
                           const Published& published) {
  const auto asked = [&](Value s) { return recipient.shared(owner.peer, scope, std::move(s)); };

  const std::uint64_t version = numberAt(published.offered, "version");
  Value begin = step("begin", version);
  begin.set("bytes", memberAt(published.offered, "bytes"));
  begin.set("digest", memberAt(published.offered, "digest"));
  for (std::uint64_t held = numberAt(asked(std::move(begin)), "bytes"); held < numberAt(published.offered, "bytes");) {
    Value data = published.parts.at(held / kPartBytes);
    Value request = step("receive", version);
    request.set("offset", held);
    request.set("data", std::move(data));
    held = numberAt(asked(std::move(request)), "bytes");
  }
  asked(step("finish", version));

  std::vector<Value> entries;
  for (const Value& page : published.pages) {
    Value registration = step("media_register", version);
    registration.set("media", memberAt(page, "media"));
    asked(std::move(registration));
    for (const Value& entry : memberAt(page, "media").as_array()) entries.push_back(entry);
  }
  asked(step("media_prune", version));
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const Value& entry = entries[index];
    Value mediaBegin = step("media_begin", version);
    mediaBegin.set("id", memberAt(entry, "id"));
    const Value begun = asked(std::move(mediaBegin));
    // An entry already held from an earlier version is kept as it is.
    if (memberAt(begun, "result") == Value("applied")) continue;
    for (std::uint64_t held = numberAt(begun, "bytes"); held < numberAt(entry, "bytes");) {
      Value request = step("media_receive", version);
      request.set("id", memberAt(entry, "id"));
      request.set("offset", held);
      request.set("data", published.entryParts.at(index).at(held / kPartBytes));
      held = numberAt(asked(std::move(request)), "bytes");
    }
    Value mediaFinish = step("media_finish", version);
    mediaFinish.set("id", memberAt(entry, "id"));
    asked(std::move(mediaFinish));
  }
  return entries;
}

// The owner's recorded and illustrated note shared with the recipient and
// received: the recipient's notebook is left open, the owner's closed.
struct SharedNoteRig {
  std::unique_ptr<AccountNotebook> recipient;
  std::unique_ptr<AccountNotebook> owner;
  OwnedNote note;
  Value scope;
  std::vector<Value> entries;

  SharedNoteRig() {
    recipient = std::make_unique<AccountNotebook>(kRecipientAccount, kRecipientDevice);
    recipient->close();
    owner = std::make_unique<AccountNotebook>(kOwnerAccount, kOwnerDevice);
    note = recordAndIllustrate(*owner);
    scope = mediaScope(*owner, *recipient, note.id);
    Value authorize = json(R"({"action":"authorize","include_media":true,"resource_kind":"note",)"
                           R"("recipient_email":"ana@example.test"})");
    authorize.set("share_id", kShare);
    authorize.set("resource_id", note.id);
    owner->call(family("sharing", std::move(authorize)));
    carry([this] {
      Value accept = json(R"({"action":"accept","include_media":true,"resource_kind":"note","generation":1})");
      accept.set("share_id", kShare);
      accept.set("owner_account", kOwnerAccount);
      accept.set("resource_id", note.id);
      recipient->call(family("sharing", std::move(accept)));
    });
  }

  // The owner changes the note, which reaches the recipient again.
  void change(const std::function<void(AccountNotebook&)>& edit) {
    recipient->close();
    owner->open();
    edit(*owner);
    carry([] {});
  }

  // The note as the recipient's library lists it.
  Value libraryDocument() {
    Value get = json(R"({"action":"get"})");
    get.set("owner_account", kOwnerAccount);
    get.set("document_id", note.id);
    const Value entry = recipient->call(family("sharing", std::move(get)));
    if (memberAt(entry, "share_id").as_string() != kShare) throw std::runtime_error("listed under another share");
    return memberAt(entry, "document");
  }

  QString scratch() const { return recipient->root.filePath(QStringLiteral("scratch")); }

  std::unique_ptr<SharedMediaReader> reader(NotedEngine& engine, const Value& document,
                                            NativePlayback* playback = nullptr) const {
    return std::make_unique<SharedMediaReader>(
        [] { return true; }, engine, QString::fromStdString(note.id), memberAt(document, "media_sources"), playback,
        scratch(), QString::fromStdString(kShare), std::int64_t(numberAt(document, "media_version")));
  }

 private:
  void carry(const std::function<void()>& beforeReceiving) {
    const Published published = publish(*owner, *recipient, scope);
    owner->close();
    recipient->open();
    beforeReceiving();
    entries = receive(*recipient, *owner, scope, published);
  }
};

const QString kCallSeparator = QStringLiteral(", ");

// The sharing commands the reader sent, as "list after <n>" and "read <id
// prefix> <part>", joined by commas; a command of another media version
// shows as such.
QString mediaCalls(const NotedEngine& engine, const Value& expectedVersion) {
  QStringList calls;
  for (const Value& command : engine.commands) {
    if (command.find("op")->as_string() != "sharing") continue;
    const Value& inner = *command.find("command");
    if (!(*inner.find("expected_version") == expectedVersion)) calls << QStringLiteral("another version");
    if (inner.find("action")->as_string() == "media_list") {
      calls << QStringLiteral("list after %1").arg(numberAt(inner, "after"));
    } else {
      calls << QStringLiteral("read %1 %2")
                   .arg(QString::fromStdString(inner.find("id")->as_string()).left(8))
                   .arg(numberAt(inner, "part"));
    }
  }
  return calls.join(kCallSeparator);
}

// The reads of every part of each entry of `kind`, or of its first part only.
QStringList readsOf(const std::vector<Value>& entries, const std::string& kind, bool everyPart) {
  QStringList calls;
  for (const Value& entry : entries) {
    if (entry.find("kind")->as_string() != kind) continue;
    const std::uint64_t parts = everyPart ? partsOf(numberAt(entry, "bytes")) : 1;
    for (std::uint64_t part = 0; part < parts; ++part) {
      calls << QStringLiteral("read %1 %2").arg(QString::fromStdString(entry.find("id")->as_string()).left(8)).arg(part);
    }
  }
  return calls;
}

QByteArray fileBytes(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace shared_media_engine_fixture

using namespace shared_media_engine_fixture;

class SharedMediaEngineTest : public QObject {
  Q_OBJECT

 private slots:
  void aReceivedNoteIsListedReadPlayedAndCopiedThroughTheEngine() {
    SharedNoteRig rig;
    const OwnedNote& note = rig.note;
    const std::vector<Value>& entries = rig.entries;
    const Value document = rig.libraryDocument();
    const Value version = memberAt(document, "media_version");

    NotedEngine noted(*rig.recipient->backend);
    zelvan::testing::ScriptedPlayback plugin;
    NativePlayback playback(&plugin);
    const QString scratch = rig.scratch();
    std::unique_ptr<SharedMediaReader> opened = rig.reader(noted, document, &playback);
    SharedMediaReader& reader = *opened;
    wait(reader.load());
    QVERIFY(!reader.errorText());
    const QStringList listing{QStringLiteral("list after 0")};
    QCOMPARE(mediaCalls(noted, version), listing.join(kCallSeparator));
    QCOMPARE(reader.sources().size(), std::size_t(2));
    std::optional<SharedMediaSource> audio;
    std::optional<SharedMediaSource> picture;
    for (const SharedMediaSource& source : reader.sources()) {
      QVERIFY(source.available());
      (source.audio() ? audio : picture) = source;
    }
    QVERIFY(audio && picture);
    QCOMPARE(audio->receivedChunks, std::uint64_t(note.pieces.size()));
    QCOMPARE(picture->fileName, QStringLiteral("photo.png"));
    QCOMPARE(picture->receivedChunks, std::uint64_t(2));
    QCOMPARE(picture->totalBytes, std::uint64_t(note.picture.size()));

    // Each assembly is approved first: the listing and the first part of
    // each chunk; then the listing again and every part.
    const QStringList audioApproval = listing + readsOf(entries, "audio_pcm16", false);
    const QStringList pictureApproval = listing + readsOf(entries, "attachment", false);

    // The recording assembles with its gap as silence.
    noted.commands.clear();
    const QString wav = wait(reader.prepare(*audio));
    QCOMPARE(mediaCalls(noted, version),
             (audioApproval + listing + readsOf(entries, "audio_pcm16", true)).join(kCallSeparator));
    const qsizetype silenceAt = qsizetype(note.startsNs[1] / 62500 * 2);
    QByteArray data = note.pieces[0];
    data.append(QByteArray(silenceAt - data.size(), '\0'));
    data.append(note.pieces[1]);
    const QByteArray assembled = fileBytes(wav);
    QCOMPARE(assembled.left(44), zelvan::ui::sharedWavHeader(std::uint64_t(data.size())));
    QVERIFY(assembled.mid(44) == data);
    QVERIFY(wav.startsWith(scratch + QStringLiteral("/shared-media-")));

    wait(reader.play(*audio));
    QVERIFY(reader.playing());
    QStringList played;
    for (const std::string& entry : plugin.log) played << QString::fromStdString(entry);
    QCOMPARE(played.join(kCallSeparator), QStringLiteral("stop, source ") + wav + QStringLiteral(", resume"));

    // The picture's card previews it and saves it once the engine agrees.
    noted.commands.clear();
    desktop_testing::FakeFileDialogs dialogs;
    QWidget window;
    auto* card = new SharedMediaCard(reader, *picture, [] {}, [] { return true; }, dialogs, &window);
    wait(card->previewDone());
    QVERIFY(!card->findChild<QLabel*>(QStringLiteral("preview"))->pixmap().isNull());
    QCOMPARE(mediaCalls(noted, version),
             (pictureApproval + listing + readsOf(entries, "attachment", true)).join(kCallSeparator));

    noted.commands.clear();
    const QString target = rig.recipient->root.filePath(QStringLiteral("photo copy.png"));
    dialogs.queue(target);
    wait(card->save());
    QCOMPARE(dialogs.requests().size(), std::size_t(1));
    QCOMPARE(mediaCalls(noted, version),
             (pictureApproval + pictureApproval + listing + readsOf(entries, "attachment", true)).join(kCallSeparator));
    QVERIFY(noted.names().contains(QStringLiteral("export/authorize")));
    QVERIFY(fileBytes(target) == note.picture);

    // Closing deletes everything the reader wrote.
    delete card;
    wait(reader.close());
    QVERIFY(!QFile::exists(wav));
    QCOMPARE(QDir(scratch).entryList({QStringLiteral("shared-media-*")}, QDir::AllEntries | QDir::Hidden),
             QStringList());
  }

  // A reader made from the library before the owner changed the note reads
  // nothing once the change has arrived; one made afterwards sees it.
  void aReaderOfAnEarlierVersionLoadsNothing() {
    SharedNoteRig rig;
    const Value earlier = rig.libraryDocument();
    const QByteArray agenda("Agenda: budget, hiring, launch.");
    rig.change([&](AccountNotebook& owner) { attachFile(owner, rig.note.id, agenda, "agenda.txt", "text/plain", "file"); });
    const Value later = rig.libraryDocument();
    QVERIFY(!(memberAt(later, "media_version") == memberAt(earlier, "media_version")));

    NotedEngine noted(*rig.recipient->backend);
    std::unique_ptr<SharedMediaReader> stale = rig.reader(noted, earlier);
    wait(stale->load());
    QCOMPARE(stale->errorText(), std::optional<QString>(zelvan::ui::SharedMediaUnavailable::kText));
    QVERIFY(stale->sources().empty());
    QCOMPARE(mediaCalls(noted, memberAt(earlier, "media_version")), QStringLiteral("list after 0"));
    wait(stale->close());

    std::unique_ptr<SharedMediaReader> fresh = rig.reader(noted, later);
    wait(fresh->load());
    QVERIFY(!fresh->errorText());
    QCOMPARE(fresh->sources().size(), std::size_t(3));
    for (const SharedMediaSource& source : fresh->sources()) {
      QVERIFY(source.available());
      if (source.fileName != QLatin1String("agenda.txt")) continue;
      QVERIFY(fileBytes(wait(fresh->prepare(source))) == agenda);
    }
    wait(fresh->close());
    QCOMPARE(QDir(rig.scratch()).entryList({QStringLiteral("shared-media-*")}, QDir::AllEntries | QDir::Hidden),
             QStringList());
  }
};

ZELVAN_QT_TEST_MAIN(SharedMediaEngineTest)
#include "shared_media_engine_test.moc"
