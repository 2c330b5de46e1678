/*
 * Runs the card against a real SharedMediaReader whose engine, audio plugin and file dialogs are
 * fakes, so a test can change the share, the permission or the free space at a chosen moment. Each
 * test builds its own MediaCardRig, adds its sources and then calls open, which loads the reader,
 * makes one card per source and waits for the previews. The outcome is read from the visible
 * texts, the buttons, the engine's log and the files on disk.
 */
#include "sharing/shared_media_card.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include "engine/waits.h"
#include "fake_file_dialogs.h"
#include "fake_shared_media.h"
#include "platform/free_space.h"
#include "playback/playback.h"
#include "qt_test.h"
#include "scripted_playback.h"
#include "session_helpers.h"
#include "task_wait.h"
#include "widget_lookup.h"

using desktop_testing::named;
using desktop_testing::shownTexts;
using zelvan::testing::FakeSharedMediaEngine;
using zelvan::testing::wait;
using zelvan::ui::NativePlayback;
using zelvan::ui::SharedMediaCard;
using zelvan::ui::SharedMediaReader;
using zelvan::ui::SharedMediaSource;

namespace shared_media_card_fixture {

using Value = core::json::Value;

// The default of 8 x 6 has a ratio of 4:3, so at the preview's height of 240 it is 320 wide.
QByteArray smallPng(int width = 8, int height = 6) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(Qt::darkCyan);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

void putLe32(QByteArray& bytes, quint32 value) {
  // Lowest byte first, as BMP stores its numbers: 60000 is 0xEA60 and is written as 60 EA 00 00.
  for (int shift = 0; shift < 32; shift += 8) bytes.append(char((value >> shift) & 0xff));
}

// A few bytes of BMP that claim a picture of 60000 x 60000 pixels.
QByteArray boastfulBitmap() {
  QByteArray bytes("BM");
  // The sizes add up, so the header itself is consistent: 14 bytes of file header and 40 of
  // picture header make the 54 written below as the start of the pixels, and 16 pixel bytes bring
  // the file to 70. At 24 bits a pixel the claimed picture would need about 10.8 GB.
  putLe32(bytes, 70);
  putLe32(bytes, 0);
  putLe32(bytes, 54);
  putLe32(bytes, 40);
  putLe32(bytes, 60000);
  putLe32(bytes, 60000);
  bytes.append(char(1)).append(char(0)).append(char(24)).append(char(0));
  for (int field = 0; field < 6; ++field) putLe32(bytes, 0);
  bytes.append(QByteArray(16, '\x7f'));
  return bytes;
}

// The order of the members matters, as they are destroyed in reverse: the reader goes before the
// playback, the engine and the temporary folder that it refers to, and the playback before its
// plugin.
struct MediaCardRig {
  QTemporaryDir root;
  FakeSharedMediaEngine engine;
  desktop_testing::FakeFileDialogs dialogs;
  zelvan::testing::ScriptedPlayback plugin;
  NativePlayback playback{&plugin};
  Value summaries = core::json::Value::array();
  bool copyAllowed = true;
  bool permitted = true;  // the reader's access rule
  std::unique_ptr<SharedMediaReader> reader;
  QWidget window;
  std::vector<SharedMediaCard*> cards;

  // Sources have to be added before open, because the reader takes its own copy of the summaries.
  void addSource(const std::string& kind, const std::string& sourceId, const QByteArray& bytes,
                 const std::string& mediaType, const std::string& fileName) {
    // Only an empty recording has no chunk at all; an empty attachment still gets one chunk, of
    // zero bytes.
    const std::int64_t chunks = bytes.isEmpty() && kind == "audio_pcm16" ? 0 : 1;
    summaries.push(FakeSharedMediaEngine::summary(engine.documentId, kind, sourceId, chunks, mediaType, fileName));
    if (chunks == 1) engine.addChunk(kind, sourceId, 1, bytes, mediaType, fileName, 0);
  }

  SharedMediaCard& open() {
    // The reader asks this function each time, so a test can withdraw the permission later by
    // clearing the flag.
    reader = std::make_unique<SharedMediaReader>([this] { return permitted; }, engine,
                                                 QString::fromStdString(engine.documentId), summaries, &playback,
                                                 root.filePath(QStringLiteral("scratch")),
                                                 QString::fromStdString(engine.shareId), engine.version);
    // The reader has no sources until load has finished, and the loop below makes one card for
    // each of them.
    wait(reader->load());
    auto* column = new QVBoxLayout(&window);
    for (const SharedMediaSource& source : reader->sources()) {
      SharedMediaReader* media = reader.get();
      // The lambda keeps its own copy of the source, since the loop's reference must not be relied
      // on when a click comes later.
      auto play = [media, source] { zelvan::ui::runDetached(media->play(source)); };
      auto* card = new SharedMediaCard(*reader, source, play, [this] { return copyAllowed; }, dialogs, &window);
      column->addWidget(card);
      cards.push_back(card);
    }
    // Once the previews have ended, the texts and pictures no longer depend on timing.
    for (SharedMediaCard* card : cards) wait(card->previewDone());
    // There must be at least one source that loaded; with none, front() would have no card to
    // return.
    return *cards.front();
  }

  // The cards shown in a window `width` wide.
  void show(int width) {
    window.resize(width, 600);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
  }

  ~MediaCardRig() {
    // The cards hold references to the reader and have to go first. Deleting them here also takes
    // them out of the window, which would otherwise delete its children later.
    for (SharedMediaCard* card : cards) delete card;
    // Closing is awaited while the engine, the playback and the scratch folder still exist.
    if (reader) wait(reader->close());
  }
};

}  // namespace shared_media_card_fixture

using namespace shared_media_card_fixture;

class SharedMediaCardTest : public QObject {
  Q_OBJECT

 private slots:
  void picturesArePreviewedUpToTheLimit_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("previewed");
    // Zero stands for the picture as it was encoded, without padding.
    QTest::newRow("a small picture") << qint64(0) << true;
    QTest::newRow("exactly the limit") << qint64(SharedMediaCard::kPreviewLimit) << true;
    QTest::newRow("one byte more") << qint64(SharedMediaCard::kPreviewLimit + 1) << false;
  }
  void picturesArePreviewedUpToTheLimit() {
    QFETCH(qint64, size);
    QFETCH(bool, previewed);
    MediaCardRig rig;
    QByteArray picture = smallPng();
    // Zero bytes after the end of the PNG bring the file to the exact size under test without
    // spoiling the picture. The limit can thus be tested with a tiny image: 33,554,432 bytes in
    // one row and 33,554,433 in the next.
    if (size > 0) picture.append(QByteArray(size - picture.size(), '\0'));
    rig.addSource("attachment", "att-1", picture, "image/png", "photo.png");
    SharedMediaCard& card = rig.open();
    rig.show(640);
    const QStringList texts = shownTexts(&card);
    QVERIFY2(texts.contains(QString::number(picture.size()) + QStringLiteral(" bytes \u00b7 saved here")),
             qPrintable(texts.join(" | ")));
    QLabel* preview = card.findChild<QLabel*>(QStringLiteral("preview"));
    QCOMPARE(preview->isVisibleTo(&card), previewed);
    QCOMPARE(!preview->pixmap().isNull(), previewed);
    QCOMPARE(texts.contains(SharedMediaCard::kDeferred), !previewed);
    // The small picture is enlarged until its height reaches the limit; its 320 columns fit in a
    // window of 640.
    if (previewed) QCOMPARE(preview->pixmap().height(), SharedMediaCard::kPreviewHeight);
    // A deferred preview must not even fetch the bytes, so the log may hold no entry that starts
    // with "media_read".
    const bool read = std::any_of(rig.engine.log.begin(), rig.engine.log.end(),
                                  [](const std::string& entry) { return entry.rfind("media_read", 0) == 0; });
    QCOMPARE(read, previewed);
  }

  // A picture wider than the card is made smaller and shown whole, and the
  // card keeps the width its window gives it.
  void aWidePictureIsShownWhole() {
    MediaCardRig rig;
    // With a ratio of 8:1 the width is what limits the picture: it is decoded at 720 x 90, and a
    // label 380 wide, for example, shows it at 380 x 47.
    rig.addSource("attachment", "att-1", smallPng(960, 120), "image/png", "wide.png");
    SharedMediaCard& card = rig.open();
    rig.show(400);
    QLabel* preview = card.findChild<QLabel*>(QStringLiteral("preview"));
    QVERIFY(preview->isVisibleTo(&card));
    QVERIFY(card.width() <= 400);
    const QSize shown = preview->pixmap().size();
    // The picture has to fill the label's width, with one pixel left for rounding.
    QVERIFY2(shown.width() <= preview->width() && shown.width() >= preview->width() - 1,
             qPrintable(QStringLiteral("%1 in %2").arg(shown.width()).arg(preview->width())));
    QVERIFY(shown.height() < SharedMediaCard::kPreviewHeight);
    // The height is rounded to whole rows and one row is worth 8 columns, so the ratio may be off
    // by that much. For 380 x 47 the difference is 380 - 376 = 4.
    QVERIFY(qAbs(shown.width() - shown.height() * 8) <= 8);
  }

  void aPictureThatCannotBeDecodedIsNamedSo() {
    MediaCardRig rig;
    rig.addSource("attachment", "att-1", boastfulBitmap(), "image/bmp", "huge.bmp");
    SharedMediaCard& card = rig.open();
    QVERIFY(shownTexts(&card).contains(SharedMediaCard::kUndecodable));
    // A failed preview says nothing about the file itself, so the copy stays on offer.
    QVERIFY(named(&card, SharedMediaCard::kCopy)->isEnabled());
  }

  void anEmptyRecordingOffersNothing() {
    MediaCardRig rig;
    rig.addSource("audio_pcm16", "rec-0", QByteArray(), "audio/wav", "rec-0.wav");
    SharedMediaCard& card = rig.open();
    QVERIFY(shownTexts(&card).contains(SharedMediaCard::kNoAudio));
    // Recordings are titled this way whatever their file name is, here "rec-0.wav".
    QVERIFY(shownTexts(&card).contains(QStringLiteral("Original audio")));
    // A source without chunks does not count as available, and both buttons depend on that.
    QVERIFY(!named(&card, SharedMediaCard::kPlay)->isEnabled());
    QVERIFY(!named(&card, SharedMediaCard::kCopy)->isEnabled());
  }

  void copiesPauseWithThePrivacyChoice() {
    MediaCardRig rig;
    rig.copyAllowed = false;
    rig.addSource("attachment", "att-1", QByteArray("notes"), "text/plain", "notes.txt");
    SharedMediaCard& card = rig.open();
    QVERIFY(shownTexts(&card).contains(SharedMediaCard::kCopyPaused));
    QVERIFY(!named(&card, SharedMediaCard::kCopy)->isEnabled());
    rig.copyAllowed = true;
    // The card gets no signal when the privacy choice changes; it reads the new answer on the next
    // refresh.
    card.refresh();
    QVERIFY(!shownTexts(&card).contains(SharedMediaCard::kCopyPaused));
    QVERIFY(named(&card, SharedMediaCard::kCopy)->isEnabled());
  }

  void savingACopy_data() {
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("message");
    // The answers are paths below the rig's temporary folder, and an empty one stands for a
    // cancelled picker. A cancelled copy expects no message, just like a successful one.
    QTest::newRow("saved") << QStringLiteral("copy.txt") << QString();
    QTest::newRow("cancelled") << QString() << QString();
    // The folder "missing" does not exist. The space check falls back to the nearest existing
    // parent, so the failure comes from the writing itself, as a file system error.
    QTest::newRow("unwritable place") << QStringLiteral("missing/copy.txt") << SharedMediaCard::kCopyStorageFailed;
  }
  void savingACopy() {
    QFETCH(QString, answer);
    QFETCH(QString, message);
    MediaCardRig rig;
    const QByteArray content("The shared notes, word for word.");
    rig.addSource("attachment", "att-1", content, "text/plain", "notes.txt");
    SharedMediaCard& card = rig.open();
    const QString target = answer.isEmpty() ? QString() : rig.root.filePath(answer);
    // The answer is queued beforehand because the wait on save below returns only after the picker
    // has been answered.
    rig.dialogs.queue(answer.isEmpty() ? std::nullopt : std::optional<QString>(target));
    if (!message.isEmpty()) {
      // QtTest fails the test if an announced message never arrives, so this checks the logged
      // line too. The pattern accepts any error number but zero, as the number depends on the
      // platform.
      QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
                                             "^shared_media_export stage=write-copy error_type=system_error "
                                             "os_error_code=[1-9][0-9]*$")));
    }
    wait(card.save());
    QCOMPARE(rig.dialogs.requests().size(), std::size_t(1));
    QCOMPARE(rig.dialogs.requests()[0].title, SharedMediaCard::kSaveTitle);
    // The picker is offered the source's own file name.
    QCOMPARE(rig.dialogs.requests()[0].detail, QStringLiteral("notes.txt"));
    // The button is looked up by its normal text, so finding it shows that the card has left the
    // "Saving…" state.
    QPushButton* copy = named<QPushButton>(&card, SharedMediaCard::kCopy);
    QVERIFY(copy != nullptr && copy->isEnabled());
    const QStringList texts = shownTexts(&card);
    QCOMPARE(texts.contains(SharedMediaCard::kCopyStorageFailed), !message.isEmpty());
    QVERIFY(!texts.contains(SharedMediaCard::kCopyFailed));
    if (answer == QLatin1String("copy.txt")) {
      QFile saved(target);
      QVERIFY(saved.open(QIODevice::ReadOnly));
      QCOMPARE(saved.readAll(), content);
    } else if (!target.isEmpty()) {
      // A failed copy must not leave a file at the chosen place.
      QVERIFY(!QFile::exists(target));
    }
  }

  void aChangedShareFailsTheCopyBeforeThePicker() {
    MediaCardRig rig;
    rig.addSource("attachment", "att-1", QByteArray("notes"), "text/plain", "notes.txt");
    SharedMediaCard& card = rig.open();
    // The reader was built with the engine's earlier version, so what it loaded no longer matches
    // and the first approval fails.
    rig.engine.version = 8;
    QTest::ignoreMessage(QtWarningMsg, "shared_media_export stage=authorize-before-picker "
                                       "error_type=SharedMediaUnavailable");
    wait(card.save());
    // The user is not asked for a place when the copy could not be made anyway.
    QVERIFY(rig.dialogs.requests().empty());
    QVERIFY(shownTexts(&card).contains(SharedMediaCard::kCopyFailed));
  }

  // The user chose a place, but the share's media was paused meanwhile.
  void aCopyRefusedAfterThePickerSaysSo() {
    MediaCardRig rig;
    rig.addSource("attachment", "att-1", QByteArray("notes"), "text/plain", "notes.txt");
    SharedMediaCard& card = rig.open();
    const QString target = rig.root.filePath(QStringLiteral("copy.txt"));
    bool done = false;
    // save has to stay suspended in the picker while the test goes on, so it is not awaited here.
    // The lambda captures nothing and takes references as parameters: the coroutine outlives the
    // lambda object, and captures would be gone with it.
    zelvan::ui::runDetached([](SharedMediaCard& card, bool& done) -> QCoro::Task<> {
      co_await card.save();
      done = true;
    }(card, done));
    // The permission may be withdrawn only once the picker is open; any earlier and the copy would
    // stop before it.
    QVERIFY(desktop_testing::runUntil([&rig] { return rig.dialogs.open(); }, std::chrono::seconds(20)));
    rig.permitted = false;
    QTest::ignoreMessage(QtWarningMsg, "shared_media_export stage=authorize-after-picker "
                                       "error_type=SharedMediaUnavailable");
    // The answer resumes save, which then fails at the second approval, before anything is
    // written.
    rig.dialogs.answer(target);
    QVERIFY(desktop_testing::runUntil([&done] { return done; }, std::chrono::seconds(20)));
    QVERIFY(!QFile::exists(target));
    QVERIFY(shownTexts(&card).contains(SharedMediaCard::kCopyFailed));
    QVERIFY(named<QPushButton>(&card, SharedMediaCard::kCopy) != nullptr);  // no longer "Saving…"
  }

  void aCopyBeyondTheFreeSpaceWritesNothing() {
    MediaCardRig rig;
    rig.addSource("attachment", "att-1", QByteArray("notes"), "text/plain", "notes.txt");
    SharedMediaCard& card = rig.open();
    const QString target = rig.root.filePath(QStringLiteral("copy.txt"));
    // The place is valid and gets accepted, which leaves the free space as the only reason to
    // fail.
    rig.dialogs.queue(target);
    // The engine's reserve less four bytes: no room for five.
    core::platform::testing::ScopedFreeSpace space(
        [](const std::filesystem::path&) { return std::optional<std::uint64_t>((std::uint64_t(512) << 20) + 4); });
    QTest::ignoreMessage(QtWarningMsg, "shared_media_export stage=write-copy error_type=SharedMediaUnavailable");
    wait(card.save());
    QVERIFY(!QFile::exists(target));
    QVERIFY(shownTexts(&card).contains(SharedMediaCard::kCopyFailed));
    // The space check comes before the stream is created, so the engine must not have seen an
    // export.
    QVERIFY(std::none_of(rig.engine.log.begin(), rig.engine.log.end(),
                         [](const std::string& entry) { return entry == "export"; }));
  }

  void playbackSwitchesBetweenCards() {
    MediaCardRig rig;
    // The recordings are short, 3200 bytes being 1600 samples or 100 ms. The positions are
    // reported by the scripted plugin and need not fit that length.
    rig.addSource("audio_pcm16", "rec-1", QByteArray(3200, '\1'), "audio/wav", "one.wav");
    rig.addSource("audio_pcm16", "rec-2", QByteArray(6400, '\2'), "audio/wav", "two.wav");
    rig.open();
    SharedMediaCard& first = *rig.cards[0];
    SharedMediaCard& second = *rig.cards[1];
    named(&first, SharedMediaCard::kPlay)->click();
    // This holds right after the click, without running the event loop, because the fakes answer
    // at once.
    QVERIFY(rig.reader->playing());
    QVERIFY(named(&first, SharedMediaCard::kPause) != nullptr);
    QVERIFY(named(&second, SharedMediaCard::kPlay) != nullptr);
    QVERIFY(shownTexts(&first).contains(QStringLiteral("0:00:00")));
    // The reader announces the new position to both cards, but only the card of the current source
    // shows it.
    rig.plugin.made->report("playing", 3'723'000);
    QVERIFY(shownTexts(&first).contains(QStringLiteral("1:02:03")));
    QVERIFY(!shownTexts(&second).contains(QStringLiteral("1:02:03")));
    // The second source starts without a pause in between, and the first card has to return to
    // "Play audio" by itself.
    named(&second, SharedMediaCard::kPlay)->click();
    QCOMPARE(rig.reader->currentSourceKey().value_or(QString()), QStringLiteral("audio_pcm16/rec-2"));
    QVERIFY(named(&first, SharedMediaCard::kPlay) != nullptr);
    QVERIFY(named(&second, SharedMediaCard::kPause) != nullptr);
    // A click on the card that is playing pauses the reader instead of starting the source again.
    named(&second, SharedMediaCard::kPause)->click();
    QVERIFY(!rig.reader->playing());
    QVERIFY(named(&second, SharedMediaCard::kPlay) != nullptr);
  }

  void positionsReadAsHoursMinutesSeconds_data() {
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QString>("text");
    QTest::newRow("start") << qint64(0) << QStringLiteral("0:00:00");
    // Rounding would give a minute here; the fraction has to be dropped.
    QTest::newRow("no fraction") << qint64(59'999) << QStringLiteral("0:00:59");
    QTest::newRow("past an hour") << qint64(3'661'000) << QStringLiteral("1:01:01");
    // 108,000,000 ms are 30 hours: the hours do not wrap at 24 and are not padded to a fixed
    // width.
    QTest::newRow("many hours") << qint64(36'000'000 * 3) << QStringLiteral("30:00:00");
  }
  void positionsReadAsHoursMinutesSeconds() {
    QFETCH(qint64, ms);
    QFETCH(QString, text);
    QCOMPARE(SharedMediaCard::clockText(std::chrono::milliseconds(ms)), text);
  }
};

// The class with Q_OBJECT is declared in a source file, so its generated moc code has to be
// included after it.
ZELVAN_QT_TEST_MAIN(SharedMediaCardTest)
#include "shared_media_card_test.moc"
