/*
 * The tool's output formats, filters and conventions, run as a user would run them over the
 * bundled sample: the same headers in text, CSV and JSON Lines, CSV as Python's csv module reads
 * it, filters against what the unfiltered output says, and the ends of a run (a reader that goes
 * away, a full disk, a wrong command line).
 */
#include "Calendar.h"

#include "TempFiles.h"
#include "TestSupport.h"
#include "ToolRun.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <set>
#include <string>
#include <vector>

using testsupport::countLines;
using testsupport::runTool;
using testsupport::TempDirectory;
using testsupport::ToolRun;

namespace {

using Record = std::map<std::string, std::string>;

// The columns of replay's CSV in order. The Python reader's field names must equal them, and the
// expected rows are built from them.
const std::vector<std::string> kReplayColumns = {
    "set_time", "time",  "channel",  "kind",       "source",      "destination", "command", "data",
    "value_id", "value", "field_id", "field_name", "field_value", "unit",        "text"};

// getline splits on newlines; a last line without one still counts, and no empty element follows a
// final newline.
std::vector<std::string> linesOf(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

// Splits on runs of whitespace, so the indexes used below count words, not the text layout's
// columns.
std::vector<std::string> wordsOf(const std::string &line) {
    std::vector<std::string> words;
    std::istringstream stream(line);
    for (std::string word; stream >> word;)
        words.push_back(word);
    return words;
}

/* "2026-12-13 00:09:52.467" -> "2026-12-13T00:09:52.467Z" */
std::string isoOfText(const std::string &date, const std::string &clock) {
    // The date and clock words of a text line joined into the ISO form the CSV and JSON layouts
    // use.
    return date + "T" + clock + "Z";
}

/* The headers of the text layout, with the names of the CSV columns; with fieldLines, each
 * header's field lines ("name: text") in order. */
std::vector<Record> recordsOfText(const std::string &out,
                                  std::vector<std::vector<std::string>> *fieldLines = nullptr) {
    // Parses the text layout into records keyed like the CSV columns, so the three formats can be
    // compared as equal vectors.
    std::vector<Record> records;
    std::string setTime;
    for (const std::string &line : linesOf(out)) {
        const std::vector<std::string> w = wordsOf(line);
        // A header set line sets set_time for the headers after it. decode prints no such lines,
        // so set_time stays empty and is left out.
        if (w.size() >= 5 && w[0] == "header" && w[1] == "set") {
            setTime = isoOfText(w[2], w[3]);
            continue;
        }
        // A header line has at least ten words with ch third. Source is word 5, destination word 7
        // after the arrow, and command word 9. Any other line is a device, field, set or counter
        // line.
        if (w.size() < 10 || w[2] != "ch") {
            /* A device line (four spaces deeper) or a field line (six): belongs to the last. */
            const size_t indent = line.find_first_not_of(' ');
            // Replay lines sit deeper under their set, so the threshold moves from four to six
            // spaces. Lines before the first header, or less indented, are dropped.
            if (fieldLines && !records.empty() && indent != std::string::npos &&
                indent >= (setTime.empty() ? 4u : 6u))
                fieldLines->back().push_back(line.substr(indent));
            continue;
        }
        Record r;
        if (!setTime.empty()) r["set_time"] = setTime;
        r["time"] = isoOfText(w[0], w[1]);
        r["channel"] = w[3];
        r["kind"] = w[4];
        r["source"] = w[5];
        r["destination"] = w[7];
        r["command"] = w[9];
        // A datagram has its value id at word 11 and value at word 13. A packet's data bytes, from
        // word 12 on, are joined without their spaces as CSV writes them.
        if (w[4] == "datagram") {
            r["value_id"] = w[11];
            r["value"] = w[13];
        } else {
            std::string data;
            for (size_t i = 12; i < w.size(); i++)
                data += w[i];
            if (!data.empty()) r["data"] = data; /* as CSV leaves out an empty column */
        }
        records.push_back(r);
        // One field list per record, even an empty one, so fieldLines[i] always belongs to
        // records[i].
        if (fieldLines) fieldLines->emplace_back();
    }
    return records;
}

/* JSON Lines as records, without their fields; fields, when given, gets each line's "fields". */
std::vector<Record> recordsOfJson(const std::string &out,
                                  std::vector<nlohmann::ordered_json> *fields = nullptr) {
    // Each member except fields becomes text. Strings are taken as they are; other values become
    // their JSON text, so channel 0 reads "0" as the CSV has it.
    std::vector<Record> records;
    for (const std::string &line : linesOf(out)) {
        /* Ordered: the fields keep the order in which the tool wrote them. Throws on a bad line. */
        const nlohmann::ordered_json object = nlohmann::ordered_json::parse(line);
        Record r;
        for (auto member = object.begin(); member != object.end(); ++member) {
            if (member.key() == "fields") continue;
            const std::string value =
                member->is_string() ? member->get<std::string>() : member->dump();
            if (!value.empty()) r[member.key()] = value; /* as CSV leaves out an empty column */
        }
        records.push_back(r);
        // A line without fields still adds a null, keeping fields aligned with records by index.
        if (fields) fields->push_back(object.value("fields", nlohmann::ordered_json()));
    }
    return records;
}

/* Naive CSV rows for output that has no quoted fields (no --spec): name -> value, empty
 * columns left out as in the other layouts. */
std::vector<Record> recordsOfPlainCsv(const std::string &out) {
    // The first line gives the column names. Each later line is cut at commas by position. When
    // commas run out, find gives npos, min clamps it to the line's end and the remaining columns
    // come out empty. So with columns x,y,z the row "a,,b" gives x=a and z=b, with y left out.
    std::vector<Record> records;
    const std::vector<std::string> lines = linesOf(out);
    if (lines.empty()) return records;
    std::vector<std::string> names;
    std::istringstream header(lines[0]);
    for (std::string name; std::getline(header, name, ',');)
        names.push_back(name);
    for (size_t i = 1; i < lines.size(); i++) {
        Record r;
        size_t start = 0;
        for (const std::string &name : names) {
            const size_t comma = std::min(lines[i].find(',', start), lines[i].size());
            const std::string value = lines[i].substr(start, comma - start);
            if (!value.empty()) r[name] = value;
            start = comma + 1;
        }
        records.push_back(r);
    }
    return records;
}

/* Runs a program (found on PATH) to its end; its standard output, and its status in status. */
std::string runProgram(const std::vector<std::string> &arguments, int &status) {
    // Standard output goes to a temporary file, so any amount of it is read only after the program
    // ends. Standard error stays the test's own.
    char outName[] = "/tmp/rivarudazo-programXXXXXX";
    const int out = mkostemp(outName, O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    std::vector<char *> argv;
    for (const std::string &a : arguments)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    status = -1;
    // posix_spawnp searches PATH. status stays -1 when the program cannot be started or ends by a
    // signal.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int waited = 0;
        waitpid(pid, &waited, 0);
        status = WIFEXITED(waited) ? WEXITSTATUS(waited) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    lseek(out, 0, SEEK_SET);
    const std::string text = testsupport::slurp(out);
    unlink(outName);
    return text;
}

// command -v in sh exits 0 only when the name is found. The name is placed in the shell text
// unquoted.
bool haveProgram(const std::string &name) {
    int status = -1;
    runProgram({"sh", "-c", "command -v " + name + " >/dev/null"}, status);
    return status == 0;
}

/* The unix milliseconds of "YYYY-MM-DDTHH:MM:SS.mmmZ", and back with a zone offset. */
long long millisecondsOf(const std::string &iso) {
    // The fields are read into a struct tm and turned into seconds with timegm, which takes them
    // as UTC. For example, a text one second and 250 ms past the epoch gives 1250. A field that
    // sscanf does not reach stays zero.
    struct tm t = {};
    int ms = 0;
    sscanf(iso.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
           &t.tm_min, &t.tm_sec, &ms);
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    return static_cast<long long>(timegm(&t)) * 1000 + ms;
}

std::string isoWithOffset(long long milliseconds, int offsetMinutes, const char *zoneFormat) {
    // The instant is shifted by the offset, then printed as a UTC clock, so the text shows local
    // time in that zone. The zone format receives the sign, hours and minutes. "Z" and "" use none
    // of them, and "%c%02d" uses only the hours. So 90 minutes with "%c%02d%02d" ends in +0130,
    // and -120 with "%c%02d" ends in -02.
    const time_t seconds = static_cast<time_t>(milliseconds / 1000 + offsetMinutes * 60);
    struct tm t;
    gmtime_r(&seconds, &t);
    char zone[16] = "";
    snprintf(zone, sizeof zone, zoneFormat, offsetMinutes < 0 ? '-' : '+',
             std::abs(offsetMinutes) / 60, std::abs(offsetMinutes) % 60);
    char text[64];
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%s", t.tm_year + 1900,
             t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
             static_cast<int>(milliseconds % 1000), zone);
    return text;
}

/* The sample decoded once into a recording of ten-second header sets. */
class RivarudazoFormat : public ::testing::Test {
protected:
    // A single decode writes the recording that every replay in the suite reads. The directory
    // lives from the first test to the last, so it is held by a static pointer.
    static void SetUpTestSuite() {
        directory_ = new TempDirectory();
        recording_ = directory_->path() + "/sample.tarnrec";
        const ToolRun run = runTool({"decode", SAMPLE_CAPTURE, "--record", recording_});
        ASSERT_EQ(run.status, 0) << run.err;
    }
    static void TearDownTestSuite() {
        delete directory_;
        directory_ = nullptr;
    }

    // replay comes first and the recording last, after the caller's options.
    static ToolRun replay(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "replay");
        arguments.push_back(recording_);
        return runTool(arguments);
    }

    static TempDirectory *directory_;
    static std::string recording_;
};

TempDirectory *RivarudazoFormat::directory_ = nullptr;
std::string RivarudazoFormat::recording_;

// One decode of the sample in each format: the same headers must come out, and the counters must
// go where each format puts them.
TEST_F(RivarudazoFormat, DecodeWritesTheSameHeadersInEveryFormat) {
    const ToolRun text = runTool({"decode", SAMPLE_CAPTURE});
    const ToolRun csv = runTool({"decode", "-f", "csv", SAMPLE_CAPTURE});
    const ToolRun json = runTool({"decode", "--format=json", SAMPLE_CAPTURE});
    for (const ToolRun *run : {&text, &csv, &json})
        ASSERT_EQ(run->status, 0) << run->err;
    /* Bytes from a file are timed from the start of each run, so only the rest must agree. */
    auto withoutTimes = [](std::vector<Record> records) {
        for (Record &r : records)
            r.erase("time");
        return records;
    };
    const std::vector<Record> fromText = withoutTimes(recordsOfText(text.out));
    // 4870 is the headers count in the counters line below.
    ASSERT_EQ(fromText.size(), 4870u);
    EXPECT_EQ(withoutTimes(recordsOfPlainCsv(csv.out)), fromText);
    EXPECT_EQ(withoutTimes(recordsOfJson(json.out)), fromText);
    /* The first header of the sample, as the generator made it. */
    EXPECT_EQ(linesOf(csv.out).at(1).substr(24),
              ",0,packet,0x0010,0x0015,0x0100,5802C601080228003C3207002F320000,,,,,,,");
    /* The counters are no row: on standard error, the tables stay whole. */
    const std::string counters =
        "bytes 172840  headers 4870  crc errors 31  msb errors 58  junk errors 1750\n";
    EXPECT_NE(text.out.find(counters), std::string::npos);
    // CSV and JSON keep standard output to rows, so the counters are all of standard error, behind
    // the tool's prefix.
    EXPECT_EQ(csv.err, "rivarudazo: " + counters);
    EXPECT_EQ(json.err, "rivarudazo: " + counters);
}

TEST_F(RivarudazoFormat, ReplayKeepsRecordedTimesAndSetTimesInEveryFormat) {
    const ToolRun text = replay({});
    const ToolRun csv = replay({"--format", "csv"});
    const ToolRun json = replay({"-f", "json"});
    for (const ToolRun *run : {&text, &csv, &json})
        ASSERT_EQ(run->status, 0) << run->err;
    const std::vector<Record> fromText = recordsOfText(text.out);
    ASSERT_GT(fromText.size(), 100u);
    // Every header line has packet or datagram between two-space gaps, so the parser found every
    // header and nothing more.
    EXPECT_EQ(fromText.size(),
              countLines(text.out, "  packet  ") + countLines(text.out, "  datagram  "));
    EXPECT_EQ(recordsOfPlainCsv(csv.out), fromText);
    EXPECT_EQ(recordsOfJson(json.out), fromText);
    EXPECT_EQ(linesOf(csv.out).at(0),
              "set_time,time,channel,kind,source,destination,command,data,value_id,value,"
              "field_id,field_name,field_value,unit,text");
    /* Each header lies in the ten seconds before its set's time. */
    for (const Record &r : fromText) {
        const long long age = millisecondsOf(r.at("set_time")) - millisecondsOf(r.at("time"));
        ASSERT_TRUE(age >= 0 && age <= 10000) << r.at("set_time") << " " << r.at("time");
    }
    EXPECT_NE(text.out.find("header sets "), std::string::npos);
    // 24 is the length of the expected prefix, so the header set summary leads standard error.
    EXPECT_EQ(csv.err.compare(0, 24, "rivarudazo: header sets "), 0) << csv.err;
}

/* With --spec, CSV has one row per field of a known packet; Python's csv module reads it back to
 * exactly what JSON Lines says, and the text layout shows the same names and texts. */
TEST_F(RivarudazoFormat, FieldsReadBackWithPythonCsvAndAJsonParser) {
    // A renamed field forces quoting in the CSV, and Python's csv module must read the rows back
    // to what JSON Lines says.
    TempDirectory directory;
    /* The first field of the packets renamed to one with a comma and quotes, so that the CSV
     * must quote it. */
    std::ifstream sourceFile(SAMPLE_SPEC_SOURCE);
    std::string source((std::istreambuf_iterator<char>(sourceFile)),
                       std::istreambuf_iterator<char>());
    // From the first "name" after the packets key through the next closing brace is replaced by a
    // plain name holding a comma and escaped quotes.
    const size_t packets = source.find("\"packets\"");
    const size_t name = source.find("\"name\"", packets);
    const size_t nameEnd = source.find('}', name);
    source.replace(name, nameEnd + 1 - name, "\"name\": \"Flow, \\\"supply\\\"\"");
    const std::string sourcePath =
        directory.write("quoted.json", std::vector<uint8_t>(source.begin(), source.end()));
    const std::string spec = directory.path() + "/quoted.tsf";
    const ToolRun compiled = runTool({"spec", "compile", sourcePath, "-o", spec});
    // On failure, 400 characters of the edited source from the packets key show what was compiled.
    ASSERT_EQ(compiled.status, 0) << compiled.err << source.substr(packets, 400);

    const ToolRun text = replay({"--spec", spec, "--lang", "en"});
    const ToolRun csv = replay({"-f", "csv", "--spec", spec, "--lang", "en"});
    const ToolRun json = replay({"-f", "json", "--spec", spec, "--lang", "en"});
    for (const ToolRun *run : {&text, &csv, &json})
        ASSERT_EQ(run->status, 0) << run->err;
    const std::string csvPath =
        directory.write("out.csv", std::vector<uint8_t>(csv.out.begin(), csv.out.end()));
    // DictReader reads the CSV with newline='', as the csv module needs for quoted fields. The
    // script prints the column names and every row as one JSON object.
    const std::string script = directory.write("read.py", [] {
        const std::string s = "import csv, json, sys\n"
                              "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
                              "    reader = csv.DictReader(f)\n"
                              "    rows = list(reader)\n"
                              "print(json.dumps({'columns': reader.fieldnames, 'rows': rows}))\n";
        return std::vector<uint8_t>(s.begin(), s.end());
    }());
    int status = -1;
    const std::string read = runProgram({"python3", script, csvPath}, status);
    ASSERT_EQ(status, 0) << read;
    const nlohmann::json fromPython = nlohmann::json::parse(read);
    EXPECT_EQ(fromPython["columns"].get<std::vector<std::string>>(), kReplayColumns);

    /* JSON Lines flattened to the CSV's rows: one per field, else one with empty fields. */
    std::vector<nlohmann::ordered_json> fields;
    const std::vector<Record> headers = recordsOfJson(json.out, &fields);
    std::vector<Record> expected;
    size_t quoted = 0, known = 0;
    // Each JSON header becomes a row with every column, empty where absent, then one row per
    // field, or the header row alone when there are no fields.
    for (size_t i = 0; i < headers.size(); i++) {
        Record base;
        for (const std::string &column : kReplayColumns)
            base[column] = headers[i].count(column) ? headers[i].at(column) : "";
        // Every packet carries a fields object, even an empty one; only datagrams may lack it.
        if (base["kind"] == "packet") {
            EXPECT_TRUE(fields[i].is_object()) << i;
        }
        if (!fields[i].is_object() || fields[i].empty()) {
            expected.push_back(base);
            continue;
        }
        known++;
        for (auto field = fields[i].begin(); field != fields[i].end(); ++field) {
            Record row = base;
            row["field_id"] = field.key();
            row["field_name"] = (*field)["name"].get<std::string>();
            // The value is taken as JSON text, and a null value or unit becomes the empty column
            // CSV writes.
            row["field_value"] = (*field)["value"].is_null() ? "" : (*field)["value"].dump();
            row["unit"] = (*field)["unit"].is_null() ? "" : (*field)["unit"].get<std::string>();
            row["text"] = (*field)["text"].get<std::string>();
            // Counts rows carrying the renamed field, so the quoted name was really written and
            // read.
            quoted += row["field_name"] == "Flow, \"supply\"";
            expected.push_back(row);
        }
    }
    EXPECT_GT(known, 20u);
    EXPECT_GT(quoted, 0u);
    const nlohmann::json &rows = fromPython["rows"];
    ASSERT_EQ(rows.size(), expected.size());
    size_t mismatches = 0;
    for (size_t i = 0; i < rows.size(); i++) {
        for (const std::string &column : kReplayColumns) {
            const std::string got = rows[i][column].get<std::string>();
            const std::string &want = expected[i][column];
            /* JSON writes numbers in its own way: 21.0 may come back as 21.0 or 21. */
            const bool same = column == "field_value" && !got.empty() && !want.empty()
                                  ? std::stod(got) == std::stod(want)
                                  : got == want;
            // Only the first five mismatches are reported, but every one is counted.
            if (!same && mismatches++ < 5)
                ADD_FAILURE() << "row " << i << " " << column << ": csv '" << got << "', json '"
                              << want << "'";
        }
    }
    EXPECT_EQ(mismatches, 0u);

    /* The text layout: the same headers, each known packet with "name: text" per field. */
    std::vector<std::vector<std::string>> fieldLines;
    // The text layout must hold the same headers, each known packet followed by its device line
    // and then one "name: text" line per field, in JSON's order.
    const std::vector<Record> fromText = recordsOfText(text.out, &fieldLines);
    ASSERT_EQ(fromText.size(), headers.size());
    for (size_t i = 0; i < headers.size(); i++) {
        if (!fields[i].is_object() || fields[i].empty()) continue;
        std::vector<std::string> lines;
        for (auto field = fields[i].begin(); field != fields[i].end(); ++field)
            lines.push_back((*field)["name"].get<std::string>() + ": " +
                            (*field)["text"].get<std::string>());
        // The device line comes first, so the field lines start at index 1.
        ASSERT_EQ(fieldLines[i].size(), lines.size() + 1) << i; /* and the device line */
        EXPECT_EQ(std::vector<std::string>(fieldLines[i].begin() + 1, fieldLines[i].end()), lines)
            << i;
    }
}

/* Names with line ends and other control characters cannot break the text layout's lines or
 * reach the terminal: they show escaped, and the other formats keep them as they are. */
TEST_F(RivarudazoFormat, TextEscapesControlCharactersInNames) {
    // A specification whose unit text, device names and field names hold line ends, tabs, escape
    // sequences, DEL and a C1 control, plus non-ASCII letters that must pass unchanged.
    TempDirectory directory;
    const std::string source = R"({"units": [{"unit": 1, "code": "u", "text": " \u0007u"}],
        "devices": [{"selfAddress": "0x0010", "name": "Boiler\r\n2026-01-01 00:00:00.000  ch 0"},
                    {"selfAddress": "0x0015", "name": "Back\\slash\tTab\u007f\u0085 Ünï"}],
        "packets": [{"destinationAddress": "0x0015", "sourceAddress": "0x0010",
                     "command": "0x0100", "fields": [
          {"id": "flow", "name": "Flow\n\u001b[31mred", "bytes": [0]},
          {"id": "unit", "name": "Unit", "unit": "u", "bytes": [1]}]}]})";
    const std::string sourcePath =
        directory.write("controls.json", std::vector<uint8_t>(source.begin(), source.end()));
    const std::string spec = directory.path() + "/controls.tsf";
    const ToolRun compiled = runTool({"spec", "compile", sourcePath, "-o", spec});
    ASSERT_EQ(compiled.status, 0) << compiled.err;

    const ToolRun text = runTool({"decode", SAMPLE_CAPTURE, "--spec", spec});
    ASSERT_EQ(text.status, 0) << text.err;
    // Counts header lines of the one packet the specification describes.
    const size_t known = countLines(text.out, "0x0010 -> 0x0015  cmd 0x0100");
    ASSERT_GT(known, 10u);
    /* Each header one line, each known packet a device line and two field lines, the counters. */
    EXPECT_EQ(countLines(text.out, ""), 4870u + 3 * known + 1);
    // None of these control bytes appears raw, nor below the UTF-8 form of U+0085.
    EXPECT_EQ(text.out.find_first_of("\r\t\x07\x1b\x7f"), std::string::npos);
    EXPECT_EQ(text.out.find("\xC2\x85"), std::string::npos);
    // Each known packet's device line shows both names with their controls written as escapes.
    EXPECT_EQ(countLines(text.out, "    Tarn 0: Boiler\\r\\n2026-01-01 00:00:00.000  ch 0 => "
                                   "Back\\\\slash\\tTab\\x7F\\xC2\\x85 Ünï"),
              known)
        << text.out.substr(0, 600);
    EXPECT_EQ(countLines(text.out, "      Flow\\n\\x1B[31mred: "), known);
    EXPECT_EQ(countLines(text.out, "      Unit: "), known);
    EXPECT_EQ(countLines(text.out, " \\x07u"), known);

    /* JSON Lines carries the names themselves. */
    const ToolRun json = runTool({"decode", "-f", "json", SAMPLE_CAPTURE, "--spec", spec});
    ASSERT_EQ(json.status, 0) << json.err;
    std::vector<nlohmann::ordered_json> fields;
    recordsOfJson(json.out, &fields);
    size_t named = 0;
    for (const nlohmann::ordered_json &f : fields)
        named += f.is_object() && f.contains("flow") && f["flow"]["name"] == "Flow\n\x1b[31mred";
    EXPECT_EQ(named, known);
}

// Each filter's expected rows are computed from the unfiltered CSV with a predicate, then compared
// with the filtered CSV and JSON runs.
TEST_F(RivarudazoFormat, HeaderFiltersKeepExactlyTheMatchingHeaders) {
    const std::vector<Record> all = recordsOfPlainCsv(replay({"-f", "csv"}).out);
    ASSERT_GT(all.size(), 100u);
    // The address and command columns are hexadecimal text, parsed in base 16.
    auto number = [](const Record &r, const char *column) {
        return std::stoul(r.at(column), nullptr, 16);
    };
    struct Case {
        std::vector<std::string> arguments;
        std::function<bool(const Record &)> passes;
    };
    // value/mask keeps a header when its bits under the mask equal the value. 0x7E10/0xFFF0 keeps
    // sources 0x7E10 to 0x7E1F, and 0/0 masks every bit away, so it keeps everything.
    const Case cases[] = {
        {{"--source", "0x7E10/0xFFF0"},
         [&](const Record &r) { return (number(r, "source") & 0xFFF0) == 0x7E10; }},
        {{"--destination", "0x0015"},
         [&](const Record &r) { return number(r, "destination") == 0x15; }},
        {{"--destination", "21"}, /* decimal */
         [&](const Record &r) { return number(r, "destination") == 0x15; }},
        {{"--kind", "datagram"}, [](const Record &r) { return r.at("kind") == "datagram"; }},
        {{"--kind", "packet", "--command", "0x0100"},
         [&](const Record &r) {
             return r.at("kind") == "packet" && number(r, "command") == 0x100;
         }},
        {{"--source", "0x10", "--destination", "0x15", "--command", "0x0100/0xFF00"},
         [&](const Record &r) {
             return number(r, "source") == 0x10 && number(r, "destination") == 0x15 &&
                    (number(r, "command") & 0xFF00) == 0x100;
         }},
        {{"--source", "0/0"}, [](const Record &) { return true; }},
    };
    for (const Case &c : cases) {
        std::vector<std::string> arguments = c.arguments;
        std::string shown;
        for (const std::string &a : arguments)
            shown += a + " ";
        std::vector<Record> expected;
        for (const Record &r : all)
            if (c.passes(r)) expected.push_back(r);
        // An empty expectation would let a filter that drops everything pass.
        EXPECT_FALSE(expected.empty()) << shown;
        for (const char *format : {"csv", "json"}) {
            arguments = c.arguments;
            arguments.insert(arguments.end(), {"-f", format});
            const ToolRun run = replay(arguments);
            ASSERT_EQ(run.status, 0) << shown << run.err;
            EXPECT_EQ(std::string(format) == "csv" ? recordsOfPlainCsv(run.out)
                                                   : recordsOfJson(run.out),
                      expected)
                << shown << format;
        }
    }
    /* decode filters the same way. */
    const std::vector<Record> datagrams =
        recordsOfText(runTool({"decode", "--kind", "datagram", SAMPLE_CAPTURE}).out);
    ASSERT_FALSE(datagrams.empty());
    for (const Record &r : datagrams)
        EXPECT_EQ(r.at("kind"), "datagram");
}

// The set times in order, taken where set_time changes; the rows come grouped by set.
TEST_F(RivarudazoFormat, TimeRangeSkipsWholeHeaderSets) {
    const std::vector<Record> all = recordsOfPlainCsv(replay({"-f", "csv"}).out);
    std::vector<std::string> setTimes;
    for (const Record &r : all)
        if (setTimes.empty() || setTimes.back() != r.at("set_time"))
            setTimes.push_back(r.at("set_time"));
    ASSERT_GE(setTimes.size(), 8u);
    // --from is inclusive and --to exclusive, so the third, fourth and fifth sets are expected and
    // the sixth is not.
    const long long from = millisecondsOf(setTimes[2]), to = millisecondsOf(setTimes[5]);
    std::vector<Record> expected;
    for (const Record &r : all)
        if (millisecondsOf(r.at("set_time")) >= from && millisecondsOf(r.at("set_time")) < to)
            expected.push_back(r);
    /* The same instants written in the forms the options take. */
    const std::vector<std::pair<std::string, std::string>> forms = {
        {isoWithOffset(from, 0, "Z"), isoWithOffset(to, 0, "Z")},
        {isoWithOffset(from, 0, ""), isoWithOffset(to, 0, "")},
        {isoWithOffset(from, 60, "%c%02d:%02d"), isoWithOffset(to, 90, "%c%02d%02d")},
        {isoWithOffset(from, -300, "%c%02d:%02d"), isoWithOffset(to, -120, "%c%02d")},
    };
    for (const auto &[fromText, toText] : forms) {
        const ToolRun run = replay({"-f", "csv", "--from", fromText, "--to", toText});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(recordsOfPlainCsv(run.out), expected) << fromText << " " << toText;
    }
    /* Whole days, and the edges: from is in, to is out. */
    EXPECT_EQ(recordsOfPlainCsv(replay({"-f", "csv", "--from", "2000-01-01"}).out), all);
    EXPECT_TRUE(recordsOfPlainCsv(replay({"-f", "csv", "--to", "2000-01-01"}).out).empty());
    // The last set's own time as --from keeps that set. The first set's time as --to keeps
    // nothing.
    const std::vector<Record> last =
        recordsOfPlainCsv(replay({"-f", "csv", "--from", setTimes.back()}).out);
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(last.front().at("set_time"), setTimes.back());
    EXPECT_TRUE(recordsOfPlainCsv(replay({"-f", "csv", "--to", setTimes.front()}).out).empty());
}

// Each command line must fail with status 2 and exactly one line on standard error, naming the
// argument at fault.
TEST(RivarudazoOptions, BadArgumentsNameTheArgumentAndExitWithUsage) {
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    const Case cases[] = {
        {{"decode", "--format", "xml"}, "--format needs text, csv or json, not 'xml'"},
        {{"decode", "-f"}, "-f needs a value"},
        {{"decode", "--record"}, "--record needs a value"},
        {{"decode", "-x"}, "unknown option -x"},
        {{"decode", "--bogus=1"}, "unknown option --bogus"},
        {{"decode", "--source", "0x10000"}, "--source needs a number"},
        {{"decode", "--destination", "0x10/0xZZ"}, "--destination needs a number"},
        {{"decode", "--command", "-1"}, "--command needs a number"},
        {{"decode", "--kind", "frame"}, "--kind needs packet or datagram, not 'frame'"},
        {{"decode", "a", "b"}, "decode takes one input"},
        {{"decode", "--from", "2026-01-01"}, "unknown option --from"},
        {{"replay", "--from", "2026-02-30", "x"}, "--from needs an ISO 8601 time"},
        {{"replay", "--to", "2026-12-12T24:00", "x"}, "--to needs an ISO 8601 time"},
        {{"replay", "--to", "2026-12-12T10:00+25:00", "x"}, "--to needs an ISO 8601 time"},
        {{"replay", "--from", "yesterday", "x"}, "--from needs an ISO 8601 time"},
        {{"spec", "check", "--bogus"}, "unknown option --bogus"},
    };
    for (const Case &c : cases)
        testsupport::expectOneLineError({c.arguments, 2, "rivarudazo: " + c.message});
}

// --version, each command's help, the end of options and late options.
TEST(RivarudazoOptions, VersionHelpAndTheEndOfOptions) {
    const ToolRun version = runTool({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "rivarudazo " RIVA_PROJECT_VERSION "\n");
    for (const char *command : {"decode", "replay"}) {
        const ToolRun help = runTool({command, "-h"});
        EXPECT_EQ(help.status, 0);
        EXPECT_NE(help.out.find("--format FORMAT"), std::string::npos) << command;
        EXPECT_NE(help.out.find("field_id,field_name,field_value,unit,text"), std::string::npos);
        EXPECT_NE(help.out.find("Exit status: 0"), std::string::npos);
    }
    /* After --, an option's name is a file's. */
    const ToolRun file = runTool({"replay", "--", "--help"});
    EXPECT_EQ(file.status, 1);
    EXPECT_EQ(file.err, "rivarudazo: cannot open --help: No such file or directory\n");
    /* Options may follow the operands. */
    const ToolRun late = runTool({"decode", SAMPLE_CAPTURE, "--kind", "datagram", "-f", "json"});
    EXPECT_EQ(late.status, 0) << late.err;
    EXPECT_EQ(late.out.compare(0, 9, "{\"time\":\""), 0);
    EXPECT_EQ(late.out.find("\"kind\":\"packet\""), std::string::npos);
}

/* The tool with its standard output on a pipe that the test closes after the first line, as
 * "| head -1" does: the tool ends quietly with status 0. */
TEST_F(RivarudazoFormat, AReaderThatGoesAwayEndsTheRunQuietly) {
    // Each run writes far more than a pipe holds, so the tool is still writing when the reader
    // goes away.
    std::vector<std::vector<std::string>> runs = {
        {"decode", SAMPLE_CAPTURE},
        {"decode", "-f", "csv", SAMPLE_CAPTURE, "--spec", SAMPLE_SPEC},
        {"decode", "-f", "json", SAMPLE_CAPTURE},
        {"replay", "-f", "csv"},
        {"replay"},
    };
    /* The recording thirty times over: far more than a pipe holds. */
    for (std::vector<std::string> &run : runs)
        if (run[0] == "replay") run.insert(run.end(), 30, recording_);
    for (const std::vector<std::string> &arguments : runs) {
        int pipeEnds[2];
        ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
        char errName[] = "/tmp/rivarudazo-errXXXXXX";
        const int err = mkostemp(errName, O_CLOEXEC);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
        /* The test runner may ignore SIGPIPE; the tool must not rely on either. */
        posix_spawnattr_t attributes;
        // POSIX_SPAWN_SETSIGDEF resets SIGPIPE to its default in the child. Left there, it would
        // kill the tool, which the WIFEXITED check rejects.
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
        std::vector<std::string> command =
            testsupport::ownProgramCommand(RIVARUDAZO_TOOL, arguments);
        std::vector<char *> argv = testsupport::argumentVector(command);
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        // Only the child holds the write end, so closing the read end below leaves its writes
        // without a reader.
        close(pipeEnds[1]);
        std::string first;
        char c;
        // Reads one byte at a time up to the first newline, so nothing past the first line is
        // taken.
        while (read(pipeEnds[0], &c, 1) == 1 && c != '\n')
            first += c;
        close(pipeEnds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        lseek(err, 0, SEEK_SET);
        const std::string errText = testsupport::slurp(err);
        unlink(errName);
        const std::string shown = arguments[0] + " " + arguments[1];
        EXPECT_FALSE(first.empty()) << shown;
        // WTERMSIG is printed only to name the signal when the tool was killed.
        EXPECT_TRUE(WIFEXITED(status)) << shown << " signal " << WTERMSIG(status);
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << shown;
        EXPECT_EQ(errText, "") << shown;
    }
}

// Writing to /dev/full fails, and the tool must report it and exit 1.
TEST(RivarudazoOptions, AnOutputThatCannotBeWrittenIsAFailure) {
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0) GTEST_SKIP() << "no /dev/full";
    /* ToolProcess sends stdout to a file; run through sh to point it at /dev/full instead. */
    close(full);
    int status = -1;
    // "$@" runs the tool. 2>&1 comes before >/dev/full, so its standard error reaches the captured
    // output and only standard output hits /dev/full. The echo adds the status, and sh itself
    // exits 0.
    std::vector<std::string> command = {"sh", "-c", "\"$@\" 2>&1 >/dev/full; echo \" status $?\"",
                                        "sh"};
    for (const std::string &word :
         testsupport::ownProgramCommand(RIVARUDAZO_TOOL, {"decode", "-f", "csv", SAMPLE_CAPTURE}))
        command.push_back(word);
    const std::string out = runProgram(command, status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "rivarudazo: cannot write standard output: No space left on device\n"
                   " status 1\n");
}

// groff with -ww reports every warning. Its standard error is captured and its standard output
// dropped, so any warning fails the test. mandoc lint is used only when groff is missing.
TEST(RivarudazoManPage, RendersWithoutWarnings) {
    int status = -1;
    if (haveProgram("groff")) {
        const std::string out = runProgram(
            {"sh", "-c", "groff -man -Tutf8 -ww \"$0\" 2>&1 >/dev/null", RIVARUDAZO_MAN_PAGE},
            status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out, "");
        // col -b removes the overstrikes that bold and underline leave, so the words can be
        // searched as plain text.
        const std::string text = runProgram(
            {"sh", "-c", "groff -man -Tutf8 \"$0\" 2>/dev/null | col -b", RIVARUDAZO_MAN_PAGE},
            status);
        for (const char *word : {"decode", "replay", "stats", "plot", "spec compile", "--format",
                                 "--from", "EXIT STATUS"})
            EXPECT_NE(text.find(word), std::string::npos) << word;
    } else if (haveProgram("mandoc")) {
        const std::string out =
            runProgram({"sh", "-c", "mandoc -Tlint \"$0\" 2>&1", RIVARUDAZO_MAN_PAGE}, status);
        EXPECT_EQ(out, "");
    } else {
        GTEST_SKIP() << "neither groff nor mandoc";
    }
}

/* The manual is the one source: every option that a command's --help names is in it. */
TEST(RivarudazoManPage, NamesEveryOptionThatTheHelpNames) {
    // The manual writes hyphens as roff escapes. Turning them back into plain hyphens makes option
    // names found in help match.
    std::ifstream page(RIVARUDAZO_MAN_PAGE);
    std::string manual((std::istreambuf_iterator<char>(page)), {});
    for (size_t at; (at = manual.find("\\-")) != std::string::npos;)
        manual.replace(at, 2, "-");
    /* spec's only option is -o. */
    const std::vector<std::vector<std::string>> commands = {
        {"decode", "--help"}, {"replay", "--help"}, {"stats", "--help"}, {"plot", "--help"},
        {"--help"}};
    for (const std::vector<std::string> &command : commands) {
        const ToolRun help = runTool(command);
        ASSERT_EQ(help.status, 0) << command[0];
        std::set<std::string> options;
        // Collects every -- followed by letters, digits or hyphens. A bare -- has nothing after
        // it, so end stays at at + 2 and it is skipped.
        for (size_t at = 0; (at = help.out.find("--", at)) != std::string::npos;) {
            size_t end = at + 2;
            while (end < help.out.size() && (std::isalnum(static_cast<unsigned char>(help.out[end])) ||
                                             help.out[end] == '-'))
                end++;
            if (end > at + 2) options.insert(help.out.substr(at, end - at));
            at = end;
        }
        EXPECT_FALSE(options.empty()) << command[0];
        for (const std::string &option : options)
            EXPECT_NE(manual.find(option), std::string::npos)
                << command[0] << " --help names " << option << ", the manual does not";
    }
}

} // namespace

// Each day gives three seconds: its first, its last, and 45296, which is 12:34:56. Days run one
// past each end of the range, and seconds outside it are skipped.
TEST(RivarudazoCalendar, AgreesWithTheCLibraryAndReadsBackThroughParseTime) {
    /* Every day's first and last second from 1900 to 2400 where time_t reaches (32 bits on some
     * machines), leap days and century years among them, and a few seconds before 1970. */
    const long long first = sizeof(time_t) < 8 ? -2147483648LL : -2208988800LL;
    const long long last = sizeof(time_t) < 8 ? 2147483647LL : 13569465600LL;
    unsigned checked = 0;
    for (long long day = first / 86400 - 1; day <= last / 86400 + 1; day++) {
        for (const long long second : {day * 86400, day * 86400 + 86399, day * 86400 + 45296}) {
            if (second < first || second > last) continue;
            const time_t asTime = static_cast<time_t>(second);
            struct tm expected;
            ASSERT_NE(gmtime_r(&asTime, &expected), nullptr);
            const rivarudazo::UtcTime utc = rivarudazo::utcTimeOf(second);
            ASSERT_EQ(std::vector<int>({utc.year, utc.month, utc.day, utc.hour, utc.minute,
                                        utc.second}),
                      std::vector<int>({expected.tm_year + 1900, expected.tm_mon + 1,
                                        expected.tm_mday, expected.tm_hour, expected.tm_min,
                                        expected.tm_sec}))
                << second;
            char text[32];
            std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.year,
                          utc.month, utc.day, utc.hour, utc.minute, utc.second);
            const std::optional<double> parsed = rivarudazo::parseTime(text);
            ASSERT_TRUE(parsed.has_value()) << text;
            // Adding kZelAbsoluteTimeIntervalSince1970 moves parseTime's result onto Unix seconds
            // for the comparison.
            ASSERT_EQ(*parsed + kZelAbsoluteTimeIntervalSince1970, static_cast<double>(second))
                << text;
            checked++;
        }
    }
    // Even the 32-bit range gives well over 100000 checks, so a loop that skipped most seconds
    // would fail.
    EXPECT_GT(checked, 100000u);
}
