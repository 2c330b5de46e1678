// The assistants' loopback endpoint under raw clients over a scripted
// engine, its private profiles, and the whole road from the bridge program
// through the endpoint to the real engine.
#include "assistants/assistants.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "assistant_entry.h"
#include "assistants/assistant_connections.h"
#include "assistants/yaml_edit.h"
#include "connection_churner.h"
#include "export_fixture.h"
#include "fake_notebook_api.h"
#include "json/parse.h"
#include "json/write.h"
#include "qt_test.h"
#include "task_wait.h"
#include "test_json.h"

using core::json::Value;
using zelvan::testing::failureOf;
using zelvan::testing::FakeNotebookApi;
using zelvan::testing::wait;
using zelvan::ui::AssistantClient;
using zelvan::ui::AssistantConnections;
using zelvan::ui::AssistantService;
using zelvan::ui::StorageFailure;

// A named namespace: the test class captures these types in its lambdas,
// which GCC warns about in a class with external linkage when they have
// none (its sources compile in unity groups).
namespace assistants_test {

// Forty-three characters, the length the endpoint asks of a token: the tests below see 42 and 44
// characters refused with 401 before any grant is looked up.
const QByteArray kToken = "SeCrEt-ToKeN-0123456789abcdefghijklmnopqrst";
// As long as kToken, so it passes the check of form and is refused only because no profile holds
// it.
const QByteArray kMadeUpToken = "MaDe-Up-ToKeN-0123456789abcdefghijklmnopqrs";
// A lower-case UUID of 36 characters, the form a profile id must have; profileIdsAreChecked
// derives its bad ids from it by changing case and length.
const QString kGrant = QStringLiteral("0b0c5f9e-8f1d-4c55-9a1e-3f4f2a6b7c8d");
const QString kOtherGrant = QStringLiteral("1b0c5f9e-8f1d-4c55-9a1e-3f4f2a6b7c8d");

using desktop_testing::json;
// Dereferences the result of write unchecked, so the value must be one that can be written.
QByteArray textOf(const Value& value) { return QByteArray::fromStdString(*core::json::write(value)); }

// Runs the event loop until `done` holds, for at most 20 s of real time.
bool spinUntil(const std::function<bool()>& done) {
  // The limit is real time, so advancing a test's FakeClock does not shorten it.
  QElapsedTimer elapsed;
  elapsed.start();
  // The condition is tested before any event runs, so one that already holds returns at once.
  while (!done() && elapsed.elapsed() < 20000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
  }
  // Asked once more after the loop, so that a condition met in the last pass still counts. A
  // condition that held is therefore evaluated twice and has to hold the second time too.
  return done();
}

// A request as it goes on the wire; each header can be left out.
struct Request {
  // The defaults make a request that the endpoint serves, so a test changes one member and the
  // answer can be put down to that change.
  QByteArray method = "POST";
  QByteArray target = "/assistant";
  std::optional<QByteArray> host;  // "127.0.0.1:<port>" unless given
  std::optional<QByteArray> authorization = "Bearer " + kToken;
  std::optional<QByteArray> contentType = QByteArray("application/json");
  // Whole header lines without their line end; wire() adds it and checks nothing, which lets a
  // test send malformed or repeated headers.
  QList<QByteArray> extra;
  QByteArray body = R"({"method":"tools/list"})";
  std::optional<QByteArray> length;  // the body's size unless given

  // The port goes into the Host header only when the test gave no host. The default body is 23
  // bytes, so an unchanged request declares "Content-Length: 23".
  QByteArray wire(quint16 port) const {
    QByteArray text = method + " " + target + " HTTP/1.1\r\n";
    text += "Host: " + host.value_or("127.0.0.1:" + QByteArray::number(port)) + "\r\n";
    if (authorization) text += "Authorization: " + *authorization + "\r\n";
    if (contentType) text += "Content-Type: " + *contentType + "\r\n";
    for (const QByteArray& header : extra) text += header + "\r\n";
    // A given length changes only what is declared: the body follows as it is, so a request can
    // announce 100000 bytes and bring none.
    text += "Content-Length: " + length.value_or(QByteArray::number(body.size())) + "\r\n\r\n" + body;
    return text;
  }
};

// A client on a connection of its own that collects everything it is sent.
class RawClient {
 public:
  // The handler captures this, so a client must stay at its address; tests that keep several hold
  // them through unique_ptr.
  explicit RawClient(quint16 port) {
    QObject::connect(&socket_, &QTcpSocket::readyRead, [this]() { received_ += socket_.readAll(); });
    // Connecting goes on in the event loop. What is written before it completes waits in the
    // socket's buffer, so send() may follow the constructor directly.
    socket_.connectToHost(QHostAddress::LocalHost, port);
  }
  void send(const QByteArray& bytes) { socket_.write(bytes); }
  // Sends bytes and waits until they have left this end.
  bool deliver(const QByteArray& bytes) {
    send(bytes);
    // This sees Qt's own buffer empty, which means that the system has the bytes, not that the
    // endpoint has read them.
    return spinUntil([this]() { return socket_.bytesToWrite() == 0; });
  }
  // A connection that could not be opened counts as ended too; status() is then 0, as nothing was
  // received.
  bool ended() const { return socket_.state() == QAbstractSocket::UnconnectedState; }
  bool waitEnd() { return spinUntil([this]() { return ended(); }); }
  const QByteArray& received() const { return received_; }
  int status() const {
    // The prefix is nine characters long, so in "HTTP/1.1 413 ..." the code is the three from
    // index 9. Without that prefix, as when the connection ended with no reply, the result is 0.
    if (!received_.startsWith("HTTP/1.1 ")) return 0;
    return received_.mid(9, 3).toInt();
  }
  QByteArray head() const { return received_.left(received_.indexOf("\r\n\r\n")); }
  QByteArray body() const {
    // The body starts after the four bytes of the blank line. Until that line has come there is no
    // body, and the result is empty.
    const qsizetype end = received_.indexOf("\r\n\r\n");
    return end < 0 ? QByteArray() : received_.mid(end + 4);
  }

 private:
  QTcpSocket socket_;
  QByteArray received_;
};

// The endpoint over the scripted engine, running, with the profile of one
// grant whose token is kToken.
struct Endpoint {
  // The order of the members matters: folder is made from root, and service from api, folder and
  // clock. Members are destroyed in reverse, so service goes before everything it was given.
  QTemporaryDir root;
  FakeNotebookApi api;
  channel::FakeClock clock;
  // Read by the service through its callback, so a test can change it while the endpoint runs.
  bool allowed = true;
  QString folder = root.filePath("assistant-profiles");
  AssistantService service{api, [this]() { return allowed; }, folder, clock};

  Endpoint() {
    // Starting the endpoint asks the engine for its grants. Without this answer scripted first the
    // call would be held and the wait below could not finish.
    api.answer("assistant", "list", json(R"({"grants":[],"unreadable":0})"));
    wait(service.listen());
    wait(service.writeProfile(kGrant, kToken.toStdString()));
  }
  // Needs a running endpoint, as the optional address is dereferenced unchecked.
  quint16 port() const { return QUrl(*service.endpoint()).port(); }
  // Sends one request and waits for the connection to end.
  std::unique_ptr<RawClient> exchange(const Request& request) {
    // Relies on the endpoint closing the connection after its reply. The result of waitEnd() is
    // dropped: if time runs out, the caller's checks see whatever came, or status 0.
    auto client = std::make_unique<RawClient>(port());
    client->send(request.wire(port()));
    client->waitEnd();
    return client;
  }
  // Returns before the connection is made; the request goes out once the event loop runs. The
  // caller has to keep the client, since destroying it closes the connection.
  std::unique_ptr<RawClient> begin(const Request& request) {
    auto client = std::make_unique<RawClient>(port());
    client->send(request.wire(port()));
    return client;
  }
  // The engine requests of the assistant family other than "list".
  QStringList engineCalls() const {
    // "list" is left out because starting the endpoint asks for it, so an empty result means that
    // no client's request reached the engine.
    QStringList out;
    for (const QString& name : api.names()) {
      if (name != "assistant/list") out << name;
    }
    return out;
  }
};

// A child process holding connections to a port until it is let go or
// killed; stopped by its id.
class Holder {
 public:
  // Forks a child that opens `count` connections to `port` with the
  // open-file limit `limit`.
  Holder(quint16 port, rlim_t count, rlimit limit) {
    // Two pipes tie the processes together: over connected_ the child reports that it is ready,
    // and the parent's closing of release_ tells it to end. If a pipe cannot be made, pid_ stays
    // -1 and started() is false.
    if (::pipe(connected_) != 0 || ::pipe(release_) != 0) return;
    pid_ = ::fork();
    // The parent's branch, which a failed fork also takes with pid_ at -1. The child's ends are
    // closed here; each is set to -1 so that the destructor does not close it again.
    if (pid_ != 0) {
      ::close(std::exchange(connected_[1], -1));
      ::close(std::exchange(release_[0], -1));
      return;
    }
    // Only system calls from here on.
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::close(connected_[0]);
    ::close(release_[1]);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The sockets are kept nowhere: the child leaves them open, and its exit closes them. The
    // kernel completes the connections, so connect can return before the endpoint has accepted
    // them.
    for (rlim_t i = 0; i < count; ++i) {
      const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
      if (socket < 0 || ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(1);
    }
    // The single byte is sent after the last connection succeeded; a failure before it ends the
    // child with code 1.
    const char done = 1;
    if (::write(connected_[1], &done, 1) != 1) ::_exit(1);
    char ignored;
    // The parent writes nothing to this pipe, so read blocks until the parent's end closes, which
    // also happens when the parent dies. The child had to close its own copy of that end above, or
    // the end of file would not come.
    while (::read(release_[0], &ignored, 1) > 0) {
    }
    ::_exit(0);
  }
  ~Holder() {
    // The test for a positive id is essential: letGo() leaves -1 here, and kill with -1 signals
    // every process the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    // Closes just the ends that are still open; those closed earlier were set to -1.
    for (int fd : {connected_[0], connected_[1], release_[0], release_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool started() const { return pid_ > 0; }
  // True once every connection is open.
  bool holding() const {
    // A timeout of 0 makes this a question and not a wait, so spinUntil can ask it between events.
    pollfd ready{connected_[0], POLLIN, 0};
    return ::poll(&ready, 1, 0) == 1;
  }
  // Ends the child, which closes its connections; true when it had held
  // them all.
  bool letGo() {
    // A second call finds the pipe already closed and returns false, with no child left to wait
    // for.
    if (release_[1] < 0) return false;
    ::close(std::exchange(release_[1], -1));
    // The pipe had to be closed first: waitpid blocks until the child exits, and the child exits
    // at the end of that pipe. Taking pid_ out keeps the destructor from signalling an id that has
    // been reaped.
    int status = 0;
    if (::waitpid(std::exchange(pid_, -1), &status, 0) < 0) return false;
    // Code 0 is reached only past the loop of connects and the report, so it confirms every
    // connection; 1 means that a step failed.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
  int connected_[2] = {-1, -1};
  int release_[2] = {-1, -1};
};

// A connection of plain system calls: its bytes are on their way once
// sent, before the endpoint has accepted it, as another program's would be.
// It can end with a reset (SO_LINGER 0) in place of an orderly close. It
// connects with the event loop running, as another program's connection
// does beside the endpoint: a blocking connect on the endpoint's own thread
// stopped it from accepting, so that with its queue full of a churner's
// connections the kernel dropped this one's until it timed out.
class SocketClient {
 public:
  // The socket starts non-blocking so that connect returns at once and the event loop can run
  // while the connection is made; it is set back to blocking at the end.
  explicit SocketClient(quint16 port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0) return;
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      // EINPROGRESS is the normal start of a non-blocking connect, and the socket turns writable
      // when it is decided. Other errors, or running out of time, leave fd_ at -1, so that a later
      // send() returns false.
      if (errno != EINPROGRESS || !spinUntil([&]() {
            pollfd ready{fd_, POLLOUT, 0};
            return ::poll(&ready, 1, 0) > 0;
          })) {
        reset();
        return;
      }
      // A socket also turns writable when its connect failed, so the outcome has to be read from
      // SO_ERROR.
      int error = 0;
      socklen_t size = sizeof error;
      if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
        reset();
        return;
      }
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  }
  // Takes over a connected socket.
  static SocketClient adopt(int fd) { return SocketClient(fd, 0); }
  // The source is left with -1, so its destructor does not reset the connection that moved. A
  // vector of clients needs this when it grows.
  SocketClient(SocketClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // Ends with a reset, not an orderly close, unless reset() was called before or the socket was
  // moved away.
  ~SocketClient() { reset(); }
  bool send(const QByteArray& bytes) {
    // MSG_NOSIGNAL turns writing to a closed connection into an error, where SIGPIPE would end the
    // whole test program. A partial write counts as failure, so true means that the system took
    // every byte.
    return fd_ >= 0 && ::send(fd_, bytes.constData(), static_cast<std::size_t>(bytes.size()), MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(bytes.size());
  }
  // What comes until the endpoint closes, running the event loop meanwhile.
  QByteArray receiveAll() {
    QByteArray out;
    // The result of the wait is dropped: when time runs out, the caller gets what has come so far.
    spinUntil([&]() {
      char bytes[4096];
      for (;;) {
        const ssize_t n = ::recv(fd_, bytes, sizeof bytes, MSG_DONTWAIT);
        // Zero is the endpoint's orderly close. EAGAIN and EINTR go back to the event loop, so the
        // endpoint, which runs on this thread, can write more; another error, such as a reset,
        // ends the reading with what was received.
        if (n <= 0) return n == 0 || (errno != EAGAIN && errno != EINTR);
        out.append(bytes, n);
      }
    });
    return out;
  }
  int fd() const { return fd_; }
  void reset() {
    if (fd_ < 0) return;
    // Lingering switched on with a time of 0 makes close discard unsent data and send a reset.
    const linger abrupt{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
    ::close(std::exchange(fd_, -1));
  }

 private:
  // The second parameter carries nothing; it tells this constructor from the public one, which
  // would take a lone descriptor for a port number.
  SocketClient(int fd, int) : fd_(fd) {}
  int fd_;
};

// A profile's text, or nothing.
std::optional<QByteArray> fileText(const QString& path) {
  // A file that cannot be opened gives nullopt and an empty file gives an empty text, so the two
  // stay distinct in a comparison.
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  return file.readAll();
}

mode_t modeOf(const QString& path) {
  // The word struct is needed because the function stat has the same name.
  struct stat info {};
  if (::stat(QFile::encodeName(path).constData(), &info) != 0) return 0;
  // The mask drops the file type and keeps the permission and special bits: a regular file of mode
  // 0100600 gives 0600. A path that stat fails on gave 0 above, which no expected mode equals.
  return info.st_mode & 07777;
}

QByteArray profileText(const QString& endpoint, const QByteArray& token) {
  // Tests compare this with the file byte for byte, so a change in the spacing, the members or
  // their order in a profile shows up.
  Value content = Value::object();
  content.set("endpoint", endpoint.toStdString());
  content.set("token", token.toStdString());
  return textOf(content);
}

// Data whose reply {"ok":true,"data":...} is exactly `bytes` long.
Value dataOfReply(std::size_t bytes) {
  Value data = Value::object();
  data.set("pad", "");
  Value reply = Value::object();
  reply.set("ok", true);
  reply.set("data", data);
  // The reply is measured with an empty pad first. In compact form {"ok":true,"data":{"pad":""}}
  // is 29 bytes, so a reply of 2097152 gets 2097123 letters.
  const std::size_t overhead = core::json::write(reply)->size();
  // Each x is one byte in JSON, with no escaping, so the count is exact. The sizes are unsigned:
  // asking for fewer bytes than the overhead would wrap around.
  data.set("pad", std::string(bytes - overhead, 'x'));
  return data;
}


// The bridge program as an assistant client starts it, spoken to in lines
// of JSON-RPC on its standard streams.
class BridgeClient {
 public:
  BridgeClient(const QString& program, const QStringList& arguments) { process_.start(program, arguments); }
  // A bridge that still runs is killed and waited for, so that the QProcess is not destroyed
  // around a running program.
  ~BridgeClient() {
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(10000);
    }
  }
  // The params are pasted in as raw JSON text. The next line of output is taken for the answer and
  // its id is not compared, so a test asks one question at a time.
  Value ask(int id, const std::string& method, const std::string& params) {
    process_.write(QByteArray::fromStdString(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" +
                                             method + R"(","params":)" + params + "}\n"));
    // The endpoint runs on this same thread, so the wait must run the event loop: a blocking read
    // would keep the bridge's request from being served. On timeout the result is a default Value,
    // which callers reject with is_object() or by looking for a member.
    if (!spinUntil([this]() { return process_.canReadLine(); })) return Value();
    return json(process_.readLine().trimmed().toStdString());
  }
  // Without an id this is a JSON-RPC notification, which gets no answer, so nothing is read after
  // it.
  void tell(const std::string& method) {
    process_.write(QByteArray::fromStdString(R"({"jsonrpc":"2.0","method":")" + method + R"("})" + "\n"));
  }
  // The MCP start of a client; true when the bridge answered it.
  bool start() {
    // MCP wants the initialize request answered before the client says that it is initialized;
    // requests for tools come after both.
    const Value started = ask(
        0, "initialize", R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}})");
    tell("notifications/initialized");
    return started.is_object() && started.find("result");
  }

 private:
  QProcess process_;
};

// Each tool must have a string "name", as it is dereferenced unchecked. The order is kept, so
// comparing two lists compares their order too.
QStringList toolNames(const Value& tools) {
  QStringList out;
  for (const Value& tool : tools.as_array()) out << QString::fromStdString(tool.find("name")->as_string());
  return out;
}

// A notebook of the real engine holding one note, with an enabled read-only
// grant made with "grant" and "update" and its search index built, and the
// endpoint running over it with the grant's profile written.
struct ReaderGrant {
  // Declared first because folder lies under its root and service calls its backend; being first,
  // it is also destroyed last.
  desktop_testing::EngineNote note;
  std::string id;
  std::string token;
  // Kept as a member so that a test can change one setting and send it again, as the bridge test
  // does to disable the grant. It lacks the id until the constructor has it from the engine.
  Value update = json(
      R"({"op":"assistant","command":{"action":"update","scope":{"kind":"all_notes"},)"
      R"("permissions":{"read":true,"transcript":false,"personal":false,"write":false,"create_notes":false},)"
      R"("enabled":true}})");
  QStringList tools;  // what the engine lists for the token
  channel::FakeClock clock;
  QString folder = note.root.filePath("assistant-profiles");
  AssistantService service{*note.backend, []() { return true; }, folder, clock};
  QString profile;

  ReaderGrant() {
    // The grant is made disabled, and the update that follows enables it. The engine's answer
    // holds both the id, for managing the grant, and the token, with which a client proves itself.
    const Value made = wait(note.backend->call(json(
        R"({"op":"assistant","command":{"action":"grant","name":"Reader","scope":{"kind":"all_notes"},)"
        R"("permissions":{"read":true,"transcript":false,"personal":false,"write":false,"create_notes":false},)"
        R"("enabled":false}})")));
    id = made.find("grant")->find("id")->as_string();
    token = made.find("token")->as_string();
    update.find("command")->set("id", id);
    wait(note.backend->call(update));
    // Asked with the token after the grant is enabled; this list, straight from the engine, is
    // what the bridge's list is compared with.
    Value listing = json(R"({"op":"assistant","command":{"action":"tools"}})");
    listing.find("command")->set("token", token);
    tools = toolNames(*wait(note.backend->call(listing)).find("tools"));
    // The engine builds its search index a step at a time, and searches through the bridge need it
    // complete. The bound of 200 keeps a build that does not finish from hanging the test.
    for (int steps = 0; steps < 200; ++steps) {
      const Value step = wait(note.backend->call(json(R"({"op":"search","command":{"action":"step"}})")));
      if (!step.find("building")->as_bool()) break;
    }
    wait(service.listen());
    wait(service.writeProfile(QString::fromStdString(id), token));
    // An absolute path, so that the bridge finds the file whatever its working directory is.
    profile = QFileInfo(service.profile(QString::fromStdString(id))).absoluteFilePath();
  }
};

}  // namespace assistants_test

using namespace assistants_test;

// Lets a Request be a column of a test's data table. It has to stand outside the namespace, and
// before QTest::addColumn<Request> is used.
Q_DECLARE_METATYPE(Request)

class AssistantsTest : public QObject {
  Q_OBJECT

 private slots:
  // Each row departs from a good request in one respect, so its status belongs to the check named
  // by the row.
  void requestsThatFailTheChecksReachNoEngine_data() {
    QTest::addColumn<Request>("request");
    QTest::addColumn<int>("status");
    Request get;
    get.method = "GET";
    QTest::newRow("GET") << get << 404;
    Request slash;
    slash.target = "/assistant/";
    QTest::newRow("trailing slash") << slash << 404;
    Request query;
    query.target = "/assistant?x=1";
    QTest::newRow("query") << query << 404;
    Request localhost;
    // The rows are made before any endpoint runs, so the port is unknown here. The test replaces
    // port 1 with the real one, so that the name is all that is wrong with the host.
    localhost.host = "localhost:1";
    QTest::newRow("host by name") << localhost << 403;
    Request origin;
    origin.extra = {"Origin: null"};
    QTest::newRow("any origin") << origin << 403;
    Request lowerCase;
    lowerCase.authorization = "bearer " + kToken;
    QTest::newRow("lower-case scheme") << lowerCase << 401;
    Request shortToken;
    shortToken.authorization = "Bearer " + kToken.left(42);
    QTest::newRow("42 characters") << shortToken << 401;
    Request longToken;
    longToken.authorization = "Bearer " + kToken + "x";
    QTest::newRow("44 characters") << longToken << 401;
    Request noAuthorization;
    noAuthorization.authorization.reset();
    QTest::newRow("no authorization") << noAuthorization << 401;
    Request textJson;
    textJson.contentType = QByteArray("text/json");
    QTest::newRow("text/json") << textJson << 415;
    Request noType;
    noType.contentType.reset();
    QTest::newRow("no content type") << noType << 415;
    Request large;
    // The JSON text is 23 bytes, so this body is one byte over 131072. The added spaces are
    // allowed after a JSON value, which leaves the size as the only fault.
    large.body = R"({"method":"tools/list"})" + QByteArray(131073 - 23, ' ');
    QTest::newRow("131073 bytes") << large << 413;
    Request badUtf8;
    badUtf8.body = R"({"method":"tools/list","x":"?"})";
    // The byte 0xff occurs nowhere in UTF-8, while the JSON around it stays well formed.
    badUtf8.body.replace('?', char(0xff));
    QTest::newRow("not UTF-8") << badUtf8 << 400;
    Request notJson;
    notJson.body = "{method:tools/list}";
    QTest::newRow("not JSON") << notJson << 400;
    Request list;
    list.body = R"([{"method":"tools/list"}])";
    QTest::newRow("a list") << list << 400;
    Request otherMethod;
    otherMethod.body = R"({"method":"x"})";
    QTest::newRow("another method") << otherMethod << 400;
    Request bareReturn;
    bareReturn.extra = {"X-Note: a\rb"};
    QTest::newRow("a carriage return in a value") << bareReturn << 400;
    Request nul;
    // The length is given because a C string would end at the NUL: eight characters of name and
    // space, then a, the NUL and b make 11.
    nul.extra = {QByteArray("X-Note: a\0b", 11)};
    QTest::newRow("a NUL in a value") << nul << 400;
    Request secondHost;
    // wire() writes a Host line of its own, so this one is the second.
    secondHost.extra = {"Host: 127.0.0.1:1"};
    QTest::newRow("a second host") << secondHost << 400;
  }
  void requestsThatFailTheChecksReachNoEngine() {
    QFETCH(Request, request);
    QFETCH(int, status);
    Endpoint endpoint;
    // With an answer ready, a request that slipped through a check would end with 200 and show in
    // engineCalls() at once, where a held call would run into the time limit.
    endpoint.api.answer("assistant", "tools", json(R"({"tools":[]})"));
    if (request.host == QByteArray("localhost:1")) request.host = "localhost:" + QByteArray::number(endpoint.port());
    const auto client = endpoint.exchange(request);
    QCOMPARE(client->status(), status);
    QCOMPARE(client->body(), QByteArray());
    QCOMPARE(endpoint.engineCalls(), QStringList());
  }

  void servedRequestsAtTheLimits() {
    Endpoint endpoint;
    endpoint.api.answer("assistant", "tools", json(R"({"tools":[{"name":"read_note"}]})"));
    Request charset;
    // The media type is matched without regard to case, and a charset parameter is accepted.
    charset.contentType = QByteArray("Application/JSON; charset=utf-8");
    Request largest;
    // 23 bytes of JSON and 131049 spaces make exactly 131072, the largest body served; one more
    // byte is a row of the test above.
    largest.body = R"({"method":"tools/list"})" + QByteArray(131072 - 23, ' ');
    for (const Request& request : {charset, largest}) {
      const auto client = endpoint.exchange(request);
      QCOMPARE(client->status(), 200);
      // head() stops before the blank line and so lacks the last header's line end. Each header
      // looked for here must therefore be followed by another.
      QVERIFY(client->head().contains("content-type: application/json; charset=utf-8\r\n"));
      QVERIFY(client->head().contains("cache-control: no-store\r\n"));
      QCOMPARE(client->body(), QByteArray(R"({"ok":true,"data":{"tools":[{"name":"read_note"}]}})"));
    }
    QVERIFY(FakeNotebookApi::same(endpoint.api.requests().back(),
                                  R"({"op":"assistant","command":{"action":"tools","token":")" +
                                      kToken.toStdString() + R"("}})"));
  }

  void aDisallowedServiceAnswers503() {
    Endpoint endpoint;
    // Switched off after the endpoint started, so the 503 shows that permission is asked for again
    // when a request comes.
    endpoint.allowed = false;
    const auto client = endpoint.exchange(Request());
    QCOMPARE(client->status(), 503);
    QCOMPARE(endpoint.engineCalls(), QStringList());
  }

  void aStalledBodyIs400() {
    Endpoint endpoint;
    RawClient client(endpoint.port());
    Request request;
    // The head declares 23 bytes and 18 of them are sent, so the endpoint goes on waiting for the
    // last five.
    client.send(request.wire(endpoint.port()).chopped(5));
    // The body's time and the wait for its next bytes.
    QVERIFY(spinUntil([&]() { return endpoint.clock.pendingTimers() == 2 && client.received().isEmpty(); }));
    // The wait for the next bytes has to run out between 4.9 and 5.1 seconds. The body's 10
    // seconds are then far from up, so they cannot be what closes the connection.
    endpoint.clock.advance(std::chrono::milliseconds(4900));
    QCoreApplication::processEvents();
    QVERIFY(!client.ended());
    endpoint.clock.advance(std::chrono::milliseconds(200));
    QVERIFY(client.waitEnd());
    QCOMPARE(client.status(), 400);
    QCOMPARE(endpoint.engineCalls(), QStringList());
  }

  // Bytes that keep coming renew neither the head's time (2 s) nor the
  // body's (10 s): a byte a second is closed when the time is up.
  void aTrickleIsClosedWhenItsTimeIsUp_data() {
    QTest::addColumn<bool>("inBody");
    QTest::addColumn<int>("seconds");
    QTest::newRow("head") << false << 2;
    QTest::newRow("body") << true << 10;
  }
  void aTrickleIsClosedWhenItsTimeIsUp() {
    QFETCH(bool, inBody);
    QFETCH(int, seconds);
    Endpoint endpoint;
    RawClient client(endpoint.port());
    Request request;
    // The padding makes the body 87 bytes, so that the ten bytes sent below do not complete it.
    request.body = R"({"method":"tools/list"})" + QByteArray(64, ' ');
    const QByteArray wire = request.wire(endpoint.port());
    // The place in the request where the trickle starts: its very first byte, or the first byte of
    // the body.
    const qsizetype start = inBody ? wire.size() - request.body.size() : 0;
    QVERIFY(client.deliver(wire.left(start + 1)));
    // The head's time; or the body's time and the wait for its next bytes.
    const std::size_t timers = inBody ? 2 : 1;
    // The clock may be advanced only once the endpoint has set its timers; a timer set later would
    // count from the later time.
    QVERIFY(spinUntil([&]() { return endpoint.clock.pendingTimers() == timers; }));
    // For the head one step passes and for the body nine, so the clock stands one second short of
    // the limit. The last advance of 1001 ms goes just past it.
    for (int second = 1; second < seconds; ++second) {
      endpoint.clock.advance(std::chrono::seconds(1));
      QVERIFY(client.deliver(wire.mid(start + second, 1)));
    }
    QCoreApplication::processEvents();
    QVERIFY(!client.ended());
    endpoint.clock.advance(std::chrono::milliseconds(1001));
    QVERIFY(client.waitEnd());
    QCOMPARE(client.status(), 400);
    QCOMPARE(endpoint.engineCalls(), QStringList());
  }

  // A chunk that would take the body over its limit is refused as soon as
  // its size is read, not waited for.
  void aChunkOverTheLimitIs413BeforeAnyOfIt() {
    Endpoint endpoint;
    RawClient client(endpoint.port());
    // A chunk's size is written in hexadecimal, so 40000000 announces 1 GiB. None of it is sent,
    // so the 413 can come from the size alone.
    client.send("POST /assistant HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(endpoint.port()) +
                "\r\nAuthorization: Bearer " + kToken +
                "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n40000000\r\n");
    QVERIFY(client.waitEnd());
    QCOMPARE(client.status(), 413);
    QCOMPARE(endpoint.engineCalls(), QStringList());
  }

  void aDeclaredBodyOverTheLimitIs413BeforeAnyOfIt() {
    Endpoint endpoint;
    Request request;
    request.body.clear();
    // The head declares a billion bytes and the body is empty, so an endpoint that waited for the
    // body would not answer.
    request.length = "1000000000";
    const auto client = endpoint.exchange(request);
    QCOMPARE(client->status(), 413);
    QCOMPARE(client->body(), QByteArray());
    QCOMPARE(endpoint.engineCalls(), QStringList());
  }

  // Requests with a token of no grant whose bodies never come are refused
  // from their heads and hold no place: the grant's own request is served
  // among them.
  void tokensOfNoGrantHoldNoPlace() {
    Endpoint endpoint;
    endpoint.api.answer("assistant", "tools", json(R"({"tools":[]})"));
    Request madeUp;
    madeUp.authorization = "Bearer " + kMadeUpToken;
    madeUp.body.clear();
    // Below the limit of 131072, so the size is not what gets these requests refused.
    madeUp.length = "100000";
    std::vector<std::unique_ptr<RawClient>> held;
    // Twelve is more than the eight requests that may be in flight; had these taken places, the
    // real request would get 429.
    for (int i = 0; i < 12; ++i) held.push_back(endpoint.begin(madeUp));
    const auto real = endpoint.exchange(Request());
    QCOMPARE(real->status(), 200);
    for (const auto& client : held) {
      QVERIFY(spinUntil([&]() { return client->body().size() > 0; }));
      QCOMPARE(client->status(), 403);
      QCOMPARE(client->body(), QByteArray(R"({"ok":false,"code":"authentication_failed"})"));
    }
    // The one call is the real request's: a token that no profile holds is refused without asking
    // the engine.
    QCOMPARE(endpoint.engineCalls(), QStringList{"assistant/tools"});
  }

  // Connections held open without a byte, more than the program may open
  // files, leave it files to open: beyond the cap each new one takes the
  // place of an old one, and a grant's request is served among them.
  void heldConnectionsLeaveTheProgramFilesToOpen() {
    rlimit original{};
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &original) == 0);
    // The child needs more than 320 descriptors under the original limit, so a low one would make
    // it fail for reasons of its own.
    if (original.rlim_cur != RLIM_INFINITY && original.rlim_cur < 1024) QSKIP("the open-file limit is too low");
    const rlim_t lowered = 256;
    // QVERIFY returns from the function when it fails, so the limit is put back by a destructor.
    // Being declared before the endpoint, it runs after the endpoint is gone.
    struct Restore {
      rlimit limit;
      ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{original};
    rlimit low = original;
    // Only the soft limit is lowered; with the hard one left as it was, the process may raise it
    // again.
    low.rlim_cur = lowered;
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &low) == 0);
    Endpoint endpoint;
    endpoint.api.answer("assistant", "tools", json(R"({"tools":[]})"));
    // 320 connections against 256 descriptors here. The child would inherit the lowered limit
    // through the fork, so it is handed the original one.
    Holder holder(endpoint.port(), lowered + 64, original);
    QVERIFY(holder.started());
    QVERIFY(spinUntil([&]() { return holder.holding(); }));
    // Connections are taken in order: once this one is answered, all the
    // holder's have been dealt with.
    SocketClient last(endpoint.port());
    QVERIFY(last.send(Request().wire(endpoint.port())));
    QVERIFY(last.receiveAll().startsWith("HTTP/1.1 200 "));
    int files[2];
    // A pipe takes two free descriptors, so this fails if the held connections have used them up.
    QVERIFY(::pipe(files) == 0);
    ::close(files[0]);
    ::close(files[1]);
    // Confirms that the child did open all its connections; without this the checks above could
    // pass with fewer.
    QVERIFY(holder.letGo());
    QCOMPARE(endpoint.exchange(Request())->status(), 200);
  }

  // A program that holds many connections, silent or with a head begun,
  // and opens a new one for each that the endpoint closes, keeps out no
  // request that brings a grant's token with its head.
  void grantRequestsAreServedAmongHeldConnections() {
    Endpoint endpoint;
    endpoint.api.answer("assistant", "tools", json(R"({"tools":[]})"));
    const quint16 port = endpoint.port();
    desktop_testing::ConnectionChurner silent(port, 150);
    // The head lacks its closing blank line, so these connections stay at an unfinished head.
    desktop_testing::ConnectionChurner begun(port, 150, "POST /assistant HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    QVERIFY(silent.started() && begun.started());
    // A reopened connection means that the endpoint has begun closing some, so the requests below
    // come while its cap is at work.
    QVERIFY(spinUntil([&]() { return silent.holding() && begun.holding() && silent.reopened() + begun.reopened() > 0; }));
    for (int i = 0; i < 10; ++i) {
      // A plain socket hands over its request as soon as it is connected, so the token is there
      // when the endpoint takes the connection.
      SocketClient client(port);
      QVERIFY(client.send(Request().wire(port)));
      QVERIFY2(client.receiveAll().startsWith("HTTP/1.1 200 "), qPrintable(QString::number(i)));
    }
  }

  // Connections opened faster than the endpoint takes them wait in the
  // system's queue: the opening of a grant's request behind many of them
  // is not dropped there, before its token can be seen, and it is served.
  void aGrantRequestOpenedBehindConnectionsNotYetTakenIsServed() {
    constexpr int kWaiting = 300;
    QFile limit("/proc/sys/net/core/somaxconn");
    // Linux cuts a listener's queue down to this value, so with 300 or less the test's connections
    // could not all wait. Where the file cannot be read, the test goes on.
    if (limit.open(QIODevice::ReadOnly) && limit.readAll().trimmed().toInt() <= kWaiting) {
      QSKIP("the system queues too few connections");
    }
    Endpoint endpoint;
    endpoint.api.answer("assistant", "tools", json(R"({"tools":[]})"));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Opened while the event loop does not run, so that none is taken.
    std::vector<SocketClient> waiting;
    // Makes 301 connections, so the last has 300 ahead of it.
    for (int i = 0; i <= kWaiting; ++i) {
      // Adopted because the public constructor would run the event loop while connecting, and the
      // endpoint would then accept the ones ahead.
      waiting.push_back(SocketClient::adopt(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0)));
      const int connected = ::connect(waiting.back().fd(), reinterpret_cast<sockaddr*>(&address), sizeof address);
      QVERIFY(connected == 0 || errno == EINPROGRESS);
    }
    // The last one's opening completes with the endpoint still taking
    // none, where a dropped one would be tried again only after a second
    // and dropped again.
    pollfd last{waiting.back().fd(), POLLOUT, 0};
    // A blocking poll, on purpose: it keeps the event loop from running, so only the kernel can
    // complete the opening.
    QCOMPARE(::poll(&last, 1, 10000), 1);
    int error = 0;
    socklen_t size = sizeof error;
    QVERIFY(::getsockopt(last.fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0);
    QVERIFY(waiting.back().send(Request().wire(endpoint.port())));
    // The event loop runs again from here, so the endpoint takes the waiting connections and
    // reaches this one.
    QVERIFY(waiting.back().receiveAll().startsWith("HTTP/1.1 200 "));
  }

  // A connection reset at any stage of its request ends only that request:
  // the endpoint serves the next one.
  void aResetAtAnyStageEndsOnlyItsRequest_data() {
    QTest::addColumn<QString>("stage");
    for (const char* stage : {"head", "refused head", "engine call", "body", "answer"}) QTest::newRow(stage) << stage;
  }
  void aResetAtAnyStageEndsOnlyItsRequest() {
    QFETCH(QString, stage);
    Endpoint endpoint;
    const quint16 port = endpoint.port();
    const QByteArray wire = Request().wire(port);
    SocketClient client(port);
    if (stage == "head") {
      // Twenty bytes are less than the head; the one pending timer shows that the endpoint has
      // taken the connection and waits for the rest.
      QVERIFY(client.send(wire.left(20)));
      QVERIFY(spinUntil([&]() { return endpoint.clock.pendingTimers() == 1; }));
    } else if (stage == "refused head") {
      // Refused at once from its head, with the reset already there.
      QVERIFY(client.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n\r\n"));
    } else if (stage == "engine call") {
      QVERIFY(client.send(wire));
      // No answer for "tools" is scripted yet, so the call is held and the reset surely falls
      // while the engine works.
      QVERIFY(spinUntil([&]() { return endpoint.api.held().size() == 1; }));
    } else if (stage == "body") {
      QVERIFY(client.send(wire.chopped(5)));
      QVERIFY(spinUntil([&]() { return endpoint.clock.pendingTimers() == 2; }));
    } else {
      // The largest reply allowed takes many slices, so once the first is counted the reset comes
      // while the answer is being written.
      endpoint.api.answer("assistant", "tools", dataOfReply(AssistantService::kReplyLimit));
      const std::uint64_t before = endpoint.service.replySlices();
      QVERIFY(client.send(wire));
      QVERIFY(spinUntil([&]() { return endpoint.service.replySlices() > before; }));
    }
    client.reset();
    // The answer comes after its client has gone, and the endpoint must drop it without harm to
    // others.
    if (stage == "engine call") endpoint.api.release(endpoint.api.held().front(), json(R"({"tools":[]})"));
    // Takes away the large answer of the last stage, so that the next request gets the small one.
    endpoint.api.forget("assistant", "tools");
    endpoint.api.answer("assistant", "tools", json(R"({"tools":[]})"));
    QCOMPARE(endpoint.exchange(Request())->status(), 200);
  }

  // A client that ends its sending side once its request is out, here
  // while the engine runs its call, reads the whole reply.
  void aClientThatHalfClosesIsAnswered() {
    Endpoint endpoint;
    SocketClient client(endpoint.port());
    QVERIFY(client.send(Request().wire(endpoint.port())));
    // Sends the end of the stream behind the request while the other direction stays open. The
    // endpoint must not take this for a client that has left.
    QCOMPARE(::shutdown(client.fd(), SHUT_WR), 0);
    QVERIFY(spinUntil([&]() { return endpoint.api.held().size() == 1; }));
    endpoint.api.release(endpoint.api.held().front(), json(R"({"tools":[{"name":"read_note"}]})"));
    const QByteArray reply = client.receiveAll();
    QVERIFY2(reply.startsWith("HTTP/1.1 200 "), reply.constData());
    QVERIFY(reply.endsWith(R"({"ok":true,"data":{"tools":[{"name":"read_note"}]}})"));
  }

  void aNinthRequestInFlightIs429() {
    Endpoint endpoint;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 8; ++i) clients.push_back(endpoint.begin(Request()));
    // The ninth request may start only when all eight calls are with the engine; earlier, it could
    // still find a free place.
    QVERIFY(spinUntil([&]() { return endpoint.api.held().size() == 8; }));
    const auto ninth = endpoint.exchange(Request());
    QCOMPARE(ninth->status(), 429);
    endpoint.api.release(endpoint.api.held().front(), json(R"({"tools":[]})"));
    QVERIFY(clients.front()->waitEnd());
    QCOMPARE(clients.front()->status(), 200);
    const auto next = endpoint.begin(Request());
    // Seven calls remained after the release, so eight shows that the new request got the freed
    // place.
    QVERIFY(spinUntil([&]() { return endpoint.api.held().size() == 8; }));
  }

  void aToolCallRunsThenIsAuthorized() {
    Endpoint endpoint;
    Request request;
    request.body = R"({"method":"tools/call","name":"read_note"})";
    const auto client = endpoint.begin(request);
    QVERIFY(spinUntil([&]() { return endpoint.api.held().size() == 1; }));
    const std::string token = kToken.toStdString();
    // The request left out its arguments and its id; the engine is given an empty object and null
    // in their place, and the time from the service's clock.
    QVERIFY(FakeNotebookApi::same(
        endpoint.api.requests().back(),
        R"({"op":"assistant","command":{"action":"call","token":")" + token +
            R"(","tool":"read_note","arguments":{},"request_id":null,"now_ms":)" +
            std::to_string(endpoint.clock.wallMs()) + "}}"));
    endpoint.api.release("assistant", "call", json(R"({"text":"Ship in May"})"));
    // The first call has left the held ones, so this one is the second question to the engine,
    // asked with the same token, tool and arguments.
    QVERIFY(spinUntil([&]() { return endpoint.api.held().size() == 1; }));
    QVERIFY(FakeNotebookApi::same(endpoint.api.requests().back(),
                                  R"({"op":"assistant","command":{"action":"authorize","token":")" + token +
                                      R"(","tool":"read_note","arguments":{}}})"));
    // The result is already there but nothing may go out before the engine has authorized it: a
    // grant can lose its rights while its call runs.
    QCOMPARE(client->received(), QByteArray());
    endpoint.api.release("assistant", "authorize", json(R"({"allowed":true})"));
    QVERIFY(client->waitEnd());
    QCOMPARE(client->status(), 200);
    QCOMPARE(client->body(), QByteArray(R"({"ok":true,"data":{"text":"Ship in May"}})"));
  }

  void engineRefusalsPassOnlyTheirCode_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<bool>("atAuthorize");
    QTest::addColumn<int>("status");
    QTest::newRow("local only") << "local_only" << false << 403;
    QTest::newRow("capture priority") << "capture_priority" << false << 503;
    QTest::newRow("paused grant") << "authentication_failed" << false << 403;
    QTest::newRow("refused after the call") << "authentication_failed" << true << 403;
  }
  void engineRefusalsPassOnlyTheirCode() {
    QFETCH(QString, code);
    QFETCH(bool, atAuthorize);
    QFETCH(int, status);
    Endpoint endpoint;
    const StorageFailure refusal(code, QStringLiteral("A sentence the client never sees."));
    if (atAuthorize) {
      // The call succeeds and is refused afterwards, so this text must not reach the client; the
      // exact comparison of the body below would show it.
      endpoint.api.answer("assistant", "call", json(R"({"text":"secret"})"));
      endpoint.api.refuse("assistant", "authorize", refusal);
    } else {
      endpoint.api.refuse("assistant", "call", refusal);
    }
    Request request;
    // Arguments of null are accepted here, as is a request id given as a string.
    request.body = R"({"method":"tools/call","name":"read_note","arguments":null,"request_id":"r"})";
    const auto client = endpoint.exchange(request);
    QCOMPARE(client->status(), status);
    QCOMPARE(client->body(), R"({"ok":false,"code":")" + code.toUtf8() + R"("})");
    QCOMPARE(endpoint.engineCalls(),
             atAuthorize ? QStringList({"assistant/call", "assistant/authorize"}) : QStringList{"assistant/call"});
  }

  // A call the engine cannot read names its member at fault: the tool's
  // name when the grant's tool list lacks it, else its arguments.
  void anUnreadableCallNamesItsMember_data() {
    QTest::addColumn<QByteArray>("listed");
    QTest::addColumn<QByteArray>("field");
    QTest::newRow("a listed tool") << QByteArray(R"({"tools":[{"name":"read_note"}]})") << QByteArray("arguments");
    QTest::newRow("no such tool") << QByteArray(R"({"tools":[{"name":"search_notes"}]})") << QByteArray("name");
  }
  void anUnreadableCallNamesItsMember() {
    QFETCH(QByteArray, listed);
    QFETCH(QByteArray, field);
    Endpoint endpoint;
    // The engine's refusal does not say which member was wrong, so the endpoint asks for the
    // grant's tools to find out.
    endpoint.api.refuse("assistant", "call", StorageFailure("invalid_request", "invalid JSON contract"));
    endpoint.api.answer("assistant", "tools", json(listed.toStdString()));
    Request request;
    request.body = R"({"method":"tools/call","name":"read_note","arguments":{"id":3}})";
    const auto client = endpoint.exchange(request);
    QCOMPARE(client->status(), 400);
    QCOMPARE(client->body(), R"({"ok":false,"code":"invalid_request","field":")" + field + R"("})");
    QCOMPARE(endpoint.engineCalls(), QStringList({"assistant/call", "assistant/tools"}));
  }

  void repliesAreLimitedAndWrittenInSlices() {
    Endpoint endpoint;
    // One byte over the limit of 2 MiB, counted over the whole reply and not just its data.
    endpoint.api.answer("assistant", "tools", dataOfReply(2097153));
    const auto tooLarge = endpoint.exchange(Request());
    QCOMPARE(tooLarge->status(), 413);
    QCOMPARE(tooLarge->body(), QByteArray());
    endpoint.api.answer("assistant", "tools", dataOfReply(2097152));
    const std::uint64_t before = endpoint.service.replySlices();
    const auto largest = endpoint.exchange(Request());
    QCOMPARE(largest->status(), 200);
    QCOMPARE(largest->body().size(), 2097152);
    // The counter keeps running across replies, hence the difference. 2097152 bytes in 128 slices
    // are 16384 bytes each.
    QCOMPARE(endpoint.service.replySlices() - before, std::uint64_t(128));
  }

  void invalidationCutsOffACallInFlight() {
    Endpoint endpoint;
    Request request;
    request.body = R"({"method":"tools/call","name":"read_note","arguments":{}})";
    const auto client = endpoint.begin(request);
    QVERIFY(spinUntil([&]() { return endpoint.api.held().size() == 1; }));
    endpoint.service.invalidate();
    QVERIFY(client->waitEnd());
    QCOMPARE(client->received(), QByteArray());
    // The engine answers after the client was cut off. The service must not go on to authorize, so
    // "assistant/call" stays the one call counted below.
    endpoint.api.release("assistant", "call", json(R"({"text":"secret"})"));
    QCoreApplication::processEvents();
    QCOMPARE(endpoint.engineCalls(), QStringList{"assistant/call"});
    endpoint.api.answer("assistant", "tools", json(R"({"tools":[]})"));
    QCOMPARE(endpoint.exchange(Request())->status(), 200);
  }

  void policyChangesCutOffOnlyWhenAccessIsLost() {
    Endpoint endpoint;
    const auto kept = endpoint.begin(Request());
    QVERIFY(spinUntil([&]() { return endpoint.api.held().size() == 1; }));
    // The policy still allows access, so the request in flight has to survive this.
    endpoint.service.policyChanged();
    endpoint.api.release(endpoint.api.held().front(), json(R"({"tools":[]})"));
    QVERIFY(kept->waitEnd());
    QCOMPARE(kept->status(), 200);
    const auto cut = endpoint.begin(Request());
    QVERIFY(spinUntil([&]() { return endpoint.api.held().size() == 1; }));
    // Changed before the service is told, since the service finds out through its callback whether
    // access is still allowed.
    endpoint.allowed = false;
    endpoint.service.policyChanged();
    QVERIFY(cut->waitEnd());
    QCOMPARE(cut->received(), QByteArray());
  }

  void profilesAreCompactAndPrivate() {
    Endpoint endpoint;
    // The constructor wrote this profile already, so this replaces an existing file, and the
    // checks below hold for a rewritten one.
    wait(endpoint.service.writeProfile(kGrant, kToken.toStdString()));
    const QString file = endpoint.service.profile(kGrant);
    QCOMPARE(file, endpoint.folder + "/" + kGrant + ".json");
    QCOMPARE(modeOf(endpoint.folder), mode_t(0700));
    QCOMPARE(modeOf(file), mode_t(0600));
    const QString address = *endpoint.service.endpoint();
    const QUrl url(address);
    QCOMPARE(url.scheme(), QString("http"));
    QCOMPARE(url.host(), QString("127.0.0.1"));
    QCOMPARE(url.path(), QString("/assistant"));
    QCOMPARE(fileText(file), std::optional(profileText(address, kToken)));
    // Hidden files are counted too, so a temporary file left behind by either write would show.
    QVERIFY(QDir(endpoint.folder).entryList(QDir::Files | QDir::Hidden).size() == 1);
  }

  void profileIdsAreChecked() {
    Endpoint endpoint;
    // A path out of the folder, upper case, 35 characters and 37: each must be refused before it
    // becomes part of a file name.
    for (const QString& id : {QString("../x"), kGrant.toUpper(), kGrant.left(35), kGrant + "0"}) {
      QCOMPARE_FAILURE(failureOf(endpoint.service.writeProfile(id, kToken.toStdString())), "invalid_request",
                       "Invalid assistant profile.");
    }
    QCOMPARE(QDir(endpoint.folder).entryList(QDir::Files | QDir::Hidden), QStringList{kGrant + ".json"});
  }

  void aRestartRewritesEveryProfileWithTheNewAddress() {
    // Keeps running while the second service starts, so its port is taken and the new address has
    // to differ.
    Endpoint first;
    wait(first.service.writeProfile(kGrant, kToken.toStdString()));
    FakeNotebookApi api;
    channel::FakeClock clock;
    // The list holds no tokens, so the token in the rewritten profile can come only from the old
    // file. The second grant has no file, and none may be made for it.
    Value grants = json(R"({"grants":[{"id":"","enabled":true},{"id":"","enabled":true}],"unreadable":0})");
    grants.find("grants")->as_array()[0].set("id", kGrant.toStdString());
    grants.find("grants")->as_array()[1].set("id", kOtherGrant.toStdString());
    api.answer("assistant", "list", grants);
    AssistantService restarted(api, []() { return true; }, first.folder, clock);
    wait(restarted.initialize());
    QVERIFY(restarted.endpoint() && restarted.endpoint() != first.service.endpoint());
    QCOMPARE(fileText(restarted.profile(kGrant)), std::optional(profileText(*restarted.endpoint(), kToken)));
    QVERIFY(!QFileInfo::exists(restarted.profile(kOtherGrant)));
  }

  void anOversizedProfileIsNeverOverwrittenAndLeavesTheOthersTheirs() {
    Endpoint first;
    const QString file = first.service.profile(kGrant);
    wait(first.service.writeProfile(kGrant, kToken.toStdString()));
    wait(first.service.writeProfile(kOtherGrant, kToken.toStdString()));
    QFile grown(file);
    QVERIFY(grown.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // One byte over 4096, the largest size at which the service still takes a file for a profile.
    const QByteArray large(4097, ' ');
    grown.write(large);
    grown.close();
    QCOMPARE_FAILURE(failureOf(first.service.writeProfile(kGrant, kToken.toStdString())), "invalid_profile",
                     "The private assistant profile could not be verified. Reconnect the assistant.");
    // At the next start the grant listed first keeps its file; the one after
    // it still gets the new address.
    FakeNotebookApi api;
    channel::FakeClock clock;
    Value grants = json(R"({"grants":[{"id":"","enabled":true},{"id":"","enabled":true}],"unreadable":0})");
    grants.find("grants")->as_array()[0].set("id", kGrant.toStdString());
    grants.find("grants")->as_array()[1].set("id", kOtherGrant.toStdString());
    api.answer("assistant", "list", grants);
    AssistantService restarted(api, []() { return true; }, first.folder, clock);
    // Beyond silencing the warning, this makes the test fail if the warning does not come.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("went on after a failure: storage failure invalid_profile"));
    wait(restarted.initialize());
    QVERIFY(restarted.endpoint() && restarted.endpoint() != first.service.endpoint());
    QCOMPARE(fileText(file), std::optional(large));
    QCOMPARE(fileText(restarted.profile(kOtherGrant)), std::optional(profileText(*restarted.endpoint(), kToken)));
  }

  void startsOnlyWithProfilesAndAnEnabledGrant() {
    QTemporaryDir root;
    FakeNotebookApi api;
    channel::FakeClock clock;
    api.answer("assistant", "list", json(R"({"grants":[{"id":"x","enabled":false}],"unreadable":0})"));
    AssistantService service(api, []() { return true; }, root.filePath("assistant-profiles"), clock);
    wait(service.initialize());
    // Without the profile folder the service does not even ask the engine for its grants.
    QCOMPARE(api.requests().size(), std::size_t(0));
    QVERIFY(QDir().mkpath(root.filePath("assistant-profiles")));
    wait(service.initialize());
    // With the folder there the engine is asked, but a list whose one grant is disabled starts no
    // endpoint.
    QCOMPARE(api.names(), QStringList{"assistant/list"});
    QVERIFY(!service.endpoint());
  }

  void shutdownDuringTheStartLeavesNoServer() {
    QTemporaryDir root;
    FakeNotebookApi api;
    channel::FakeClock clock;
    AssistantService service(api, []() { return true; }, root.filePath("assistant-profiles"), clock);
    std::optional<StorageFailure> listened;
    // The list is not scripted, so the start stays suspended at the engine's answer. The second
    // listen joins the first: a single "assistant/list" is seen.
    auto starting = service.listen();
    auto second = service.listen();
    QCOMPARE(api.names(), QStringList{"assistant/list"});
    // Called while both starts are still waiting; they must then finish without leaving a server,
    // and the shutdown must finish too.
    auto closing = service.shutdown();
    api.release("assistant", "list", json(R"({"grants":[],"unreadable":0})"));
    wait(std::move(starting));
    wait(std::move(second));
    wait(std::move(closing));
    QVERIFY(!service.endpoint());
    // After a shutdown neither call starts the service again or asks the engine anything, so the
    // names below still hold the one list.
    wait(service.listen());
    wait(service.initialize());
    QVERIFY(!service.endpoint());
    QCOMPARE(api.names(), QStringList{"assistant/list"});
  }

  void theBridgeReachesTheRealEngineOnlyThroughItsGrant() {
    ReaderGrant grant;
    auto& note = grant.note;
    auto& service = grant.service;
    auto& update = grant.update;
    const std::string& token = grant.token;
    BridgeClient bridge(QStringLiteral(QUADREL_MCP_PROGRAM), {QStringLiteral("--profile"), grant.profile});
    QVERIFY(bridge.start());
    const Value listed = bridge.ask(1, "tools/list", "{}");
    QVERIFY(listed.is_object() && listed.find("result"));
    QCOMPARE(toolNames(*listed.find("result")->find("tools")), grant.tools);
    QVERIFY(!grant.tools.contains("create_note"));

    const Value found = bridge.ask(2, "tools/call", R"({"name":"search_notes","arguments":{"query":"budget"}})");
    const Value* result = found.find("result");
    QVERIFY(result && !result->find("isError")->as_bool());
    const Value& hits = *result->find("structuredContent")->find("hits");
    QCOMPARE(hits.as_array().size(), std::size_t(1));
    QCOMPARE(*hits.as_array().at(0).find("document_id"), Value(note.id));

    const Value unknown = bridge.ask(5, "tools/call", R"({"name":"no_such_tool","arguments":{}})");
    QVERIFY(unknown.find("error"));
    // JSON-RPC's code for invalid params: an unknown tool is an error of the protocol, while wrong
    // arguments, below, are a result marked as an error.
    QCOMPARE(*unknown.find("error")->find("code"), Value(-32602));
    const Value misread = bridge.ask(6, "tools/call", R"({"name":"search_notes","arguments":{"query":3}})");
    QVERIFY(misread.find("result") && misread.find("result")->find("isError")->as_bool());
    QCOMPARE(*misread.find("result")->find("structuredContent")->find("field"), Value("arguments"));

    const Value created = bridge.ask(3, "tools/call", R"({"name":"create_note","arguments":{"title":"New","text":""}})");
    const Value* refusal = created.find("result");
    // The refusal may come in either form; what counts is that the engine still has one note,
    // which is checked next.
    QVERIFY(refusal ? refusal->find("isError")->as_bool() : created.find("error") != nullptr);
    const Value notes = wait(note.backend->call(json(R"({"op":"documents","command":{"op":"list","query":""}})")));
    // Takes the list either bare or under "documents".
    const Value* items = notes.is_array() ? &notes : notes.find("documents");
    QVERIFY(items);
    QCOMPARE(items->as_array().size(), std::size_t(1));

    // Reuses the fixture's update, with its id and settings in place, to pause the grant.
    update.find("command")->set("enabled", false);
    wait(note.backend->call(update));
    // Drops the requests in flight after the grant has changed; the endpoint goes on listening, as
    // the request below shows.
    service.invalidate();
    const quint16 port = QUrl(*service.endpoint()).port();
    RawClient client(port);
    Request request;
    // The token is still the real one with its profile in place, so this refusal comes from the
    // grant being disabled.
    request.authorization = "Bearer " + QByteArray::fromStdString(token);
    client.send(request.wire(port));
    QVERIFY(client.waitEnd());
    QCOMPARE(client.status(), 403);
    QCOMPARE(client.body(), QByteArray(R"({"ok":false,"code":"authentication_failed"})"));
    const Value paused = bridge.ask(4, "tools/call", R"({"name":"search_notes","arguments":{"query":"budget"}})");
    QVERIFY(paused.find("error") || paused.find("result")->find("isError")->as_bool());
  }

  void aHermesConnectionStartsTheBridgeOfItsEntry() {
    ReaderGrant grant;
    QTemporaryDir home;
    const QString file = home.filePath(".hermes/config.yaml");
    QVERIFY(QDir().mkpath(home.filePath(".hermes")));
    // The comment, the other server and the unrelated key must survive both the connecting and the
    // disconnecting.
    const QByteArray original = "# mine\nmcp_servers:\n  other:\n    command: other\nmodel: x\n";
    QFile config(file);
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write(original);
    config.close();
    // The environment is handed in with HOME at a temporary folder, so the test does not touch the
    // configuration of the user who runs it.
    AssistantConnections connections(grant.service.fileAccess(), grant.folder, grant.clock,
                                     {{QStringLiteral("HOME"), home.path()}});
    const Value entry = desktop_testing::assistantEntry(QStringLiteral(QUADREL_MCP_PROGRAM), grant.profile);
    const QString id = QString::fromStdString(grant.id);
    const auto connected = wait(connections.connect(AssistantClient::hermes, id, entry, {id}, []() { return true; }));
    QVERIFY(connected.changed && connected.connected);
    QVERIFY(QFileInfo::exists(connections.receipt(AssistantClient::hermes, id)));

    QVERIFY(config.open(QIODevice::ReadOnly));
    const std::optional<Value> written = zelvan::ui::yaml::load(config.readAll().toStdString());
    config.close();
    QVERIFY(written);
    const Value& quadrel = *written->find("mcp_servers")->find("quadrel");
    // The command and its arguments are read back from the written file, not from entry, so the
    // bridge starts as the client would start it.
    QStringList arguments;
    for (const Value& argument : quadrel.find("args")->as_array()) arguments << QString::fromStdString(argument.as_string());
    BridgeClient bridge(QString::fromStdString(quadrel.find("command")->as_string()), arguments);
    QVERIFY(bridge.start());
    const Value listed = bridge.ask(1, "tools/list", "{}");
    QVERIFY(listed.is_object() && listed.find("result"));
    QCOMPARE(toolNames(*listed.find("result")->find("tools")), grant.tools);

    const auto removed = wait(connections.disconnect(AssistantClient::hermes, id));
    QVERIFY(removed.changed && !removed.connected);
    QVERIFY(config.open(QIODevice::ReadOnly));
    // Compared byte for byte: removing the entry has to restore the comment and the layout, not
    // just equal YAML.
    QCOMPARE(config.readAll(), original);
    QVERIFY(!QFileInfo::exists(connections.receipt(AssistantClient::hermes, id)));
  }
};

ZELVAN_QT_TEST_MAIN(AssistantsTest)
#include "assistants_test.moc"
