/*
 * The Redis connection against a real redis-server of each test's own, over a Unix socket and
 * loopback TCP, and against a scripted peer for replies that a real server never sends.
 */
#include "RedisServer.h"
#include "ScopedEnvironment.h"
#include "TestSupport.h"

#include <RivArudazo.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <thread>
#include <vector>

using testsupport::AssertionRecorder;
using testsupport::bytes;
using testsupport::makeData;
using testsupport::Owned;
using testsupport::RedisServer;
using testsupport::ScopedEnvironment;
using testsupport::TempDirectory;
using testsupport::text;
using Bytes = std::vector<uint8_t>;

namespace {

enum class Transport { Unix, Tcp };

// Used by googletest when it prints a parameter value, for example in a failure message, so the
// transport shows as words and not as the bytes of the enum.
void PrintTo(Transport transport, std::ostream *out) {
    *out << (transport == Transport::Unix ? "Unix socket" : "loopback TCP");
}

// Builds a UTF-8 string from the std::string's characters and hands it to Owned, which releases it
// when the temporary goes out of scope at the end of the full expression.
Owned<ZelStringRef> makeString(const std::string &value) {
    return Owned<ZelStringRef>(
        ZelStringCreateWithCString(nullptr, value.c_str(), kZelStringEncodingUTF8));
}

// Chooses the Unix socket path or the loopback port from the same server. Each call yields null
// when the connection cannot be made.
KovRedisConnectionRef connectTo(const RedisServer &server, Transport transport) {
    if (transport == Transport::Unix)
        return KovRedisConnectionCreateConnectedToUnixSocket(nullptr,
                                                             makeString(server.socketPath()));
    return KovRedisConnectionCreateConnectedToHost(nullptr, ZelSTR("127.0.0.1"), server.port());
}

// The elements of an initializer_list lie next to each other, so std::data gives the array of
// arguments that KovRedisConnectionSendCommand expects. The reply is owned, and it may be null.
Owned<ZelTypeRef> send(KovRedisConnectionRef connection, std::initializer_list<ZelTypeRef> args) {
    return Owned<ZelTypeRef>(KovRedisConnectionSendCommand(
        connection, static_cast<int32_t>(args.size()), std::data(args)));
}

// Gives stable, readable text for arbitrary bytes, so that expected replies can be written as
// string literals.
std::string quoted(const Bytes &content) {
    std::string out = "\"";
    for (uint8_t byte : content) {
        // Printable ASCII is kept as it is. The quote and the backslash are escaped as well, so
        // that the output can never be read two ways.
        if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
            out += static_cast<char>(byte);
        } else {
            // The longest escape is four characters plus the terminator, so eight bytes is enough
            // room.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            out += escape;
        }
    }
    return out + "\"";
}

/* A reply as text: data quoted, numbers of the long long type bare (others with their type),
 * kZelNull as nil, arrays in brackets. Anything else, or a null reply, shows as such. */
std::string render(ZelTypeRef reply) {
    // Null, which is a failed command, and kZelNull, which is a Redis nil, must look different,
    // because the tests tell them apart.
    if (!reply) return "NULL";
    if (reply == kZelNull) return "nil";
    const ZelTypeID type = ZelGetTypeID(reply);
    if (type == ZelDataGetTypeID()) return quoted(bytes(static_cast<ZelDataRef>(reply)));
    if (type == ZelNumberGetTypeID()) {
        auto number = static_cast<ZelNumberRef>(reply);
        long long value = 0;
        // The value is always read as long long. Every integer reply checked here fits into that
        // type.
        ZelNumberGetValue(number, kZelNumberLongLongType, &value);
        const int numberType = ZelNumberGetType(number);
        // A number stored with any other type gets its type ID as a prefix. A value of 5 with type
        // T shows as "(type T)5", so an expectation written as a bare "5" would not match.
        return (numberType == kZelNumberLongLongType
                    ? ""
                    : "(type " + std::to_string(numberType) + ")") +
               std::to_string(value);
    }
    if (type == ZelArrayGetTypeID()) {
        auto array = static_cast<ZelArrayRef>(reply);
        std::string out = "[";
        for (ZelIndex i = 0; i < ZelArrayGetCount(array); i++)
            out += (i ? ", " : "") + render(ZelArrayGetValueAtIndex(array, i));
        return out + "]";
    }
    // For any other type, such as a string, the type's name is shown in angle brackets, so that an
    // unexpected type fails with a clear message.
    return "<" + text(Owned<ZelStringRef>(ZelCopyTypeIDDescription(type))) + ">";
}

// Turns a data reply into the raw text it holds. Error replies also arrive as data, so their
// messages can be compared directly. Any other kind of reply turns into a marker that cannot equal
// normal text.
std::string dataText(ZelTypeRef reply) {
    if (!reply || ZelGetTypeID(reply) != ZelDataGetTypeID())
        return "<not data: " + render(reply) + ">";
    const Bytes content = bytes(static_cast<ZelDataRef>(reply));
    return std::string(content.begin(), content.end());
}

/* A server of the test's own and a connection to it over the transport of the parameter. */
class KovRedisConnectionTest : public ::testing::TestWithParam<Transport> {
protected:
    // If any of these checks fails, the test stops before its body runs. In that case connection_
    // stays empty and the server's log path is reported.
    void SetUp() override {
        ASSERT_TRUE(RedisServer::available()) << RedisServer::kExecutable << " is missing";
        ASSERT_TRUE(server_.started()) << "see " << server_.logPath();
        connection_.reset(connectTo(server_, GetParam()));
        ASSERT_NE(connection_.get(), nullptr);
    }

    // Each test gets a new redis-server, so keys never carry over from one test to the next.
    RedisServer server_;
    // Released after the test body and before server_ is destroyed, because members are destroyed
    // in reverse order of declaration.
    Owned<KovRedisConnectionRef> connection_;
};

// Covers every reply kind: status, bulk data, nil, integer, array, nested array and error. Each
// one is checked through its rendered text.
TEST_P(KovRedisConnectionTest, EveryReplyKindBecomesItsObject) {
    struct Case {
        std::vector<ZelTypeRef> command;
        std::string reply;
    };
    // NUL bytes, 0xFF and a CRLF inside the value show that values travel by length and not as C
    // strings or protocol lines.
    const Bytes binary = {'a', 0, 'b', 0, 0xFF, '\r', '\n'};
    Owned<ZelDataRef> binaryData = makeData(binary);
    // The cases run in order and depend on one another. GET uses the key set by SET, INCRBY uses
    // the counter, LRANGE uses the list, and the final WRONGTYPE case relies on "list" holding a
    // list.
    const Case cases[] = {
        {{ZelSTR("PING")}, "\"PONG\""},
        {{ZelSTR("SET"), ZelSTR("key"), binaryData.get()}, "\"OK\""},
        {{ZelSTR("GET"), ZelSTR("key")}, quoted(binary)},
        {{ZelSTR("GET"), ZelSTR("missing")}, "nil"},
        {{ZelSTR("INCR"), ZelSTR("counter")}, "1"},
        {{ZelSTR("INCRBY"), ZelSTR("counter"), ZelSTR("9223372036854775806")},
         "9223372036854775807"},
        {{ZelSTR("RPUSH"), ZelSTR("list"), ZelSTR("a"), ZelSTR("b"), ZelSTR("c")}, "3"},
        {{ZelSTR("LRANGE"), ZelSTR("list"), ZelSTR("0"), ZelSTR("-1")}, "[\"a\", \"b\", \"c\"]"},
        {{ZelSTR("LRANGE"), ZelSTR("missing"), ZelSTR("0"), ZelSTR("-1")}, "[]"},
        {{ZelSTR("MGET"), ZelSTR("missing"), ZelSTR("list"), ZelSTR("key")},
         "[nil, nil, " + quoted(binary) + "]"},
        {{ZelSTR("EVAL"), ZelSTR("return {1, {2, 'x', {}}, false, {{'deep'}}}"), ZelSTR("0")},
         "[1, [2, \"x\", []], nil, [[\"deep\"]]]"},
        {{ZelSTR("GET"), ZelSTR("list")},
         "\"WRONGTYPE Operation against a key holding the wrong kind of value\""},
    };
    for (const Case &c : cases) {
        Owned<ZelTypeRef> reply(KovRedisConnectionSendCommand(
            connection_, static_cast<int32_t>(c.command.size()), c.command.data()));
        // Names the command when a case fails, because several cases send the same command.
        EXPECT_EQ(render(reply), c.reply) << text(static_cast<ZelStringRef>(c.command[0]));
    }

    Owned<ZelTypeRef> unknown = send(connection_, {ZelSTR("NOSUCHCOMMAND"), ZelSTR("x")});
    // rfind with a position of 0 can only match at the start of the string, so this checks a
    // prefix. The rest of the server's message is left unchecked.
    EXPECT_EQ(dataText(unknown).rfind("ERR unknown command", 0), 0u) << render(unknown);

    Owned<ZelTypeRef> missing = send(connection_, {ZelSTR("GET"), ZelSTR("missing")});
    // A nil is the shared kZelNull object itself, so comparing pointers is enough.
    EXPECT_EQ(missing.get(), static_cast<ZelTypeRef>(kZelNull));

    /* Arrays come back mutable, to be kept and changed by the caller. */
    Owned<ZelTypeRef> list =
        send(connection_, {ZelSTR("LRANGE"), ZelSTR("list"), ZelSTR("0"), ZelSTR("-1")});
    ASSERT_EQ(ZelGetTypeID(list), ZelArrayGetTypeID());
    // The cast removes const and treats the reply as mutable. The append has to succeed for the
    // claim in the comment above to hold.
    EXPECT_TRUE(ZelArrayAppendValue(static_cast<ZelMutableArrayRef>(const_cast<void *>(list.get())),
                                    ZelSTR("d")));
}

// Checks that replies far larger than one socket read, and arrays with very many elements, come
// back complete.
TEST_P(KovRedisConnectionTest, LargeRepliesArriveWhole) {
    // A fixed seed makes the 8 MiB of pseudo-random bytes the same on every run, so a failure can
    // be reproduced.
    std::mt19937 random(7);
    // 8u << 20 is 8,388,608 bytes.
    Bytes big(8u << 20);
    for (uint8_t &byte : big)
        byte = static_cast<uint8_t>(random());
    Owned<ZelDataRef> bigData = makeData(big);
    EXPECT_EQ(render(send(connection_, {ZelSTR("SET"), ZelSTR("big"), bigData.get()})), "\"OK\"");
    Owned<ZelTypeRef> back = send(connection_, {ZelSTR("GET"), ZelSTR("big")});
    ASSERT_EQ(ZelGetTypeID(back), ZelDataGetTypeID());
    EXPECT_TRUE(bytes(static_cast<ZelDataRef>(back.get())) == big);

    // The list is filled inside one server-side script, so the test does not send 100,000 separate
    // commands.
    Owned<ZelTypeRef> count =
        send(connection_, {ZelSTR("EVAL"),
                           ZelSTR("for i = 1, 100000 do redis.call('RPUSH', KEYS[1], i) end "
                                  "return redis.call('LLEN', KEYS[1])"),
                           ZelSTR("1"), ZelSTR("numbers")});
    EXPECT_EQ(render(count), "100000");
    Owned<ZelTypeRef> all =
        send(connection_, {ZelSTR("LRANGE"), ZelSTR("numbers"), ZelSTR("0"), ZelSTR("-1")});
    ASSERT_EQ(ZelGetTypeID(all), ZelArrayGetTypeID());
    auto array = static_cast<ZelArrayRef>(all.get());
    ASSERT_EQ(ZelArrayGetCount(array), 100000);
    // ASSERT stops at the first wrong element and reports its index, instead of printing up to
    // 100,000 failures.
    for (ZelIndex i = 0; i < 100000; i++)
        ASSERT_EQ(dataText(ZelArrayGetValueAtIndex(array, i)), std::to_string(i + 1)) << i;
}

/* hiredis reads arrays eight deep; a deeper reply is dropped whole, and the connection, made
 * anew, goes on working. */
TEST_P(KovRedisConnectionTest, RepliesNestedBeyondTheReadersDepthGiveNull) {
    // nested(2) gives "return {{'x'}}", which is a reply that is an array inside an array holding
    // "x".
    auto nested = [](int depth) {
        return "return " + std::string(static_cast<size_t>(depth), '{') + "'x'" +
               std::string(static_cast<size_t>(depth), '}');
    };
    Owned<ZelTypeRef> deepest =
        send(connection_, {ZelSTR("EVAL"), makeString(nested(8)).get(), ZelSTR("0")});
    // Eight levels is the deepest reply that still arrives in full.
    EXPECT_EQ(render(deepest), "[[[[[[[[\"x\"]]]]]]]]");
    Owned<ZelTypeRef> tooDeep =
        send(connection_, {ZelSTR("EVAL"), makeString(nested(9)).get(), ZelSTR("0")});
    // One level deeper makes the command yield null and not a partial array.
    EXPECT_EQ(tooDeep.get(), nullptr);
    // The command after the dropped reply still gets an answer.
    EXPECT_EQ(render(send(connection_, {ZelSTR("PING")})), "\"PONG\"");
}

TEST_P(KovRedisConnectionTest, TheNextCommandAfterARestartReconnects) {
    // This key is written only to show, after the restart, that the new server does not have it.
    EXPECT_EQ(render(send(connection_, {ZelSTR("SET"), ZelSTR("key"), ZelSTR("v")})), "\"OK\"");
    // The restart breaks the existing socket. The connection object is not told about it.
    ASSERT_TRUE(server_.restart());
    /* A new server without persistence: the key is gone, and the answer says so. */
    EXPECT_EQ(render(send(connection_, {ZelSTR("GET"), ZelSTR("key")})), "nil");
    EXPECT_EQ(render(send(connection_, {ZelSTR("PING")})), "\"PONG\"");
    // Invalidate is called on a working connection. The PING after it must still get an answer.
    KovRedisConnectionInvalidate(connection_);
    EXPECT_EQ(render(send(connection_, {ZelSTR("PING")})), "\"PONG\"") << "Invalidate does nothing";
}

// Passing null as the new set leaves the mask unchanged and only reads the calling thread's
// current signal mask.
sigset_t currentMask() {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return mask;
}

// A SIGPIPE that is blocked but was raised would show up here as pending, instead of ending the
// process.
bool sigpipePending() {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

/* With SIGPIPE at its default action, a write to a server that went away would end the test
 * process. */
TEST_P(KovRedisConnectionTest, CommandsFailWhileTheServerIsDownAndWorkWhenItIsBack) {
    // signal returns the previous handler. This both installs the default action and asserts that
    // the default was already in place, so any SIGPIPE that is not handled would kill the process.
    ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL);
    // The mask is compared before and after, to show that sending commands leaves SIGPIPE neither
    // blocked nor unblocked afterwards.
    const sigset_t maskBefore = currentMask();
    server_.stop();
    // Three attempts make sure that failing again on a connection that has already broken also
    // yields null, and does not crash.
    for (int attempt = 0; attempt < 3; attempt++)
        EXPECT_EQ(send(connection_, {ZelSTR("PING")}).get(), nullptr) << attempt;
    const sigset_t maskAfter = currentMask();
    EXPECT_EQ(sigismember(&maskAfter, SIGPIPE), sigismember(&maskBefore, SIGPIPE));
    EXPECT_FALSE(sigpipePending());
    // After a failed attempt, the connection must still reconnect once the server is listening
    // again.
    ASSERT_TRUE(server_.start());
    EXPECT_EQ(render(send(connection_, {ZelSTR("PING")})), "\"PONG\"");
}

// Becomes the suffix of each test's name, for example "/Unix" or "/Tcp", instead of an index.
std::string transportName(const ::testing::TestParamInfo<Transport> &info) {
    return info.param == Transport::Unix ? "Unix" : "Tcp";
}

// Runs every TEST_P of KovRedisConnectionTest once over each transport.
INSTANTIATE_TEST_SUITE_P(KovRedisConnection, KovRedisConnectionTest,
                         ::testing::Values(Transport::Unix, Transport::Tcp), transportName);

/* ---- Arguments -------------------------------------------------------------------------- */

class KovRedisConnectionArgumentTest : public KovRedisConnectionTest {};

// Checks how each kind of argument is written on the wire. The value is stored with SET and read
// back with GET, so the bytes the server received can be seen.
TEST_P(KovRedisConnectionArgumentTest, ArgumentsGoAsTheirBytesOrText) {
    // The value is taken by copy in its own C type, and its address is passed on. This way the
    // number is created from memory of the size that the given number type names.
    auto number = [](ZelNumberType type, auto value) {
        return Owned<ZelTypeRef>(ZelNumberCreate(nullptr, type, &value));
    };
    // An empty array is not data, a string or a number. The expected bytes are its description, so
    // other objects are sent as their description.
    Owned<ZelTypeRef> array(ZelArrayCreate(nullptr, nullptr, 0, &kZelTypeArrayCallBacks));
    Owned<ZelTypeRef> arrayDescription(ZelCopyDescription(array));
    struct Case {
        Owned<ZelTypeRef> owned;
        ZelTypeRef argument;
        std::string sent;
    };
    // Each case has either a constant argument, which needs no release, or an owned object
    // together with a null argument. The loop below picks whichever of the two is set.
    Case cases[] = {
        {Owned<ZelTypeRef>(), kZelBooleanTrue, "true"},
        {Owned<ZelTypeRef>(), kZelBooleanFalse, "false"},
        {number(kZelNumberSInt32Type, int32_t{42}), nullptr, "42"},
        {number(kZelNumberIntType, -7), nullptr, "-7"},
        {number(kZelNumberFloat32Type, 1.5f), nullptr, "1.500000"},
        {number(kZelNumberDoubleType, 1.5), nullptr, "1.500000"},
        {number(kZelNumberDoubleType, -0.25), nullptr, "-0.250000"},
        {number(kZelNumberLongLongType, LLONG_MAX), nullptr, "9223372036854775807"},
        {number(kZelNumberSInt64Type, INT64_MIN), nullptr, "-9223372036854775808"},
        {number(kZelNumberSInt64Type, int64_t{1} << 40), nullptr, "1099511627776"},
        {Owned<ZelTypeRef>(), ZelSTR("plain text"), "plain text"},
        {Owned<ZelTypeRef>(ZelStringCreateWithCString(nullptr, "Grüße, ☃", kZelStringEncodingUTF8)),
         nullptr, "Grüße, ☃"},
        {Owned<ZelTypeRef>(ZelDataCreate(nullptr, nullptr, 0)), nullptr, ""},
        {Owned<ZelTypeRef>(), array, text(static_cast<ZelStringRef>(arrayDescription.get()))},
    };
    for (Case &c : cases) {
        // A case without either one would pass null, so the assertion that follows stops it first.
        ZelTypeRef argument = c.argument ? c.argument : c.owned.get();
        ASSERT_NE(argument, nullptr) << c.sent;
        EXPECT_EQ(render(send(connection_, {ZelSTR("SET"), ZelSTR("key"), argument})), "\"OK\"");
        EXPECT_EQ(dataText(send(connection_, {ZelSTR("GET"), ZelSTR("key")})), c.sent);
    }
}

// The limit is 20 arguments counting the command name. RPUSH, the key and 18 values reach exactly
// 20, and the reply is the new length of the list, 18.
TEST_P(KovRedisConnectionArgumentTest, TwentyArgumentsGoAndTwentyOneAreRefusedUnread) {
    std::vector<Owned<ZelStringRef>> values;
    std::vector<ZelTypeRef> command = {ZelSTR("RPUSH"), ZelSTR("list")};
    for (int i = 0; i < 18; i++) {
        values.push_back(makeString("v" + std::to_string(i)));
        command.push_back(values.back().get());
    }
    Owned<ZelTypeRef> pushed(KovRedisConnectionSendCommand(connection_, 20, command.data()));
    EXPECT_EQ(render(pushed), "18");

    /* Not one of these is an object: a function that looked at any would report it. */
    std::array<uintptr_t, 8> notAnObject{};
    // Every one of the 21 entries points at zeroed memory that is not an object. The count must
    // therefore be checked before any argument is looked at.
    const std::vector<ZelTypeRef> unreadable(21, notAnObject.data());
    // Collects the assertion reports that are raised while it is alive, so a report can be checked
    // instead of stopping the process.
    AssertionRecorder recorder;
    EXPECT_EQ(KovRedisConnectionSendCommand(connection_, 21, unreadable.data()), nullptr);
    ASSERT_EQ(recorder.count(), 1u);
    EXPECT_EQ(recorder.all()[0].expression, "numArguments <= REDIS_SEND_COMMAND_MAX_ARGUMENTS");
    EXPECT_EQ(recorder.all()[0].file, "src/KovRedisConnection");
    EXPECT_EQ(recorder.all()[0].function, "KovRedisConnectionSendCommand");
}

// Each case breaks one rule. The single report it raises shows which check fires first. For
// example, a count of 21 with null arguments reports "arguments", not the limit on the count.
TEST_P(KovRedisConnectionArgumentTest, BadArgumentsAreReportedInOrder) {
    Owned<ZelDataRef> notAConnection = makeData({1});
    const ZelTypeRef ping[] = {ZelSTR("PING")};
    struct Case {
        KovRedisConnectionRef connection;
        int32_t count;
        const ZelTypeRef *arguments;
        const char *report;
    };
    // The checks go in this order: the connection's type, then a positive count, then an argument
    // array that is not null, then the upper limit on the count.
    const Case cases[] = {
        {nullptr, 0, nullptr, "_ZelTypeCheckValid(connection, KovRedisConnectionGetTypeID())"},
        {reinterpret_cast<KovRedisConnectionRef>(notAConnection.get()), 1, ping,
         "_ZelTypeCheckValid(connection, KovRedisConnectionGetTypeID())"},
        {connection_, 0, nullptr, "numArguments > 0"},
        {connection_, -1, ping, "numArguments > 0"},
        {connection_, 1, nullptr, "arguments"},
        {connection_, 21, nullptr, "arguments"},
        {connection_, 21, ping, "numArguments <= REDIS_SEND_COMMAND_MAX_ARGUMENTS"},
        {connection_, INT32_MAX, ping, "numArguments <= REDIS_SEND_COMMAND_MAX_ARGUMENTS"},
    };
    for (const Case &c : cases) {
        AssertionRecorder recorder;
        EXPECT_EQ(KovRedisConnectionSendCommand(c.connection, c.count, c.arguments), nullptr);
        ASSERT_EQ(recorder.count(), 1u) << c.report;
        EXPECT_EQ(recorder.all()[0].expression, c.report);
    }
    // Refused calls must not disturb the connection: a command after them still gets an answer.
    EXPECT_EQ(render(send(connection_, {ZelSTR("PING")})), "\"PONG\"");
}

// Arguments are handled the same way over both transports, so only the Unix socket is used here.
INSTANTIATE_TEST_SUITE_P(KovRedisConnection, KovRedisConnectionArgumentTest,
                         ::testing::Values(Transport::Unix), transportName);

/* ---- Passwords -------------------------------------------------------------------------- */

/* The library keeps no password: after a reconnect the process authenticates again. */
TEST(KovRedisConnectionAuth, CommandsWaitForAuthAlsoAfterAReconnect) {
    // The password contains a space, to show that it travels as a single argument.
    RedisServer::Options options;
    options.password = "s3cret pass";
    RedisServer server(options);
    ASSERT_TRUE(server.started()) << "see " << server.logPath();
    // One server serves both transports in turn. The restart at the end of one pass carries over
    // to the next, which still starts by getting NOAUTH.
    for (Transport transport : {Transport::Unix, Transport::Tcp}) {
        Owned<KovRedisConnectionRef> connection(connectTo(server, transport));
        ASSERT_NE(connection.get(), nullptr);
        EXPECT_EQ(dataText(send(connection, {ZelSTR("GET"), ZelSTR("key")})),
                  "NOAUTH Authentication required.");
        EXPECT_EQ(
            dataText(send(connection, {ZelSTR("AUTH"), ZelSTR("wrong")})).rfind("WRONGPASS", 0),
            0u);
        // Authenticating is left entirely to the caller, who sends AUTH like any other command.
        EXPECT_EQ(render(send(connection, {ZelSTR("AUTH"), ZelSTR("s3cret pass")})), "\"OK\"");
        EXPECT_EQ(render(send(connection, {ZelSTR("SET"), ZelSTR("key"), ZelSTR("v")})), "\"OK\"");

        // The connection reconnects on the next command. The new session is not authenticated, so
        // the first GET is refused again.
        ASSERT_TRUE(server.restart());
        EXPECT_EQ(dataText(send(connection, {ZelSTR("GET"), ZelSTR("key")})),
                  "NOAUTH Authentication required.");
        EXPECT_EQ(render(send(connection, {ZelSTR("AUTH"), ZelSTR("s3cret pass")})), "\"OK\"");
        // The restarted server has no data, so the key that was set before the restart is gone.
        EXPECT_EQ(render(send(connection, {ZelSTR("GET"), ZelSTR("key")})), "nil");
    }
}

/* ---- Connecting ------------------------------------------------------------------------- */

TEST(KovRedisConnectionCreate, ConnectionsThatCannotBeMadeGiveNull) {
    // The directory gives a place for paths that do not exist and for a file that is not a socket.
    TempDirectory directory;
    // A port of 0 means no free port was found. Nothing listens on the port that is returned, so
    // connecting to it is refused.
    const int closedPort = RedisServer::freeLoopbackPort();
    ASSERT_NE(closedPort, 0);
    EXPECT_EQ(KovRedisConnectionCreateConnectedToHost(nullptr, ZelSTR("127.0.0.1"), closedPort),
              nullptr);
    EXPECT_EQ(KovRedisConnectionCreateConnectedToUnixSocket(
                  nullptr, makeString(directory.path() + "/no-such.sock")),
              nullptr);
    /* A file that is not a socket. */
    const std::string plainFile = directory.write("plain", {1, 2, 3});
    EXPECT_EQ(KovRedisConnectionCreateConnectedToUnixSocket(nullptr, makeString(plainFile)),
              nullptr);
    /* Names too long for the connection's buffers are refused, not cut. */
    EXPECT_EQ(KovRedisConnectionCreateConnectedToHost(nullptr, makeString(std::string(128, 'h')),
                                                      closedPort),
              nullptr);
    // A path of 1024 characters is far longer than the path field of sockaddr_un, so it cannot be
    // stored without being cut.
    EXPECT_EQ(KovRedisConnectionCreateConnectedToUnixSocket(
                  nullptr, makeString("/" + std::string(1023, 'p'))),
              nullptr);
}

TEST(KovRedisConnectionCreate, AFailedAllocationGivesNullAndLeaksNothing) {
    RedisServer server;
    ASSERT_TRUE(server.started()) << "see " << server.logPath();
    Owned<ZelStringRef> path = makeString(server.socketPath());
    // The helper makes allocations through the given allocator fail and expects null each time.
    // The count it returns must be at least one, which shows that failures were actually injected.
    const long unixAllocations =
        testsupport::expectNullOnEveryAllocationFailure([&](ZelAllocatorRef allocator) {
            return KovRedisConnectionCreateConnectedToUnixSocket(allocator, path);
        });
    EXPECT_GE(unixAllocations, 1);
    const long tcpAllocations =
        testsupport::expectNullOnEveryAllocationFailure([&](ZelAllocatorRef allocator) {
            // A host name and not an address, so the path through name lookup is exercised with
            // allocation failing as well.
            return KovRedisConnectionCreateConnectedToHost(allocator, ZelSTR("localhost"),
                                                           server.port());
        });
    EXPECT_GE(tcpAllocations, 1);
}

// The type is registered only once: repeated calls return the same nonzero ID, and its description
// is the type's name.
TEST(KovRedisConnectionCreate, TheTypeIsRegisteredOnce) {
    const ZelTypeID type = KovRedisConnectionGetTypeID();
    EXPECT_NE(type, 0u);
    EXPECT_EQ(KovRedisConnectionGetTypeID(), type);
    EXPECT_EQ(text(Owned<ZelStringRef>(ZelCopyTypeIDDescription(type))), "KovRedisConnection");
}

/* ---- A peer that answers every command with the same bytes ----------------------------- */

/* Listens on a Unix socket and answers every request it reads with a fixed reply, then closes
 * that connection. Counts the requests. */
class ScriptedPeer {
public:
    // Binding and listening happen here, so a client can connect as soon as the constructor
    // returns. The thread that answers starts only if every step succeeded.
    explicit ScriptedPeer(std::string reply) : reply_(std::move(reply)) {
        path_ = directory_.path() + "/peer.sock";
        listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The value-initialised address keeps a terminating zero, because at most size minus one
        // characters are copied.
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        // The chain short-circuits, so the first step that fails leaves listening_ false and skips
        // the remaining steps.
        listening_ = listener_ >= 0 && pipe(wake_) == 0 &&
                     bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
                     listen(listener_, 8) == 0;
        if (listening_) thread_ = std::thread([this] { serve(); });
    }
    // Writing one byte to the wake pipe makes the thread's poll return so that it can leave its
    // loop. Joining before closing the descriptors keeps the thread from using descriptors that
    // are already closed.
    ~ScriptedPeer() {
        if (thread_.joinable()) {
            const char stop = 0;
            EXPECT_EQ(write(wake_[1], &stop, 1), 1);
            thread_.join();
        }
        // Descriptors that were never opened are still -1 and are skipped.
        for (int fd : {listener_, wake_[0], wake_[1]})
            if (fd >= 0) close(fd);
    }
    ScriptedPeer(const ScriptedPeer &) = delete;
    ScriptedPeer &operator=(const ScriptedPeer &) = delete;

    bool listening() const { return listening_; }
    const std::string &path() const { return path_; }
    // Reading an atomic, so the count is safe to read from the test thread while serve runs.
    int requests() const { return requests_; }

private:
    // fds[0] is the wake pipe, fds[1] is the listener, and every later entry is a client that has
    // been accepted.
    void serve() {
        std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        for (;;) {
            // A timeout of -1 blocks until something happens. A failing poll ends the thread, and
            // leaves the listener open for the destructor to close.
            if (poll(fds.data(), fds.size(), -1) < 0) return;
            // Any event on the wake pipe stops serving, even if clients are still waiting.
            if (fds[0].revents) break;
            if (fds[1].revents & POLLIN) {
                const int client = accept(listener_, nullptr, nullptr);
                if (client >= 0) fds.push_back({client, POLLIN, 0});
            }
            for (size_t i = 2; i < fds.size(); i++) {
                if (!fds[i].revents) continue;
                char buffer[4096];
                // A single read counts as one request, whether it holds a whole command or only
                // part of one. A client that closes without sending anything is not counted.
                if (read(fds[i].fd, buffer, sizeof buffer) > 0) {
                    requests_++;
                    if (write(fds[i].fd, reply_.data(), reply_.size()) < 0) {
                    }
                }
                // Closing after the reply is what cuts the reply off from the client's point of
                // view.
                close(fds[i].fd);
                // i-- makes the loop look at the entry that moved into the erased slot.
                fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i--));
            }
        }
        // Clients still open when the stop byte arrives are closed here. The listener and the pipe
        // are closed by the destructor.
        for (size_t i = 2; i < fds.size(); i++)
            close(fds[i].fd);
    }

    // Declared before path_ and listener_, because the constructor builds the socket path from it.
    // It outlives the socket file, since members are destroyed in reverse order.
    TempDirectory directory_;
    std::string path_;
    std::string reply_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    bool listening_ = false;
    // Written by the serving thread and read by the test thread.
    std::atomic<int> requests_{0};
    std::thread thread_;
};

/* Each reply is cut off by the peer closing the connection: the command is sent once more on a
 * new connection, and when that reply breaks off too the command gives NULL. */
TEST(KovRedisConnectionPeer, AReplyCutOffByTheServerGivesNull) {
    // There is a bulk string shorter than its length, an array with one element missing, a nested
    // array that breaks off, a status line without CRLF, and a connection closed with no reply at
    // all.
    const char *const partialReplies[] = {
        "$10\r\nabc", "*3\r\n$1\r\na\r\n:5\r\n", "*2\r\n*2\r\n$1\r\na\r\n*1\r\n", "+OK", "",
    };
    for (const char *partial : partialReplies) {
        // A new peer for each case, so its request count starts at zero.
        ScriptedPeer peer(partial);
        ASSERT_TRUE(peer.listening());
        Owned<KovRedisConnectionRef> connection(
            KovRedisConnectionCreateConnectedToUnixSocket(nullptr, makeString(peer.path())));
        ASSERT_NE(connection.get(), nullptr);
        EXPECT_EQ(send(connection, {ZelSTR("GET"), ZelSTR("key")}).get(), nullptr) << partial;
        // Two requests mean the command went once and was retried once on a new connection, and
        // was not retried any further.
        EXPECT_EQ(peer.requests(), 2) << partial;
    }
}

TEST(KovRedisConnectionPeer, AReplyThatIsNotTheProtocolGivesNull) {
    // A reply whose first byte is not a known type marker.
    ScriptedPeer peer("?what\r\n");
    ASSERT_TRUE(peer.listening());
    Owned<KovRedisConnectionRef> connection(
        KovRedisConnectionCreateConnectedToUnixSocket(nullptr, makeString(peer.path())));
    ASSERT_NE(connection.get(), nullptr);
    EXPECT_EQ(send(connection, {ZelSTR("PING")}).get(), nullptr);
    // A reply that cannot be parsed leads to the same single retry as a reply that was cut off.
    EXPECT_EQ(peer.requests(), 2);
}

/* ---- Debug log and module state ---------------------------------------------------------- */

class KovRedisConnectionLog : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.started()) << "see " << server_.logPath();
        connection_.reset(connectTo(server_, Transport::Unix));
        ASSERT_NE(connection_.get(), nullptr);
        // Changing the level by zero returns it unchanged. The value is kept so that TearDown can
        // put it back.
        levelBefore_ = KovRedisConnectionChangeDebugLevel(0);
        // Every log line is appended to lines_ until TearDown removes the sink.
        ZelLogSetSink(&KovRedisConnectionLog::record, &lines_);
    }
    void TearDown() override {
        ZelLogSetSink(nullptr, nullptr);
        // The level changes by a delta and the call returns the new level. Adding the saved level
        // minus the current level brings it back. For example, a saved level of 2 and a current
        // level of 1 gives a change of +1.
        KovRedisConnectionChangeDebugLevel(levelBefore_ - KovRedisConnectionChangeDebugLevel(0));
    }

    // Each line is stored as "<level> <message>", which is why the expected lines start with "5 ".
    static void record(int level, const char *message, void *context) {
        static_cast<std::vector<std::string> *>(context)->push_back(std::to_string(level) + " " +
                                                                    message);
    }

    /* The lines one command logs. */
    std::vector<std::string> logOf(std::initializer_list<ZelTypeRef> command) {
        lines_.clear();
        send(connection_, command);
        return lines_;
    }

    RedisServer server_;
    Owned<KovRedisConnectionRef> connection_;
    int32_t levelBefore_ = 0;
    std::vector<std::string> lines_;
};

// Numbers the arguments from 0 in the order given, and ends with the line for the reply. For
// example, ({"GET","missing"}, "<ZelNull>") gives three lines.
std::vector<std::string> expectedLines(std::initializer_list<const char *> arguments,
                                       const std::string &reply) {
    std::vector<std::string> lines;
    int index = 0;
    for (const char *argument : arguments)
        lines.push_back("5 KovRedisConnectionSendCommand: " + std::to_string(index++) + " = " +
                        argument);
    lines.push_back("5 KovRedisConnectionSendCommand: R = " + reply);
    return lines;
}

std::string descriptionOf(ZelTypeRef object) {
    return text(Owned<ZelStringRef>(ZelCopyDescription(object)));
}

TEST_F(KovRedisConnectionLog, EveryArgumentAndTheReplyAreLoggedWhileTheLevelIsNotZero) {
    Owned<ZelDataRef> value = makeData({'v', 0});
    // The level starts at whatever it was before, so adding its negative brings it to exactly
    // zero.
    KovRedisConnectionChangeDebugLevel(-levelBefore_);
    EXPECT_TRUE(logOf({ZelSTR("PING")}).empty()) << "level 0";

    // From 0 to 1, and the call returns the new level.
    EXPECT_EQ(KovRedisConnectionChangeDebugLevel(1), 1);
    /* Only the address in the descriptions of data differs: compare the rest. */
    const std::vector<std::string> lines = logOf({ZelSTR("SET"), ZelSTR("key"), value.get()});
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "5 KovRedisConnectionSendCommand: 0 = SET");
    EXPECT_EQ(lines[1], "5 KovRedisConnectionSendCommand: 1 = key");
    EXPECT_EQ(lines[2], "5 KovRedisConnectionSendCommand: 2 = " + descriptionOf(value));
    EXPECT_EQ(lines[3].rfind("5 KovRedisConnectionSendCommand: R = <ZelData ", 0), 0u) << lines[3];
    // The reply's description has to hold the two bytes of SET's OK reply.
    EXPECT_NE(lines[3].find("{length = 2, bytes = 0x4f4b}"), std::string::npos) << lines[3];

    EXPECT_EQ(logOf({ZelSTR("GET"), ZelSTR("missing")}),
              expectedLines({"GET", "missing"}, "<ZelNull>"));

    // From 1 to -1. Any level that is not zero logs, including a negative one.
    EXPECT_EQ(KovRedisConnectionChangeDebugLevel(-2), -1);
    EXPECT_EQ(logOf({ZelSTR("GET"), ZelSTR("missing")}).size(), 3u) << "a negative level logs";

    // From -1 back to 0, which stops logging.
    EXPECT_EQ(KovRedisConnectionChangeDebugLevel(1), 0);
    EXPECT_TRUE(logOf({ZelSTR("GET"), ZelSTR("missing")}).empty());

    server_.stop();
    KovRedisConnectionChangeDebugLevel(1);
    // A command that fails because the server is down is still logged, and its reply is shown as
    // "(null)".
    EXPECT_EQ(logOf({ZelSTR("PING")}), expectedLines({"PING"}, "(null)"));
}

TEST_F(KovRedisConnectionLog, PasswordsAreMasked) {
    // Sets the level to 1 whatever it was when SetUp ran.
    KovRedisConnectionChangeDebugLevel(1 - levelBefore_);
    struct Case {
        std::vector<ZelTypeRef> command;
        std::vector<const char *> logged;
    };
    // Masking depends on the command and on the position of an argument, in any letter case. An
    // argument after a keyword such as AUTH inside HELLO or MIGRATE is hidden. So is every value
    // of a password setting in CONFIG SET, and every ACL SETUSER rule that starts with >, <, # or
    // !. The same words in other places, such as in SET or ECHO, are shown as they are.
    const Case cases[] = {
        {{ZelSTR("AUTH"), ZelSTR("pw")}, {"AUTH", "********"}},
        {{ZelSTR("auth"), ZelSTR("default"), ZelSTR("pw")}, {"auth", "********", "********"}},
        {{ZelSTR("Hello"), ZelSTR("2"), ZelSTR("AUTH"), ZelSTR("default"), ZelSTR("pw"),
          ZelSTR("SETNAME"), ZelSTR("me")},
         {"Hello", "2", "AUTH", "default", "********", "SETNAME", "me"}},
        {{ZelSTR("MIGRATE"), ZelSTR("127.0.0.1"), ZelSTR("1"), ZelSTR(""), ZelSTR("0"),
          ZelSTR("100"), ZelSTR("COPY"), ZelSTR("auth"), ZelSTR("pw"), ZelSTR("KEYS"), ZelSTR("a"),
          ZelSTR("b")},
         {"MIGRATE", "127.0.0.1", "1", "", "0", "100", "COPY", "auth", "********", "KEYS", "a",
          "b"}},
        {{ZelSTR("migrate"), ZelSTR("127.0.0.1"), ZelSTR("1"), ZelSTR(""), ZelSTR("0"),
          ZelSTR("100"), ZelSTR("AUTH2"), ZelSTR("user"), ZelSTR("pw"), ZelSTR("KEYS"),
          ZelSTR("AUTH"), ZelSTR("x")},
         {"migrate", "127.0.0.1", "1", "", "0", "100", "AUTH2", "user", "********", "KEYS", "AUTH",
          "x"}},
        /* The server refuses both as a whole (a bad value, a bad rule), so nothing is set. */
        {{ZelSTR("CONFIG"), ZelSTR("set"), ZelSTR("RequirePass"), ZelSTR("pw"),
          ZelSTR("masterauth"), ZelSTR("pw"), ZelSTR("maxmemory"), ZelSTR("requirepass"),
          ZelSTR("tls-key-file-pass"), ZelSTR("pw")},
         {"CONFIG", "set", "RequirePass", "********", "masterauth", "********", "maxmemory",
          "requirepass", "tls-key-file-pass", "********"}},
        {{ZelSTR("CONFIG"), ZelSTR("GET"), ZelSTR("requirepass"), ZelSTR("x")},
         {"CONFIG", "GET", "requirepass", "x"}},
        {{ZelSTR("acl"), ZelSTR("SetUser"), ZelSTR(">name"), ZelSTR("on"), ZelSTR(">pw"),
          ZelSTR("<old"), ZelSTR("#5e88"), ZelSTR("!5e88"), ZelSTR("~*"), ZelSTR(""),
          ZelSTR("no-such-rule")},
         {"acl", "SetUser", ">name", "on", "********", "********", "********", "********", "~*", "",
          "no-such-rule"}},
        {{ZelSTR("SET"), ZelSTR("AUTH"), ZelSTR("pw")}, {"SET", "AUTH", "pw"}},
        {{ZelSTR("ECHO"), ZelSTR("AUTH")}, {"ECHO", "AUTH"}},
    };
    for (const Case &c : cases) {
        lines_.clear();
        Owned<ZelTypeRef> reply(KovRedisConnectionSendCommand(
            connection_, static_cast<int32_t>(c.command.size()), c.command.data()));
        // One line for each argument and one for the reply, whether or not the server accepted the
        // command.
        ASSERT_EQ(lines_.size(), c.logged.size() + 1);
        for (size_t i = 0; i < c.logged.size(); i++)
            EXPECT_EQ(lines_[i], "5 KovRedisConnectionSendCommand: " + std::to_string(i) + " = " +
                                     c.logged[i]);
        EXPECT_EQ(lines_.back(), "5 KovRedisConnectionSendCommand: R = " + descriptionOf(reply));
    }
    // This confirms that the CONFIG SET case above changed nothing on the server.
    const ZelTypeRef getPassword[] = {ZelSTR("CONFIG"), ZelSTR("GET"), ZelSTR("requirepass")};
    Owned<ZelTypeRef> password(KovRedisConnectionSendCommand(connection_, 3, getPassword));
    EXPECT_EQ(render(password), R"(["requirepass", ""])")
        << "the server was left without a password";
}

// KovInitialize and _KovRedisConnectionInitializeModule both set the level from the variable. Any
// value that is set, even an empty one or "0", gives level 1, and an unset variable gives 0.
TEST(KovRedisConnectionModule, TheEnvironmentVariableSetsTheDebugLevel) {
    const int32_t before = KovRedisConnectionChangeDebugLevel(0);
    struct Case {
        const char *value;
        int32_t level;
    };
    for (const Case &c : {Case{"", 1}, Case{"0", 1}, Case{"yes", 1}, Case{nullptr, 0}}) {
        ScopedEnvironment environment({{"KovRedisConnectionDebug", c.value}});
        // The level is moved to a value that is not 0 or 1 first, so the check that follows shows
        // that initialising set the level and did not just leave it where it was.
        KovRedisConnectionChangeDebugLevel(5);
        EXPECT_TRUE(KovInitialize());
        EXPECT_EQ(KovRedisConnectionChangeDebugLevel(0), c.level) << (c.value ? c.value : "unset");
        KovRedisConnectionChangeDebugLevel(5);
        EXPECT_TRUE(_KovRedisConnectionInitializeModule());
        EXPECT_EQ(KovRedisConnectionChangeDebugLevel(0), c.level);
    }
    // The last case leaves the level at 0, so adding the saved level restores it.
    KovRedisConnectionChangeDebugLevel(before);
}

} // namespace
