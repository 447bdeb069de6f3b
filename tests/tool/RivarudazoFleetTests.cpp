/*
 * A fleet of loggers on one Redis server: decode and replay publish header sets and field values
 * to streams that any Redis client reads (here hiredis itself).
 */
#include "RedisServer.h"
#include "TempFiles.h"
#include "ToolRun.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>

using testsupport::readText;
using testsupport::RedisServer;
using testsupport::TempDirectory;
using testsupport::ToolOptions;
using testsupport::ToolProcess;
using testsupport::ToolRun;

namespace {

const char kPassword[] = "fleet-secret";

/* One stream entry: its fields by name. */
using Entry = std::map<std::string, std::string>;

/* A plain hiredis client, as any reader of the fleet would use. */
class Reader {
public:
    // Connects over the server's Unix socket. hiredis may return a null context or one with err
    // set, and command checks both before sending anything. AUTH is sent only when the server was
    // started with a password, so the same reader works against a server without one.
    explicit Reader(const RedisServer &server)
        : context_(redisConnectUnix(server.socketPath().c_str()), redisFree) {
        if (!server.password().empty()) command({"AUTH", server.password()});
    }

    // Each argument goes with its explicit length through redisCommandArgv, so values with spaces
    // or zero bytes pass whole. The reply is owned by a unique_ptr that frees it with
    // freeReplyObject. It is null when the context is missing or in error, and callers test it
    // before reading a type.
    std::unique_ptr<redisReply, void (*)(void *)> command(const std::vector<std::string> &args) {
        std::vector<const char *> argv;
        std::vector<size_t> lengths;
        for (const std::string &a : args) {
            argv.push_back(a.data());
            lengths.push_back(a.size());
        }
        // A context with err set is never handed to hiredis again; every later command on it
        // simply yields a null reply.
        void *reply = context_ && !context_->err
                          ? redisCommandArgv(context_.get(), static_cast<int>(args.size()),
                                             argv.data(), lengths.data())
                          : nullptr;
        return {static_cast<redisReply *>(reply), freeReplyObject};
    }

    // Redis answers XLEN with 0 for a stream that does not exist. The -1 here marks only a failed
    // command or a non-integer (error) reply. The values-need-a-specification check relies on that
    // difference.
    long long length(const std::string &key) {
        auto reply = command({"XLEN", key});
        return reply && reply->type == REDIS_REPLY_INTEGER ? reply->integer : -1;
    }

    // XRANGE with - and + returns every entry in stream order. Each entry is an id followed by a
    // flat name/value array. Element 1 is that array, read in pairs; an unpaired last element is
    // skipped by the j + 1 bound. Names and values are built from str and len, so bytes of a
    // recorded set survive even with zero bytes in them.
    std::vector<Entry> entries(const std::string &key) {
        std::vector<Entry> result;
        auto reply = command({"XRANGE", key, "-", "+"});
        if (!reply || reply->type != REDIS_REPLY_ARRAY) return result;
        for (size_t i = 0; i < reply->elements; i++) {
            const redisReply *fields = reply->element[i]->element[1];
            Entry entry;
            for (size_t j = 0; j + 1 < fields->elements; j += 2)
                entry[std::string(fields->element[j]->str, fields->element[j]->len)] =
                    std::string(fields->element[j + 1]->str, fields->element[j + 1]->len);
            result.push_back(entry);
        }
        return result;
    }

    // A set, so the order in which SMEMBERS lists the loggers does not matter to the comparisons.
    // It is empty on a failed command or a non-array reply.
    std::set<std::string> members(const std::string &key) {
        std::set<std::string> result;
        auto reply = command({"SMEMBERS", key});
        for (size_t i = 0; reply && reply->type == REDIS_REPLY_ARRAY && i < reply->elements; i++)
            result.insert(reply->element[i]->str);
        return result;
    }

private:
    // hiredis frees the context through redisFree when the reader goes out of scope; a null
    // context is possible when the connection failed.
    std::unique_ptr<redisContext, void (*)(redisContext *)> context_;
};

// Only the environment changes: the password reaches the tool as RIVARUDAZO_REDIS_PASSWORD, never
// on its command line, and the locale and standard streams stay as the defaults.
ToolOptions withPassword() {
    ToolOptions options;
    options.environment = {std::string("RIVARUDAZO_REDIS_PASSWORD=") + kPassword};
    return options;
}

// Each test gets its own password-protected server from SetUp and a fresh temporary directory. A
// missing redis-server skips the test rather than failing it, and a server that did not start
// shows its log.
class RivarudazoFleet : public ::testing::Test {
protected:
    void SetUp() override {
        if (!RedisServer::available()) GTEST_SKIP() << "redis-server is not installed";
        testsupport::RedisServerOptions options;
        options.password = kPassword;
        server_ = std::make_unique<RedisServer>(options);
        ASSERT_TRUE(server_->started()) << readText(server_->logPath());
    }

    // The two target forms the tool accepts: TCP on loopback with the server's port, and the
    // server's Unix socket. The first test adds database 3 to each in different ways.
    std::string tcpURL() const { return "redis://127.0.0.1:" + std::to_string(server_->port()); }
    std::string unixURL() const { return "unix:" + server_->socketPath(); }

    std::unique_ptr<RedisServer> server_;
    TempDirectory directory_;
};

} // namespace

// Both loggers run at once against database 3 of the same server: alpha over TCP with the database
// as a path, beta over the socket with it as a query.
TEST_F(RivarudazoFleet, TwoLoggersPublishToOneServerAndReplayLoadsTheSameLayout) {
    const std::string alphaRecord = directory_.path() + "/alpha.tarn";
    // alpha has a specification and a 30-second interval, so it publishes field values as well as
    // header sets.
    ToolProcess alpha({"decode", SAMPLE_CAPTURE, "--interval", "30", "--record", alphaRecord,
                       "--spec", SAMPLE_SPEC, "--lang", "en", "--redis", tcpURL() + "/3",
                       "--logger", "alpha"},
                      withPassword());
    const std::string betaRecord = directory_.path() + "/beta.tarn";
    // beta has no --spec and a 60-second interval, so it publishes header sets only, and fewer of
    // them than alpha.
    ToolProcess beta({"decode", SAMPLE_CAPTURE, "--interval", "60", "--record", betaRecord,
                      "--redis", unixURL() + "?db=3", "--logger", "beta"},
                     withPassword());
    // Both processes were started by their constructors, so waiting on alpha first does not
    // serialize the runs.
    const ToolRun alphaRun = alpha.wait(), betaRun = beta.wait();
    ASSERT_EQ(alphaRun.status, 0) << alphaRun.err;
    ASSERT_EQ(betaRun.status, 0) << betaRun.err;
    // The tool's summary on standard error counts lost entries, and alpha's must be zero.
    EXPECT_NE(alphaRun.err.find(", 0 could not be sent"), std::string::npos) << alphaRun.err;

    Reader reader(*server_);
    // The reader starts on database 0; the loggers wrote to 3.
    ASSERT_TRUE(reader.command({"SELECT", "3"}));
    EXPECT_EQ(reader.members("rivarudazo:loggers"), (std::set<std::string>{"alpha", "beta"}));
    // XLEN gives 0 here for a stream that was never created; -1 would mean the command failed.
    EXPECT_EQ(reader.length("rivarudazo:beta:values"), 0) << "values need a specification";

    /* Each header set is one entry whose record is that set's bytes in the recording. */
    const std::vector<Entry> sets = reader.entries("rivarudazo:alpha:sets");
    // Concatenating every entry's record bytes in stream order must reproduce each logger's
    // recording file byte for byte, so no set is lost, doubled or reordered.
    for (const auto &logger :
         {std::make_pair("alpha", alphaRecord), std::make_pair("beta", betaRecord)}) {
        const std::vector<Entry> entries =
            reader.entries(std::string("rivarudazo:") + logger.first + ":sets");
        ASSERT_GT(entries.size(), 1u) << logger.first;
        std::string recorded;
        for (const Entry &entry : entries) {
            // 24 characters is the length of a millisecond UTC time such as
            // YYYY-MM-DDTHH:MM:SS.mmmZ.
            EXPECT_EQ(entry.at("time").size(), 24u) << entry.at("time");
            EXPECT_EQ(entry.at("time").back(), 'Z');
            EXPECT_GT(std::stoi(entry.at("headers")), 0);
            recorded += entry.at("record");
        }
        EXPECT_EQ(recorded, readText(logger.second)) << logger.first;
    }
    // The loggers' different intervals give different set counts, which equal counts would fail to
    // show if both wrote one stream.
    EXPECT_NE(reader.length("rivarudazo:alpha:sets"), reader.length("rivarudazo:beta:sets"))
        << "each logger has its own streams";

    /* Field values: the same texts that the tool printed. */
    const std::vector<Entry> values = reader.entries("rivarudazo:alpha:values");
    ASSERT_FALSE(values.empty());
    // The first values entry's fields member is a JSON object keyed by field id. Each field
    // carries name, text and value, and the name and text together must match a line the tool
    // printed.
    const nlohmann::json fields = nlohmann::json::parse(values.front().at("fields"));
    ASSERT_TRUE(fields.is_object() && !fields.empty());
    for (const auto &field : fields.items()) {
        const std::string line = field.value()["name"].get<std::string>() + ": " +
                                 field.value()["text"].get<std::string>();
        EXPECT_NE(alphaRun.out.find(line), std::string::npos) << line;
        EXPECT_TRUE(field.value().contains("value"));
    }
    // source is hexadecimal text with a 0x prefix.
    EXPECT_EQ(values.front().at("source").rfind("0x", 0), 0u);
    EXPECT_NE(alphaRun.out.find(values.front().at("device")), std::string::npos);

    /* A replay of the recording fills another logger's streams with the same sets and times. */
    const ToolRun replay = testsupport::ToolProcess({"replay", alphaRecord, "--redis",
                                                     unixURL() + "?db=3", "--logger", "gamma"},
                                                    withPassword())
                               .wait();
    ASSERT_EQ(replay.status, 0) << replay.err;
    const std::vector<Entry> replayed = reader.entries("rivarudazo:gamma:sets");
    // A replay publishes one set per recorded set with the recorded times, so counts and times
    // match alpha's sets index by index.
    ASSERT_EQ(replayed.size(), sets.size());
    for (size_t i = 0; i < sets.size(); i++) {
        /* The same headers, though a set read back may list them in another order. */
        EXPECT_EQ(replayed[i].at("time"), sets[i].at("time"));
        EXPECT_EQ(replayed[i].at("headers"), sets[i].at("headers"));
        // Only the record's size is compared, since the same headers may come back in another
        // order.
        EXPECT_EQ(replayed[i].at("record").size(), sets[i].at("record").size());
    }
}

// The tool reads standard input from a pipe the test writes to, so the traffic is live and can
// pause across a restart.
TEST_F(RivarudazoFleet, ARunSurvivesARestartOfTheServer) {
    int feed[2];
    // O_CLOEXEC keeps the write end out of the child. Otherwise the tool would hold its own writer
    // and never see end of input.
    ASSERT_EQ(pipe2(feed, O_CLOEXEC), 0);
    ToolOptions options = withPassword();
    options.input = feed[0];
    ToolProcess decode(
        {"decode", "-", "--interval", "0.2", "--redis", unixURL(), "--logger", "live"}, options);
    // The child has its own copy as standard input; only the write end stays open here.
    close(feed[0]);
    const std::string capture = readText(SAMPLE_CAPTURE);
    const size_t half = capture.size() / 2;
    // write may take fewer bytes than asked, so it loops until the range is written. A failed
    // ASSERT inside it returns only from the lambda.
    auto feedBytes = [&](size_t from, size_t to) {
        for (size_t at = from; at < to;) {
            const ssize_t n = write(feed[1], capture.data() + at, to - at);
            ASSERT_GT(n, 0);
            at += static_cast<size_t>(n);
        }
    };
    /* Live input is timed on arrival: a set is published when a header arrives after its
     * interval, so a little more traffic goes in until the stream has what we wait for. */
    auto feedUntilSets = [&](long long atLeast) {
        Reader reader(*server_);
        long long length = reader.length("rivarudazo:live:sets");
        for (int round = 0; round < 200 && length < atLeast; round++) {
            usleep(50000);
            feedBytes(0, 2000);
            length = reader.length("rivarudazo:live:sets");
        }
        return length;
    };
    feedBytes(0, half);
    EXPECT_GE(feedUntilSets(1), 1);

    /* The tool, held still while the server restarts, may be between two entries or in the
     * middle of one (as a slow one would be): either way it sends everything once it goes on. */
    ASSERT_EQ(kill(decode.pid(), SIGSTOP), 0);
    const bool restarted = server_->restart();
    // SIGCONT comes before the restart is checked. A failed ASSERT would otherwise leave the tool
    // stopped, and the ToolProcess destructor waits for it forever.
    ASSERT_EQ(kill(decode.pid(), SIGCONT), 0);
    ASSERT_TRUE(restarted) << readText(server_->logPath());
    feedBytes(half, capture.size());
    EXPECT_GE(feedUntilSets(1), 1) << "the run goes on after the restart";
    Reader reader(*server_);
    // After the restart, the loggers set must hold exactly live.
    EXPECT_EQ(reader.members("rivarudazo:loggers"), std::set<std::string>{"live"})
        << "the logger registers itself again";
    // Closing the last write end gives the tool end of input, so wait below returns.
    close(feed[1]);
    const ToolRun run = decode.wait();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find(", 0 could not be sent"), std::string::npos) << run.err;
}

// The server is stopped while the tool runs, and what the tool then fails to send must show in its
// summary and its exit status.
TEST_F(RivarudazoFleet, WhatCouldNotBeSentIsCountedAndReported) {
    int feed[2];
    ASSERT_EQ(pipe2(feed, O_CLOEXEC), 0);
    ToolOptions options = withPassword();
    options.input = feed[0];
    ToolProcess decode(
        {"decode", "-", "--interval", "0.1", "--redis", unixURL(), "--logger", "down"}, options);
    close(feed[0]);
    const std::string capture = readText(SAMPLE_CAPTURE);
    // 4000 bytes is below PIPE_BUF, so each write goes in whole while the pipe has room.
    ASSERT_EQ(write(feed[1], capture.data(), 4000), 4000);
    /* The server goes away once the tool has registered (a slow start must not find it gone). */
    {
        Reader reader(*server_);
        // Waits up to 600 rounds of 50 ms for registration. A slow start would otherwise meet a
        // stopped server and fail to connect, which is a different failure.
        for (int round = 0; round < 600 && reader.members("rivarudazo:loggers").empty(); round++)
            usleep(50000);
        ASSERT_EQ(reader.members("rivarudazo:loggers"), std::set<std::string>{"down"});
    }
    server_->stop();
    // More traffic after the stop, with a 300 ms pause longer than the 0.1-second interval, so at
    // least one set falls due while nothing can receive it.
    ASSERT_EQ(write(feed[1], capture.data(), 4000), 4000);
    usleep(300000);
    ASSERT_EQ(write(feed[1], capture.data(), 4000), 4000);
    close(feed[1]);
    const ToolRun run = decode.wait();
    EXPECT_EQ(run.status, 1) << "lost entries make the run fail";
    // The lost count must not be zero, yet the could-not-be-sent summary must still appear.
    EXPECT_EQ(run.err.find(", 0 could not be sent"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("could not be sent"), std::string::npos) << run.err;
}

// Status 2 marks a command line the tool rejects before connecting. Status 1 marks a target that
// fails at run time: a refused connection, a server that needs a password, or a wrong one.
TEST_F(RivarudazoFleet, BadTargetsAndRefusedPasswordsAreClearErrors) {
    struct Case {
        std::vector<std::string> arguments;
        bool password;
        int status;
        std::string message;
    };
    // A port just found free, so nothing listens there and the connection is refused.
    const int closedPort = RedisServer::freeLoopbackPort();
    const Case cases[] = {
        {{"--redis", "http://host"}, true, 2, "--redis: expected redis://"},
        {{"--redis", "redis://host:99999"}, true, 2, "bad port"},
        {{"--redis", "redis://host/x"}, true, 2, "bad database"},
        {{"--redis", "redis://user:pw@host"}, true, 2, "RIVARUDAZO_REDIS_PASSWORD"},
        {{"--redis", unixURL(), "--logger", "a:b"}, true, 2, "--logger"},
        {{"--redis", unixURL(), "--redis-maxlen", "0"}, true, 2, "--redis-maxlen"},
        {{"--logger", "x"}, true, 2, "go with --redis"},
        {{"--redis", "redis://127.0.0.1:" + std::to_string(closedPort)}, true, 1, "cannot connect"},
        {{"--redis", unixURL()}, false, 1, "did not take the logger: NOAUTH"},
    };
    for (const Case &c : cases) {
        // Each case's options follow replay and an input file.
        std::vector<std::string> arguments = {"replay", SAMPLE_CAPTURE};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const ToolRun run =
            ToolProcess(arguments, c.password ? withPassword() : ToolOptions()).wait();
        // c.arguments[1] is the value after the first option, enough to tell the cases apart in a
        // failure message.
        EXPECT_EQ(run.status, c.status) << c.arguments[1];
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_TRUE(run.out.empty()) << c.arguments[1];
    }
    // A password the server refuses; the error must say so without echoing the value it was given.
    ToolOptions wrong;
    wrong.environment = {"RIVARUDAZO_REDIS_PASSWORD=wrong"};
    const ToolRun refused =
        ToolProcess({"replay", SAMPLE_CAPTURE, "--redis", unixURL()}, wrong).wait();
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("refused the password"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find("wrong"), std::string::npos) << "the password is never shown";
}
