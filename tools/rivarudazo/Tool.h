/*
 * Tool.h: what the tool's commands share.
 *
 * Exit statuses: 0 done, 1 an input, output or connection failed, 2 the command line is wrong.
 */
#ifndef RIVARUDAZO_TOOL_H
#define RIVARUDAZO_TOOL_H

#include "Filters.h"
#include "Output.h"
#include "RedisPublisher.h"

#include <KovTarnSpecification.h>
#include <RivArudazo.h>

#include <getopt.h>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace rivarudazo {

enum { kExitOk = 0, kExitFailure = 1, kExitUsage = 2 };

/* The text of string in UTF-8; nullopt for NULL. */
std::optional<std::string> textOf(ZelStringRef string);

/* One clear line "rivarudazo: message" on standard error; returns the exit status 1. */
int fail(const std::string &message);
/* The same line followed by the usage; returns the exit status 2. */
int usageError(const std::string &message);
/* The same line alone, for a request that is well formed but refused; returns the exit status 2. */
int refuse(const std::string &message);
/* The tool's usage, as usageError and "rivarudazo --help" show it. */
extern const char kUsage[];

/* A time as "2026-12-12T10:15:00.123Z": UTC, whole milliseconds as recordings keep them. */
std::string isoTime(double absoluteTime);
/* Writes isoTime into out (at least 25 bytes, 24 written without a NUL); returns 24. */
size_t formatIsoTime(double absoluteTime, char *out);
/* The same time as the layouts for people show it, "2026-12-12 10:15:00.123": a space for the
 * 'T' and no zone. */
std::string textTime(double absoluteTime);
/* Writes textTime into out (at least 25 bytes, 23 written without a NUL); returns 23. */
size_t formatTextTime(double absoluteTime, char *out);

/* What --spec and --lang add: the master specification and the language of names. */
struct Interpretation {
    KovTarnSpecificationRef specification = nullptr;
    ZelLocaleRef locale = nullptr;
    std::string specificationPath, language;

    Interpretation() = default;
    Interpretation(const Interpretation &) = delete;
    Interpretation &operator=(const Interpretation &) = delete;
    ~Interpretation();
};

/* Takes the value of --lang; false when it is not de, fr or en. */
bool setLanguage(Interpretation &interpretation, const std::string &value);
/* Loads the specification as the master and makes the locale of names: --lang, else the
 * language part of the process's locale ("de_DE" gives "de"). Returns 0, or the exit status
 * after a clear error. */
int prepareInterpretation(Interpretation &interpretation);

/* Each field's id, name, value, unit code and text, for a packet that the specification knows. */
std::vector<FieldValue> fieldValues(const Interpretation &interpretation,
                                    KovTarnPacketSpecificationRef packet, const uint8_t *frameData,
                                    ZelIndex length);

/* The recordings at paths as one read stream, the files one after the other under shared locks,
 * opened; NULL after a clear error on standard error (a file that cannot be read). */
ZelReadStreamRef openRecordings(const std::vector<std::string> &paths);
/* The size of each recording at paths, after checking that each is a regular file that can be
 * read; nullopt after a clear error on standard error. */
std::optional<std::vector<uint64_t>> recordingSizes(const std::vector<std::string> &paths);
/* The bytes of its current file that a file set stream has still to give; -1 when it cannot say. */
long long bytesLeftInFile(ZelReadStreamRef stream);

/* ---- Telling inputs apart ------------------------------------------------------------------ */

/* How far into a file the tool looks to tell what it holds. */
constexpr size_t kLookAtBytes = 64 * 1024;

/* True when a record header (KovTarnRecordingCheckRecordHeader) starts anywhere in bytes. Bus
 * bytes hold one only by chance of line noise in all six of its first bytes. */
bool holdsRecordHeader(const std::vector<uint8_t> &bytes);
/* Up to most bytes from the start of the file at path ("-" or "" for standard input, when it is
 * a file); fewer or none when it is shorter or cannot be read. */
std::vector<uint8_t> fileStart(const std::string &path, size_t most = kLookAtBytes);
/* True when the file at path is the JSON source of a specification: its first byte other than
 * a blank is '{'. */
bool isSpecificationSource(const std::string &path);
/* One clear line on why the library refused path as a --spec file: a source that wants
 * compiling, or the first fault of the file. Returns the exit status 1. */
int specificationRefused(const std::string &path);

/* What --redis, --logger and --redis-maxlen ask for. */
struct Publishing {
    std::string url, logger;
    long maxLength = 100000;
    RedisPublisher publisher;

    bool wanted() const { return !url.empty(); }
};

/* Connects when --redis was given. Returns 0, or the exit status after a clear error. */
int preparePublishing(Publishing &publishing);
/* The last word on publishing: how much went out; 1 when anything could not be sent. */
int reportPublishing(const Publishing &publishing);

/* ---- Options that decode and replay share ---------------------------------------------- */

/* The codes of long options without a short form. */
enum {
    kOptionSpec = 256,
    kOptionLang,
    kOptionRedis,
    kOptionLogger,
    kOptionRedisMaxLength,
    kOptionSource,
    kOptionDestination,
    kOptionKind,
    kOptionCommand,
    kOptionFrom,
    kOptionTo,
    kOptionRecord,
    kOptionInterval,
    kOptionAppend,
};

/* The shared options' getopt_long entries, ended by an entry of zeros, and their help. */
extern const struct option kSharedOptions[];
extern const char kSharedOptionsHelp[];
/* A command's getopt_long table: its own options, then the shared ones and the ending zeros. */
std::vector<struct option> withSharedOptions(std::initializer_list<struct option> own);

/* Everything the shared options choose. */
struct HeaderOptions {
    Format format = Format::kText;
    Filters filters;
    Interpretation interpretation;
    Publishing publishing;
};

/* Takes a shared option that getopt_long returned as code with value: 0, the exit status of a
 * bad value, or -1 when code is not a shared option. */
int takeSharedOption(int code, const char *value, HeaderOptions &options);
/* The usage error for what getopt_long (with opterr 0 and a ':' first in its short options)
 * returned as code ('?' or ':'); argv as given to getopt_long. */
int optionError(int code, char **argv);

/* Shows one header after the filters: its fields when the specification knows it, through
 * writer, and its values to Redis when publishing. */
class HeaderPrinter {
public:
    HeaderPrinter(HeaderOptions &options, Writer &writer) : options_(options), writer_(writer) {}

    /* True when the header passes the filters; then shows it. */
    bool print(KovTarnHeaderRef header, std::optional<double> setTime = std::nullopt);

private:
    HeaderOptions &options_;
    Writer &writer_;
};

} // namespace rivarudazo

#endif
