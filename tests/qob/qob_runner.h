// Running the real qob binary in a project folder, and the stand-in tools
// the end-to-end tests put on its PATH.
#pragma once

#include <string>
#include <vector>

namespace qob_test {

// s as one single-quoted shell word.
std::string Quote(const std::string &s);

struct QobRun {
    int status = -1;   // exit status
    std::string out;   // standard output
};

// Runs command with the shell in dir, PATH prefixed with path_first (when
// given); returns its exit status and standard output.
QobRun Shell(const std::string &dir, const std::string &command, const std::string &path_first = "");

// Runs qob with args (each one word) in dir.
QobRun Qob(const std::string &dir, const std::vector<std::string> &args, const std::string &path_first = "");

// The lines of a text, without their line feeds.
std::vector<std::string> Lines(const std::string &text);

// Writes an executable file.
void WriteScript(const std::string &path, const std::string &body);

}  // namespace qob_test
