/*
 * OutputFile.h: how the tool writes a whole document to the file that -o names.
 *
 *   -  or /dev/stdout        standard output, as it is (a pipe, a terminal or a file)
 *   a device, FIFO or socket  written through in place; the node itself is left alone
 *   a regular file, or none   a temporary file in the target's own directory, written, made
 *                             durable and renamed over the target; an existing target keeps its
 *                             mode, and stays untouched unless the whole new document is in place
 *   a symbolic link           followed to its target, which is then one of the above: the link
 *                             stays and the file it points to gets the document
 */
#ifndef RIVARUDAZO_OUTPUT_FILE_H
#define RIVARUDAZO_OUTPUT_FILE_H

#include <cstddef>
#include <string>

namespace rivarudazo {

/* One document's way to its file: open() before the work, so that a place that cannot be
 * written fails early, then commit() with the whole document. Errors come back as a reason
 * ("No space left on device"), empty for none. Destroyed before a commit, it leaves the target
 * as it was. */
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    ~OutputFile();

    std::string open(const std::string &path);
    std::string commit(const void *bytes, size_t size);

private:
    std::string target_, temporary_;
    int descriptor_ = -1;
    bool standardOutput_ = false;
};

/* True when path names standard output: "-" or "/dev/stdout". */
bool isStandardOutputName(const std::string &path);

} // namespace rivarudazo

#endif
