// The field lists of doc/pbba-json.md as a checker: a document of a
// command must hold every field its list names, with the type it names,
// and nothing the list leaves out. An object whose list names no fields of
// it (a stamp by file name) may hold anything.
#ifndef PBBA_TESTS_CLI_JSON_SCHEMA_H_
#define PBBA_TESTS_CLI_JSON_SCHEMA_H_

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pbba::test {

// Field path ("devices[].mount_path") to type ("string").
using JsonSchema = std::map<std::string, std::string>;

// Every "```schema NAME" block of the document, by NAME; "+ OTHER" lines
// take OTHER's fields, and the elements of a list whose fields are listed
// ("a[].b") are objects.
inline std::map<std::string, JsonSchema> ReadJsonSchemas(const std::string& markdown) {
  std::map<std::string, JsonSchema> out;
  std::map<std::string, std::vector<std::string>> includes;
  std::istringstream in(markdown);
  std::string line, current;
  while (std::getline(in, line)) {
    if (current.empty()) {
      if (line.rfind("```schema ", 0) == 0) {
        current = line.substr(10);
        out[current];
      }
      continue;
    }
    if (line.rfind("```", 0) == 0) {
      current.clear();
      continue;
    }
    std::istringstream words(line);
    std::string path, type;
    words >> path >> type;
    if (path == "+") {
      includes[current].push_back(type);
    } else if (!path.empty()) {
      out[current][path] = type;
    }
  }
  // A field of a list's elements ("a[].b") makes them objects.
  for (auto& [name, fields] : out) {
    std::vector<std::string> parents;
    for (const auto& field : fields) {
      const size_t at = field.first.rfind("[].");
      if (at != std::string::npos) parents.push_back(field.first.substr(0, at + 2));
    }
    for (const std::string& p : parents) fields.emplace(p, "object");
  }
  for (const auto& [name, others] : includes) {
    for (const std::string& other : others) {
      for (const auto& field : out[other]) out[name].insert(field);
    }
  }
  return out;
}

inline std::map<std::string, JsonSchema> ReadJsonSchemaFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return ReadJsonSchemas(text.str());
}

inline std::string JsonTypeOf(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean:
      return "boolean";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer";
    case nlohmann::json::value_t::number_float:
      return "number";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::null:
      return "null";
    default:
      return "other";
  }
}

namespace detail {

inline void CheckValue(const JsonSchema& schema, const std::string& path, const nlohmann::json& v,
                       std::vector<std::string>* faults) {
  auto want = schema.find(path);
  if (want == schema.end()) {
    faults->push_back(path + ": not documented");
    return;
  }
  const std::string got = JsonTypeOf(v);
  // An integer is a number too.
  if (got != want->second && !(want->second == "number" && got == "integer")) {
    faults->push_back(path + ": " + got + ", documented as " + want->second);
    return;
  }
  if (v.is_array()) {
    for (const auto& e : v) CheckValue(schema, path + "[]", e, faults);
  } else if (v.is_object()) {
    const std::string prefix = path.empty() ? "" : path + ".";
    bool listed = false;
    for (const auto& [field, type] : schema) {
      if (field.size() <= prefix.size() || field.compare(0, prefix.size(), prefix) != 0) continue;
      const std::string rest = field.substr(prefix.size());
      if (rest.find_first_of(".[") != std::string::npos) continue;
      listed = true;
      if (!v.contains(rest)) faults->push_back(field + ": missing");
    }
    if (!listed && !path.empty()) return;
    for (const auto& [key, value] : v.items()) CheckValue(schema, prefix + key, value, faults);
  }
}

}  // namespace detail

// What is wrong with the document against the schema, one fault per line;
// empty when it matches.
inline std::vector<std::string> SchemaFaults(const JsonSchema& schema,
                                             const nlohmann::json& document) {
  std::vector<std::string> faults;
  if (!document.is_object()) return {"the document is " + JsonTypeOf(document)};
  JsonSchema withRoot = schema;
  withRoot[""] = "object";
  detail::CheckValue(withRoot, "", document, &faults);
  return faults;
}

}  // namespace pbba::test

#endif  // PBBA_TESTS_CLI_JSON_SCHEMA_H_
