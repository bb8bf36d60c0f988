/*
 * Finds the mistyped word in a raw command line and words a helpful message about it, using a
 * CLI11 command tree only as a table of names. UnknownOption and UnknownCommand both walk the
 * words from left to right, step down a level at each command word and jump over the value of an
 * option that requires one. Options are looked up in the current command and then in its parents.
 * Both hand their candidates to NearestName for the suggestion and return "" when they find
 * nothing to report. UsageError then prints a message as text or JSON, and ShortUsage lists the
 * commands from the same tree.
 */
#include "cli/Usage.h"

#include <algorithm>
#include <iostream>

#include "cli/Cli.h"
#include "cli/Output.h"
#include "cli/Session.h"

namespace pbba::cli {

namespace {

// Levenshtein distance kept in one row: after pass i, row[j] is the cost of turning the first i
// characters of a into the first j of b. Two swapped letters cost 2, so "sttaus" is 2 away from
// "status". The comparison is by byte and case-sensitive.
size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  // The row for an empty a: reaching j characters takes j insertions.
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Saved before it is overwritten, because the next column needs this old value as its
      // diagonal.
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The option of app, or of an app it falls through to, that name spells.
const CLI::Option* FindOption(const CLI::App* app, const std::string& name) {
  // The nearest level wins. The lookup that does not throw is needed because a miss is normal here
  // and moves the search to the parent.
  for (; app != nullptr; app = app->get_parent()) {
    if (const CLI::Option* opt = app->get_option_no_throw(name)) return opt;
  }
  return nullptr;
}

// The names an option of app, or of an app it falls through to, is spelt
// by: "--json", "-v".
std::vector<std::string> OptionNames(const CLI::App* app) {
  std::vector<std::string> names;
  for (; app != nullptr; app = app->get_parent()) {
    for (const CLI::Option* opt : app->get_options()) {
      // CLI11 keeps names without their dashes; they are put back so that candidates compare with
      // what the user typed. A positional has neither kind of name and adds nothing.
      for (const std::string& l : opt->get_lnames()) names.push_back("--" + l);
      for (const std::string& s : opt->get_snames()) names.push_back("-" + s);
    }
  }
  return names;
}

// True when arg ("--json", "-vq", "--node=x") spells options of app.
bool KnownOption(const CLI::App* app, const std::string& arg) {
  // "--node=x" is looked up as "--node"; without an equals sign the whole word is kept.
  const std::string name = arg.substr(0, arg.find('='));
  if (FindOption(app, name) != nullptr) return true;
  // Short flags given together ("-vv", "-qy").
  if (name.size() > 2 && name[1] != '-') {
    // Every letter must be a known short option: "-qy" needs both -q and -y.
    for (size_t i = 1; i < name.size(); ++i) {
      if (FindOption(app, std::string("-") + name[i]) == nullptr) return false;
    }
    return true;
  }
  return false;
}

// The first clause of a command's description, at most about 60
// characters, cut at a word.
std::string Summary(const std::string& description) {
  std::string text = description.substr(0, description.find_first_of(";\n"));
  constexpr size_t kWidth = 60;
  if (text.size() > kWidth) {
    // The search starts at index 60, so a space there lets a full 60 characters stay. Text without
    // a space is cut hard at 60. The dots come on top, which makes 64 the longest result.
    const size_t cut = text.rfind(' ', kWidth);
    text = text.substr(0, cut == std::string::npos ? kWidth : cut);
    while (!text.empty() && (text.back() == ',' || text.back() == '(')) text.pop_back();
    text += " ...";
  }
  return text;
}

}  // namespace

std::string UnknownOption(const CLI::App& app, const std::vector<std::string>& args) {
  const CLI::App* level = &app;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    // A lone "-" is not treated as an option.
    if (arg.size() > 1 && arg[0] == '-') {
      if (!KnownOption(level, arg)) {
        const std::string name = arg.substr(0, arg.find('='));
        std::string message = "unknown option \"" + name + "\"";
        const std::string nearest = NearestName(name, OptionNames(level));
        if (!nearest.empty()) message += "; did you mean \"" + nearest + "\"?";
        return message;
      }
      // Skips the next word when the option requires a value, so that a value is not taken for a
      // command or an option. Flags require none, and grouped flags such as "-vq" are not found by
      // FindOption, so nothing is skipped for them.
      if (arg.find('=') == std::string::npos) {
        const CLI::Option* opt = FindOption(level, arg);
        if (opt != nullptr && opt->get_items_expected_min() > 0) ++i;
      }
      continue;
    }
    // The filter that accepts everything is needed: without a filter CLI11 returns only the
    // subcommands already parsed. A word that matches none is passed over here and left to
    // UnknownCommand.
    for (const CLI::App* sub : level->get_subcommands([](const CLI::App*) { return true; })) {
      if (sub->check_name(arg)) {
        level = sub;
        break;
      }
    }
  }
  return "";
}

std::string ShortUsage(const CLI::App& app) {
  std::string out = "usage: " + app.get_name() + " [GLOBAL OPTIONS] COMMAND [ARGS]\n\ncommands:\n";
  size_t width = 0;
  const auto subs = app.get_subcommands([](const CLI::App*) { return true; });
  for (const CLI::App* sub : subs) width = std::max(width, sub->get_name().size());
  for (const CLI::App* sub : subs) {
    std::string name = sub->get_name();
    // Pads with spaces so the descriptions line up; width is the longest name, so no name is cut.
    name.resize(width, ' ');
    out += "  " + name + "  " + Summary(sub->get_description()) + "\n";
  }
  return out + "\nRun " + app.get_name() + " --help for the global options, " + app.get_name() +
         " COMMAND --help for a command's.\n";
}

std::string NearestName(const std::string& word, const std::vector<std::string>& names) {
  std::string best;
  size_t bestDistance = 0;
  for (const std::string& name : names) {
    size_t d = EditDistance(word, name);
    // A typed prefix of two or more characters counts as at most 1 away: "prov" is 5 edits from
    // "provision" but is still suggested. The minimum keeps an exact match at 0.
    if (word.size() >= 2 && name.compare(0, word.size(), word) == 0) d = std::min<size_t>(d, 1);
    // The strict comparison keeps the earlier name on a tie, so the order of names matters.
    if (best.empty() || d < bestDistance) {
      best = name;
      bestDistance = d;
    }
  }
  // The tolerance is 2 edits for words of up to 8 characters and grows by one for every three
  // more: 9 characters allow 3, 12 allow 4.
  const size_t allowed = std::max<size_t>(2, word.size() / 3);
  return !best.empty() && bestDistance <= allowed ? best : "";
}

std::string UnknownCommand(const CLI::App& app, const std::vector<std::string>& args) {
  const CLI::App* level = &app;
  std::string path = app.get_name();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    if (arg.size() > 1 && arg[0] == '-') {
      // An option; its value is the next word unless given as --name=value.
      if (arg.find('=') == std::string::npos) {
        // An option that is not found is passed over as if it took no value; naming it is the work
        // of UnknownOption.
        const CLI::Option* opt = FindOption(level, arg);
        if (opt != nullptr && opt->get_items_expected_min() > 0) ++i;
      }
      continue;
    }
    std::vector<std::string> names;
    const CLI::App* next = nullptr;
    for (const CLI::App* sub : level->get_subcommands([](const CLI::App*) { return true; })) {
      names.push_back(sub->get_name());
      if (sub->check_name(arg)) next = sub;
    }
    // Without subcommands at this level, the word is an argument and the search ends.
    if (names.empty()) return "";  // a leaf command's own arguments
    if (next != nullptr) {
      level = next;
      // Collects the commands passed so far, so the message names the level: "stamp shw" is
      // reported under "stamp", with that command's own subcommands listed.
      path += " " + arg;
      continue;
    }
    std::string message = path + ": unknown command \"" + arg + "\"";
    const std::string nearest = NearestName(arg, names);
    if (!nearest.empty()) message += "; did you mean \"" + nearest + "\"?";
    std::string list;
    for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
    return message + " (commands: " + list + ")";
  }
  return "";
}

// Reads the raw words, so it works when parsing has failed. Only the exact word counts, not
// "--json=true", and words after "--" are ignored.
bool WantsJson(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--") return false;
    if (arg == "--json") return true;
  }
  return false;
}

// The JSON document replaces the text entirely; the exit status is the same in both cases.
int UsageError(bool json, const std::string& message) {
  if (json) {
    PrintJson(ErrorJson(message, "", nlohmann::json::array(), "", /*usageError=*/true));
  } else {
    std::cerr << message << "\nRun with --help for more information.\n";
  }
  return kExitUsage;
}

}  // namespace pbba::cli
