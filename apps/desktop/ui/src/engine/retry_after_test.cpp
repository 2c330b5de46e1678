// The waits read from Retry-After: delay seconds, the three HTTP date
// forms, and the values that give none.
#include "engine/retry_after.h"

#include <QTest>

#include "qt_test.h"
#include "test_json.h"

using zelvan::ui::httpDateMs;
using zelvan::ui::retryAfterMs;
using zelvan::ui::webhookAnswerResult;

namespace retry_after_fixture {

// 1994-11-06 08:49:37 UTC.
constexpr qint64 kSample = 784111777000;
// 2026-12-20 11:00:00 UTC.
constexpr qint64 kNow = 1797764400000;

}  // namespace retry_after_fixture

using namespace retry_after_fixture;

// Each test walks a table of rows at the fixed time kNow, so no result depends on the real clock.
// In the tables -1 stands for "nothing returned"; it cannot be mistaken for a wait, since those
// start at 0.
class RetryAfterTest : public QObject {
  Q_OBJECT

 private slots:
  void waits_data() {
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<qint64>("expected");  // -1: none
    QTest::newRow("seconds") << QByteArray("120") << qint64(120000);
    QTest::newRow("zero") << QByteArray("0") << qint64(0);
    // Blanks are trimmed before the digits are checked.
    QTest::newRow("surrounding blanks") << QByteArray(" 7 ") << qint64(7000);
    // Exactly the limit, so it passes unchanged; the next row is cut down to it.
    QTest::newRow("a day") << QByteArray("86400") << qint64(86400000);
    QTest::newRow("longer than a day") << QByteArray("999999") << qint64(86400000);
    // More than nine digits give the limit without any conversion, so nothing can overflow.
    QTest::newRow("too long for any number") << QByteArray("99999999999999999999999") << qint64(86400000);
    // A sign is not a digit, and a single word fits no date form either.
    QTest::newRow("negative") << QByteArray("-5") << qint64(-1);
    QTest::newRow("fraction") << QByteArray("1.5") << qint64(-1);
    QTest::newRow("plus sign") << QByteArray("+5") << qint64(-1);
    // Stands for an answer without the header.
    QTest::newRow("empty") << QByteArray() << qint64(-1);
    QTest::newRow("words") << QByteArray("soon") << qint64(-1);
    QTest::newRow("date 30 s ahead") << QByteArray("Sun, 20 Dec 2026 11:00:30 GMT") << qint64(30000);
    // Two days are 172800000 ms, cut to the limit of one day.
    QTest::newRow("date two days ahead") << QByteArray("Tue, 22 Dec 2026 11:00:00 GMT") << qint64(86400000);
    // Zero and not -1: the date was read, it just lies behind kNow.
    QTest::newRow("past date") << QByteArray("Sun, 06 Nov 1994 08:49:37 GMT") << qint64(0);
    // The short year 26 is completed with the century of kNow, giving 2026 and a wait of 60 s.
    QTest::newRow("RFC 850 ahead") << QByteArray("Sunday, 20-Dec-26 11:01:00 GMT") << qint64(60000);
    // A two-digit day in this form follows a single space.
    QTest::newRow("asctime ahead") << QByteArray("Sun Dec 20 11:00:05 2026") << qint64(5000);
    // Only the literal word GMT is accepted as the zone.
    QTest::newRow("not GMT") << QByteArray("Sun, 20 Dec 2026 11:00:30 UTC") << qint64(-1);
  }
  void waits() {
    QFETCH(QByteArray, value);
    QFETCH(qint64, expected);
    const auto wait = retryAfterMs(value, kNow);
    QCOMPARE(wait.value_or(-1), expected);
  }

  void dateForms_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qint64>("expected");  // -1: not a date
    QTest::newRow("IMF-fixdate") << QByteArray("Sun, 06 Nov 1994 08:49:37 GMT") << kSample;
    // Read at kNow, 94 would be 2094, more than 50 years past 2026, so it falls back to 1994.
    QTest::newRow("RFC 850") << QByteArray("Sunday, 06-Nov-94 08:49:37 GMT") << kSample;
    // The two spaces before the 6 are required, as the "asctime one space" row shows.
    QTest::newRow("asctime") << QByteArray("Sun Nov  6 08:49:37 1994") << kSample;
    QTest::newRow("leap day") << QByteArray("Thu, 29 Feb 2024 00:00:00 GMT") << qint64(1709164800000);
    // 2023 has no 29 February; the date is refused, not rolled over to 1 March.
    QTest::newRow("no leap day") << QByteArray("Wed, 29 Feb 2023 00:00:00 GMT") << qint64(-1);
    QTest::newRow("bad month") << QByteArray("Sun, 06 Now 1994 08:49:37 GMT") << qint64(-1);
    QTest::newRow("bad hour") << QByteArray("Sun, 06 Nov 1994 24:49:37 GMT") << qint64(-1);
    // This form wants exactly two digits for the day.
    QTest::newRow("one-digit day in IMF") << QByteArray("Sun, 6 Nov 1994 08:49:37 GMT") << qint64(-1);
    QTest::newRow("asctime one space") << QByteArray("Sun Nov 6 08:49:37 1994") << qint64(-1);
    // Five words bring it to the asctime branch, where "Sun," with its comma is no day name.
    QTest::newRow("missing zone") << QByteArray("Sun, 06 Nov 1994 08:49:37") << qint64(-1);
    // Also five words, but the first is "06" and not a day name.
    QTest::newRow("no weekday") << QByteArray("06 Nov 1994 08:49:37 GMT") << qint64(-1);
  }
  void dateForms() {
    QFETCH(QByteArray, text);
    QFETCH(qint64, expected);
    QCOMPARE(httpDateMs(text, kNow).value_or(-1), expected);
  }

  // A status the engine would refuse as a result would be re-sent first in
  // every pass and hold every automation back: it is a retried failure.
  void answers_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("retryAfter");
    QTest::addColumn<QString>("result");
    QTest::newRow("accepted") << 200 << QByteArray() << R"({"kind":"http","status":200,"retry_after_ms":null})";
    QTest::newRow("busy with a wait") << 503 << QByteArray("120")
                                      << R"({"kind":"http","status":503,"retry_after_ms":120000})";
    // A redirect is reported with its own status like any other answer.
    QTest::newRow("redirect as it is") << 301 << QByteArray() << R"({"kind":"http","status":301,"retry_after_ms":null})";
    // Both ends of the range 100 to 599 are included, as this row and the next show.
    QTest::newRow("lowest status") << 100 << QByteArray() << R"({"kind":"http","status":100,"retry_after_ms":null})";
    QTest::newRow("highest status") << 599 << QByteArray() << R"({"kind":"http","status":599,"retry_after_ms":null})";
    // The receiver asked for 5 s, but the status is checked first, so the wait is dropped.
    QTest::newRow("status 600") << 600 << QByteArray("5") << R"({"kind":"failed","code":"network"})";
    QTest::newRow("status 99") << 99 << QByteArray() << R"({"kind":"failed","code":"network"})";
    QTest::newRow("no status") << 0 << QByteArray() << R"({"kind":"failed","code":"network"})";
  }
  void answers() {
    QFETCH(int, status);
    QFETCH(QByteArray, retryAfter);
    QFETCH(QString, result);
    // Compared as text, so the order of the keys counts as well as their values.
    QCOMPARE(desktop_testing::text(webhookAnswerResult(status, retryAfter, kNow)), result);
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(RetryAfterTest)
#include "retry_after_test.moc"
