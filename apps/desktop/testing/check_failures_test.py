"""The check that the interface lets no failure go unlogged, over small
trees of sources.

Usage: check_failures_test.py <scripts/check-failures>
"""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = None

# The tasks the cases call, declared as an area's header declares them.
DECLARED = """#pragma once
QCoro::Task<> load(bool more = false);
QCoro::Task<> generate(QString id = {});
QCoro::Task<core::json::Value> reply(QString id);
struct Inputs {
  std::function<QCoro::Task<>()> onDone;
  std::function<void()> onShown;
};
// Declared as a task in one class and as nothing of the kind in another.
QCoro::Task<> refresh();
void refresh(int times);
"""


class CheckFailuresTest(unittest.TestCase):
    def run_check(self, files):
        """The check's exit code and its report over a tree of `files`."""
        with tempfile.TemporaryDirectory() as root:
            for path, content in {"low/tasks.h": DECLARED, **files}.items():
                full = os.path.join(root, "apps/desktop/ui/src", path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "w", encoding="utf-8") as text:
                    text.write(content)
            done = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
            return done.returncode, done.stderr

    def check_cases(self, cases, around=None):
        """Each case's source checked alone, or beside the sources `around`."""
        for path, content, passes, report in cases:
            with self.subTest(path=path, content=content):
                code, err = self.run_check({**(around or {}), path: content})
                self.assertEqual(code == 0, passes, err)
                self.assertIn(report, err)

    def test_handlers_that_let_a_failure_go(self):
        let_go = "a failure caught and let go without a line in the log"
        self.check_cases([
            # (file, its text, passes, what the report names)
            ("mid/a.cpp", "void f() {\n  try {\n    g();\n  } catch (const std::exception&) {\n  }\n}\n", False,
             f"apps/desktop/ui/src/mid/a.cpp:4: {let_go}"),
            ("mid/a.cpp", "void f() {\n  try { g(); } catch(...){}\n}\n", False, "mid/a.cpp:2: "),
            ("mid/a.cpp", "void f() {\n  try { g(); } catch (const X&) {\n    // shown later\n  }\n}\n", False,
             "mid/a.cpp:2: "),
            ("mid/a.cpp", "void f() {\n  try { g(); } catch (const X&) { /* shown later */ }\n}\n", False,
             "mid/a.cpp:2: "),
            ("mid/a.cpp", "QCoro::Task<> f() {\n  try { co_await g(); } catch (...) {\n    co_return;\n  }\n}\n",
             False, "mid/a.cpp:2: "),
            ("mid/a.cpp", "void f() {\n  for (;;) {\n    try { g(); } catch ( ... ) { break; }\n  }\n}\n", False,
             "mid/a.cpp:3: "),
            # Handlers empty in effect: empty statements and blocks, values
            # cast to void or let stand.
            ("mid/a.cpp", "void f() {\n  try { g(); } catch (const X&) { ; }\n}\n", False, "mid/a.cpp:2: "),
            ("mid/a.cpp", "void f() {\n  try { g(); } catch (...) { {} }\n}\n", False, "mid/a.cpp:2: "),
            ("mid/a.cpp", "void f() {\n  try { g(); } catch (const X&) { (void)0; }\n}\n", False, "mid/a.cpp:2: "),
            ("mid/a.cpp", "void f() {\n  try { g(); } catch (const X& e) {\n    { ; {}; }\n    (void)e;\n"
             "    Q_UNUSED(e);\n    static_cast<void>(e.code);\n  }\n}\n", False, "mid/a.cpp:2: "),
            ("mid/a.cpp", "void f() {\n  try { g(); } catch (...) { ; {} return; }\n}\n", False, "mid/a.cpp:2: "),
            # The second of two handlers, after one that logs.
            ("mid/a.h", "inline void f() {\n  try { g(); } catch (const X&) {\n    logCaught();\n  }"
             " catch (...) {}\n}\n", False, "mid/a.h:4: "),
            # Every file the compiler reads.
            ("mid/a.hpp", "void f() {\n  try { g(); } catch (...) {}\n}\n", False, "mid/a.hpp:2: "),
            ("mid/a.inc", "try { g(); } catch (...) {}\n", False, "mid/a.inc:1: "),
            # Tests let nothing go either.
            ("mid/a_test.cpp", "void f() {\n  try { g(); } catch (...) {}\n}\n", False, "mid/a_test.cpp:2: "),
            # Handlers that log, handle, throw again or expect one failure.
            ("mid/a.cpp", "void f() {\n  try { g(); } catch (...) {\n    // tried again later\n"
             "    logCaught();\n  }\n}\n", True, ""),
            ("mid/a.cpp", "void f() {\n  try { g(); } catch (...) { throw; }\n}\n", True, ""),
            ("mid/a.cpp", "bool f() {\n  try { g(); } catch (...) { return false; }\n  return true;\n}\n", True,
             ""),
            ("mid/a.cpp", "void f() {\n  try { g(); } catch (const TooShort&) { return; }\n}\n", True, ""),
            ("mid/a.cpp", "void f() {\n  try { g(); } catch (const TooShort&) { ; {} return; }\n}\n", True, ""),
            ("mid/a.cpp", "void f() {\n  try { g(); } catch (...) { (void)retry(); }\n}\n", True, ""),
            ("mid/a.cpp", 'void f() {\n  try { g(); } catch (...) { show("}"); }\n}\n', True, ""),
            # A handler in a comment or a text is none.
            ("mid/a.cpp", "// try { g(); } catch (...) {}\n/* catch (...) {} */\n", True, ""),
            ("mid/a.cpp", 'const char* text = "catch (...) {}";\nauto raw = R"(catch (...) {})";\n', True, ""),
        ])

    def test_coroutines_started_bare(self):
        bare = "started bare, its failure dropped"
        self.check_cases([
            ("mid/a.cpp", "void f() {\n  load();\n}\n", False,
             f"apps/desktop/ui/src/mid/a.cpp:2: the task of load {bare}"),
            ("mid/a.cpp", "void f(bool more) {\n  if (more) load(true);\n}\n", False, "mid/a.cpp:2: the task of load"),
            ("mid/a.cpp", "void f() {\n  if (x) {\n  } else\n    load();\n}\n", False, "mid/a.cpp:4: "),
            ("mid/a.cpp", "void f() {\n  (void)load();\n}\n", False, "mid/a.cpp:2: "),
            ("mid/a.cpp", "void f(int step) {\n  switch (step) {\n    case 1: load();\n  }\n}\n", False,
             "mid/a.cpp:3: "),
            ("mid/a.cpp", "void f() {\n  connect(b, &B::clicked, this, [this] { load(); });\n}\n", False,
             "mid/a.cpp:2: "),
            ("mid/a.cpp", "void f() {\n  screen_->service()->reply(id);\n}\n", False, "mid/a.cpp:2: the task of reply"),
            ("mid/a.cpp", "void f(Inputs& in) {\n  if (in.onDone) in.onDone();\n}\n", False,
             "mid/a.cpp:2: the task of onDone"),
            ("mid/a.cpp", "void f() {\n  generate();\n}\n", False, "mid/a.cpp:2: the task of generate"),
            # Kept as it is, or in a variable that nothing uses.
            ("mid/a.cpp", "void f() {\n  static_cast<void>(load());\n}\n", False, "mid/a.cpp:2: the task of load"),
            ("mid/a.cpp", "void f() {\n  (void)(this->load(true));\n}\n", False, "mid/a.cpp:2: the task of load"),
            ("mid/a.cpp", "void f() {\n  std::ignore = load();\n}\n", False, "mid/a.cpp:2: the task of load"),
            ("mid/a.cpp", "void f() {\n  Q_UNUSED(load());\n  void(reply(id));\n}\n", False,
             "mid/a.cpp:3: the task of reply"),
            ("mid/a.cpp", "QCoro::Task<> f() {\n  auto t = load();\n  co_return;\n}\n", False,
             "mid/a.cpp:2: the task of load"),
            ("mid/a.cpp", "void f() {\n  [[maybe_unused]] auto&& t = load();\n}\n", False,
             "mid/a.cpp:2: the task of load"),
            ("mid/a.cc", "void f() {\n  load();\n}\n", False, "mid/a.cc:2: the task of load"),
            ("mid/a.cpp", "void f() {\n  if (x) {\n    const QCoro::Task<> t{reply(id)};\n  }\n  g(t);\n}\n", False,
             "mid/a.cpp:3: the task of reply"),
            # A lambda that returns a task, kept in a local, and a name that
            # a source also binds to another.
            ("mid/a.cpp", "void f() {\n  auto go = [this](int n = g(1)) mutable -> QCoro::Task<> {\n"
             "    co_await load();\n  };\n  go();\n}\n", False, "mid/a.cpp:5: the task of go"),
            ("mid/a.cpp", "void f() {\n  auto go = [this]() -> QCoro::Task<> { co_return; };\n"
             "  runDetached(go());\n}\n", True, ""),
            ("mid/a.cpp", "void f() {\n  auto go = []() -> QCoro::Task<> { co_return; };\n}\nvoid g() {\n"
             "  auto go = [] {};\n  go();\n}\n", True, ""),
            # Run through runDetached, awaited, kept or handed on.
            ("mid/a.cpp", "void f() {\n  runDetached(load());\n  runDetached(reply(id));\n}\n", True, ""),
            ("mid/a.cpp", "QCoro::Task<> f() {\n  co_await load();\n  const Value v = co_await reply(id);\n}\n",
             True, ""),
            ("mid/a.cpp", "QCoro::Task<> f() {\n  auto t = load();\n  co_await std::move(t);\n}\n", True, ""),
            ("mid/a.cpp", "void f() {\n  QCoro::Task<> t(load());\n  runDetached(std::move(t));\n}\n", True, ""),
            ("mid/a.h", "class A : public B {\n  QCoro::Task<> loading_ = load();\n};\n", True, ""),
            ("mid/a.cpp", "QCoro::Task<> f(bool now) {\n  return now ? load() : load(true);\n}\n", True, ""),
            ("mid/a.cpp", "void f() {\n  settle(load(), done);\n}\n", True, ""),
            # Names that are not the tasks': a function of nothing of the
            # kind, a name the source binds for itself, a name of Qt's.
            ("mid/a.cpp", "void f(Inputs& in) {\n  in.onShown();\n  refresh();\n}\n", True, ""),
            ("mid/a.cpp", "void f(std::function<void()> load) {\n  load();\n}\n", True, ""),
            ("mid/a.cpp", "void f() {\n  auto load = [] {};\n  load();\n}\n", True, ""),
            ("mid/a.cpp", "void f(QByteArray& key) {\n  QRandomGenerator::system()->generate(key.begin(), key.end());\n"
             "  std::generate(key.begin(), key.end(), next);\n}\n", True, ""),
            ("mid/a.cpp", "QCoro::Task<> connect(Peer peer);\nvoid f() {\n  connect(a, &A::done, this, g);\n}\n",
             True, ""),
            # A test, or its rig, starts its tasks bare and checks what they
            # recorded.
            ("mid/a_test.cpp", "void f() {\n  load();\n}\n", True, ""),
            ("mid/a_rig.h", "inline void f() {\n  load();\n}\n", True, ""),
            ("testing/shared.h", "inline void f() {\n  load();\n}\n", True, ""),
        ])

    def test_a_sources_own_tasks(self):
        # A name of tasks of one class, and of something else in another.
        view = {"mid/view.h": "class View {\n  QCoro::Task<> run(bool more = false);\n  QCoro::Task<> refresh();\n};\n",
                "low/worker.h": "class Worker {\n  void run();\n};\n"}
        self.check_cases([
            ("mid/view.cpp", "void View::search() {\n  (void)run();\n}\n", False, "mid/view.cpp:2: the task of run"),
            ("mid/view.cpp", "void View::more() {\n  connect(b, &B::clicked, this, [this] { run(true); });\n}\n",
             False, "mid/view.cpp:2: "),
            ("mid/view.cpp", "void View::search() {\n  this->refresh();\n}\n", False,
             "mid/view.cpp:2: the task of refresh"),
            ("mid/view.cpp", "void View::search() {\n  static_cast<void>(refresh());\n}\n", False,
             "mid/view.cpp:2: the task of refresh"),
            ("mid/view.cpp", "void View::search() {\n  std::ignore = this->refresh();\n}\n", False,
             "mid/view.cpp:2: the task of refresh"),
            ("mid/view.cpp", "void View::search() {\n  auto t = refresh();\n}\n", False,
             "mid/view.cpp:2: the task of refresh"),
            ("mid/view.cpp", "void View::search() {\n  runDetached(run());\n}\n", True, ""),
            ("mid/view.cpp", "QCoro::Task<> View::search() {\n  auto t = this->refresh();\n  co_await t;\n}\n",
             True, ""),
            # Another object's function of that name, and the name elsewhere.
            ("mid/view.cpp", "void View::start(Worker& worker) {\n  worker.run();\n}\n", True, ""),
            ("mid/other.cpp", "void f() {\n  run();\n}\n", True, ""),
        ], around=view)


if __name__ == "__main__":
    CHECK = sys.argv.pop(1)
    unittest.main()
