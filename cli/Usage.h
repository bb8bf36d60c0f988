// Command-line mistakes said so that the user can act on them: a command
// word that names no command is reported as such with the nearest one, and
// --json is honoured even when the command line does not parse.
#ifndef PBBA_CLI_USAGE_H_
#define PBBA_CLI_USAGE_H_

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace pbba::cli {

// The name among names closest to word (edit distance, a prefix counting as
// close), or "" when none is close enough to be what was meant.
std::string NearestName(const std::string& word, const std::vector<std::string>& names);

// When args (the command line without the program name) hold a word where a
// command of app or of one of its commands is expected and no command has
// that name: "unknown command "X" ...", with the nearest name and the list
// of commands at that level. "" otherwise.
std::string UnknownCommand(const CLI::App& app, const std::vector<std::string>& args);

// When args hold an option that no option of the command it is given to
// (or of a command above it) spells: "unknown option "--jason"; did you
// mean "--json"?". "" otherwise.
std::string UnknownOption(const CLI::App& app, const std::vector<std::string>& args);

// What pbba alone prints: the usage line and each command with the first
// clause of its description.
std::string ShortUsage(const CLI::App& app);

// Whether --json is among args (before a "--").
bool WantsJson(const std::vector<std::string>& args);

// Prints a usage error (one JSON document on standard output with --json,
// else a line on standard error) and returns kExitUsage.
int UsageError(bool json, const std::string& message);

}  // namespace pbba::cli

#endif  // PBBA_CLI_USAGE_H_
