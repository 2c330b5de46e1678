/*
 * Runs the mind map's record readers and commands against a fake API that answers with prepared
 * replies and keeps the JSON text of what it was sent. Record tests build a topic or connection
 * straight from JSON. Command tests prepare an answer, wait for the call and compare the recorded
 * text, so field order and number format count as well. The notebook test puts a wrapper between
 * the map and the same fake, and the last test runs against a real engine backend.
 */
#include "mind_maps/mind_map.h"

#include <QTest>

#include <memory>

#include "channel/src/clock.h"
#include "engine/backend.h"
#include "engine/format_error.h"
#include "export_fixture.h"
#include "fake_notebook_api.h"
#include "library/notebook_map_api.h"
#include "qt_test.h"
#include "task_wait.h"

using core::json::Value;
using zelvan::testing::FakeNotebookApi;
using zelvan::testing::wait;
using zelvan::ui::FormatError;
using zelvan::ui::MapConnection;
using zelvan::ui::MapNode;
using zelvan::ui::SourceAttribution;
using zelvan::ui::MindMap;
using zelvan::ui::NotebookMapApi;
using zelvan::ui::NotebookOverview;

class MindMapTest : public QObject {
  Q_OBJECT

 private slots:
  // The number of sources a topic shows: the distinct inputs of its note
  // source first, else the distinct segments of its transcript source.
  void sourceCount_data() {
    // Each row holds a whole topic record as text, so a row can leave a field out or give it the
    // wrong type.
    QTest::addColumn<QString>("node");
    QTest::addColumn<int>("count");
    // The ids a, b, a make two distinct inputs. A result of 3 would mean that repeats were
    // counted, and 4 that the segments were used.
    QTest::newRow("inputs with a repeat win over segments")
        << R"({"id":"n","source":{"segment_ids":["s1","s2","s3","s4"]},"document_source":{"input_ids":["a","b","a"]}})"
        << 2;
    // The note source is an object here but has no input_ids, so s1, s2, s2 decide and give 2.
    QTest::newRow("no inputs: the segments")
        << R"({"id":"n","source":{"segment_ids":["s1","s2","s2"]},"document_source":{"kind":"note"}})" << 2;
    // Null counts as no list at all and falls through to the segments. The empty list in the next
    // row is an answer in itself: it gives 0 although a segment is there.
    QTest::newRow("null inputs: the segments")
        << R"({"id":"n","source":{"segment_ids":["s1","s2","s3"]},"document_source":{"input_ids":null}})" << 3;
    QTest::newRow("empty inputs are counted") << R"({"id":"n","source":{"segment_ids":["s1"]},"document_source":{"input_ids":[]}})"
                                              << 0;
    // A string where an object belongs is passed over without a throw, so the single segment gives
    // 1.
    QTest::newRow("a note source that is not an object")
        << R"({"id":"n","source":{"segment_ids":["s1"]},"document_source":"note"})" << 1;
    QTest::newRow("null segments") << R"({"id":"n","source":{"segment_ids":null}})" << 0;
    QTest::newRow("no source at all") << R"({"id":"n"})" << 0;
  }
  void sourceCount() {
    QFETCH(QString, node);
    QFETCH(int, count);
    QCOMPARE(MapNode(FakeNotebookApi::json(node.toStdString())).sourceCount(), std::size_t(count));
  }

  void nodesAndConnections() {
    // "collapsed" is the text "true", not the JSON value true, so the topic must read as open; the
    // null source must read as absent.
    const MapNode node(FakeNotebookApi::json(R"({"id":"n","text":"Topic","collapsed":"true","source":null})"));
    QCOMPARE(node.id(), QString("n"));
    QVERIFY(!node.collapsed());
    QVERIFY(!node.source());
    QVERIFY(!node.documentSource());
    QVERIFY(MapNode(FakeNotebookApi::json(R"({"id":"n","collapsed":true})")).collapsed());
    // A numeric id is refused, not turned into text. The view's loader relies on this throw to
    // reject such topics early.
    QVERIFY_THROWS_EXCEPTION(FormatError, MapNode(FakeNotebookApi::json(R"({"id":7})")).id());

    const MapConnection edge(
        FakeNotebookApi::json(R"({"id":"e","from_id":"a","to_id":"b","label":"leads to","archived":1})"));
    QCOMPARE(edge.id(), QString("e"));
    QCOMPARE(edge.fromId(), QString("a"));
    QCOMPARE(edge.toId(), QString("b"));
    QCOMPARE(edge.label(), QString("leads to"));
    // The number 1 does not archive a connection; only the JSON value true does, as the next check
    // shows.
    QVERIFY(!edge.archived());
    // A record without ids or label is still accepted here, so required fields are checked when
    // they are read, not on construction.
    QVERIFY(MapConnection(FakeNotebookApi::json(R"({"archived":true})")).archived());
    QVERIFY_THROWS_EXCEPTION(FormatError,
                             MapConnection(FakeNotebookApi::json(R"({"id":"e","from_id":"a","to_id":"b"})")).label());
  }

  void sourcesReplies() {
    FakeNotebookApi api;
    MindMap map(api);
    // The reply has neither items nor a status: the items must come out empty and the status
    // unset, without a FormatError.
    api.answer("mind_map", "sources", FakeNotebookApi::json(R"({"scope":"note"})"));
    const SourceAttribution bare = wait(map.sources("n1"));
    QVERIFY(bare.items.empty());
    QVERIFY(!bare.status);
    QCOMPARE(bare.scope, std::optional<QString>("note"));
    QCOMPARE(api.texts().value(0), QString(R"({"op":"mind_map","command":{"action":"sources","id":"n1"}})"));
  }

  // "get" sends its fields in order, the layout options only when given.
  void getCommands() {
    FakeNotebookApi api;
    MindMap map(api);
    // One prepared answer serves both gets below, until the next answer() for the same command
    // replaces it.
    api.answer("mind_map", "get", FakeNotebookApi::json(R"({"nodes":[],"edges":[]})"));
    wait(map.get("d1", 64));
    zelvan::ui::MapLayoutOptions options;
    options.layoutMode = "horizontal_scroll";
    options.viewportWidth = 1200.5;
    options.viewportHeight = 800;
    // One measured topic: id, width, height. The whole number 280 must go out as 280.0.
    options.nodeSizes = std::vector<zelvan::ui::MapNodeSize>{{"n1", 280, 72.5}};
    wait(map.get("d1", 64, options));
    // texts() is in sending order, so 0 is the plain get and 1 the one with options. The width of
    // 280.0 comes from the map itself; the caller gives only the height.
    QCOMPARE(api.texts().value(0),
             QString(R"({"op":"mind_map","command":{"action":"get","document_id":"d1","node_width":280.0,)"
                     R"("node_height":64.0}})"));
    QCOMPARE(api.texts().value(1),
             QString(R"({"op":"mind_map","command":{"action":"get","document_id":"d1","node_width":280.0,)"
                     R"("node_height":64.0,"layout_mode":"horizontal_scroll","viewport_width":1200.5,)"
                     R"("viewport_height":800.0,"node_sizes":[{"id":"n1","width":280.0,"height":72.5}]}})"));

    // A list in place of the map object must throw. The request is still recorded and takes index
    // 2.
    api.answer("mind_map", "get", FakeNotebookApi::json("[]"));
    QVERIFY_THROWS_EXCEPTION(FormatError, wait(map.get("d1", 64)));
    // The view's own commands pass through unchanged, and so do failures.
    api.refuse("mind_map", "add_node", zelvan::ui::StorageFailure("stale", "The map changed."));
    QCOMPARE_FAILURE(zelvan::testing::failureOf(map.call(FakeNotebookApi::json(R"({"action":"add_node","text":"x"})"))),
                     "stale", "The map changed.");
    // Index 3, because the get that threw above was recorded too.
    QCOMPARE(api.texts().value(3), QString(R"({"op":"mind_map","command":{"action":"add_node","text":"x"}})"));
  }

  // The map of a notebook: collapsing stays here, every other map command
  // reaches the overview with the collapsed ids in the order collapsed.
  void notebookMap() {
    FakeNotebookApi api;
    api.answer("notebook_overview", "map", FakeNotebookApi::json(R"({"nodes":[]})"));
    api.answer("notebook_overview", "shared_map", FakeNotebookApi::json(R"({"nodes":[]})"));
    api.answer("documents", "get", FakeNotebookApi::json("{}"));
    channel::FakeClock clock(0);
    NotebookMapApi own(NotebookOverview(api, clock, "B"));
    MindMap map(own);
    // Step by step the list becomes [n2], [n2, n1], unchanged by the repeat of n2, [n2, n1, n3],
    // and [n2, n1] once n3 is expanded again.
    for (const char* collapse : {R"({"action":"collapse","id":"n2","collapsed":true})",
                                 R"({"action":"collapse","id":"n1","collapsed":true})",
                                 R"({"action":"collapse","id":"n2","collapsed":true})",
                                 R"({"action":"collapse","id":"n3","collapsed":true})",
                                 R"({"action":"collapse","id":"n3","collapsed":false})"}) {
      // The wrapper answers a collapse itself with an empty object; the check after the loop shows
      // that no request went out.
      QVERIFY(wait(map.call(FakeNotebookApi::json(collapse))) == Value::object());
    }
    QVERIFY(api.requests().empty());
    QCOMPARE(own.collapsedIds(), QStringList({"n2", "n1"}));
    wait(map.get("d1", 64));
    // A command for another op goes through as it is, without the notebook envelope or the
    // collapsed ids.
    wait(own.call(FakeNotebookApi::json(R"({"op":"documents","command":{"op":"get","id":"d1"}})")));
    // With an owner account the same command travels as shared_map. This wrapper has collapsed
    // nothing, so its own empty list replaces the "old" id given by the caller.
    NotebookMapApi shared(NotebookOverview(api, clock, "B"), QString("acct"));
    wait(MindMap(shared).call(FakeNotebookApi::json(R"({"action":"sources","id":"n1","collapsed_ids":["old"]})")));
    QCOMPARE(api.texts(),
             QStringList({R"({"op":"notebook_overview","command":{"action":"map","notebook_id":"B","command":)"
                          R"({"action":"get","document_id":"d1","node_width":280.0,"node_height":64.0,)"
                          R"("collapsed_ids":["n2","n1"]}}})",
                          R"({"op":"documents","command":{"op":"get","id":"d1"}})",
                          R"({"op":"notebook_overview","command":{"action":"shared_map","notebook_id":"B",)"
                          R"("owner_account":"acct","command":{"action":"sources","id":"n1","collapsed_ids":[]}}})"}));
  }

  void aNoteOverTheRealEngine() {
    desktop_testing::EngineNote notebook;
    MindMap map(*notebook.backend);
    const Value reply = wait(map.get(QString::fromStdString(notebook.id), 96));
    const Value* nodes = reply.find("nodes");
    // QVERIFY leaves the test when it fails, so the loop below never follows a null pointer.
    QVERIFY(nodes && nodes->is_array());
    const Value* layout = reply.find("layout");
    QVERIFY(layout && layout->is_object());
    for (const Value& node : nodes->as_array()) QVERIFY(!MapNode(node).id().isEmpty());
  }
};

// The test class is declared in a .cpp file, so the moc output must be included after it for
// Q_OBJECT to link.
ZELVAN_QT_TEST_MAIN(MindMapTest)
#include "mind_map_test.moc"
