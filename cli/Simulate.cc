// --simulate: the command runs against a simulated appliance instead of the
// machine's SCSI disks. Discovery then sees the disks, volumes, host
// adapters, release file and BIOS serial number of the description file;
// everything else (the block devices named, mkfs, mount, /etc/fstab, the
// mount table, libblkid) stays real.
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/Cli.h"
#include "sim/Appliance.h"

namespace pbba::cli {

namespace {

using nlohmann::json;

// The shape of an appliance description, checked before it is loaded so
// that a mistake is named by where it is ("disks[1].path: must be a
// string") and an unknown key (a typing error) is not silently ignored.
enum class Kind { kString, kInteger, kBool, kIntegers, kStrings, kObjects, kObject };

// One key that a JSON object may hold. CheckShape goes through a table of these twice: first to
// refuse keys the table lacks, then to test presence and kind. items is followed only for
// kObjects, and pointing at another table is what lets the check descend.
struct Field {
  const char* name;
  Kind kind;
  bool required;
  const std::vector<Field>* items;  // kObjects: the fields of each element
};

const std::vector<Field> kDesignator = {
    {"code_set", Kind::kInteger, false, nullptr}, {"type", Kind::kInteger, false, nullptr},
    {"assoc", Kind::kInteger, false, nullptr},    {"piv", Kind::kInteger, false, nullptr},
    {"protocol", Kind::kInteger, false, nullptr}, {"ascii", Kind::kString, false, nullptr},
    {"hex", Kind::kString, false, nullptr}};
// Only path is required, so a disk of {"path": "/dev/sdc"} passes. faults is a kObject without
// items: it must be an object, but its keys are not checked here.
const std::vector<Field> kDisk = {{"path", Kind::kString, true, nullptr},
                                  {"address", Kind::kString, false, nullptr},
                                  {"vendor", Kind::kString, false, nullptr},
                                  {"product", Kind::kString, false, nullptr},
                                  {"revision", Kind::kString, false, nullptr},
                                  {"serial", Kind::kString, false, nullptr},
                                  {"designators", Kind::kObjects, false, &kDesignator},
                                  {"vpd83", Kind::kString, false, nullptr},
                                  {"blocks", Kind::kInteger, false, nullptr},
                                  {"block_size", Kind::kInteger, false, nullptr},
                                  {"ssd", Kind::kBool, false, nullptr},
                                  {"scheduler", Kind::kString, false, nullptr},
                                  {"trim", Kind::kBool, false, nullptr},
                                  {"rpm", Kind::kInteger, false, nullptr},
                                  {"faults", Kind::kObject, false, nullptr}};
const std::vector<Field> kVolume = {{"name", Kind::kString, true, nullptr},
                                    {"dm", Kind::kString, false, nullptr},
                                    {"wwid", Kind::kString, false, nullptr},
                                    {"vendor", Kind::kString, false, nullptr},
                                    {"product", Kind::kString, false, nullptr},
                                    {"size", Kind::kString, false, nullptr},
                                    {"paths", Kind::kStrings, false, nullptr},
                                    {"wwid_name", Kind::kBool, false, nullptr},
                                    {"empty_attempts", Kind::kInteger, false, nullptr}};
// The top level. Nothing in it is required, so {} has a valid shape. The disk and volume tables
// stand above because their addresses are taken here.
const std::vector<Field> kAppliance = {
    {"comment", Kind::kString, false, nullptr},  // what the description is of, for its reader
    {"release", Kind::kString, false, nullptr},    {"bios_serial", Kind::kString, false, nullptr},
    {"fc_hosts", Kind::kIntegers, false, nullptr}, {"sas_hosts", Kind::kIntegers, false, nullptr},
    {"disks", Kind::kObjects, false, &kDisk},      {"volumes", Kind::kObjects, false, &kVolume}};

// Words that complete both "must be ..." and "missing (...)" in CheckShape, so each carries its
// own article. A new Kind needs a case here and in HasKind, where falling out of the switch
// rejects the value.
const char* KindText(Kind kind) {
  switch (kind) {
    case Kind::kString:
      return "a string";
    case Kind::kInteger:
      return "an integer";
    case Kind::kBool:
      return "true or false";
    case Kind::kIntegers:
      return "an array of integers";
    case Kind::kStrings:
      return "an array of strings";
    case Kind::kObjects:
      return "an array of objects";
    case Kind::kObject:
      return "an object";
  }
  return "?";
}

bool HasKind(const json& v, Kind kind) {
  // Applies one of json's own type predicates to each element. The array test comes first because
  // a range-for also runs over an object's values. An empty array passes, so "fc_hosts": [] is
  // accepted; [1, 2.5] is not an array of integers.
  auto all = [&v](bool (json::*test)() const noexcept) {
    if (!v.is_array()) return false;
    for (const json& e : v) {
      if (!(e.*test)()) return false;
    }
    return true;
  };
  switch (kind) {
    case Kind::kString:
      return v.is_string();
    case Kind::kInteger:
      // True for signed and unsigned integers, false for a number written as 512.0. The range is
      // not looked at, so a negative count passes this check.
      return v.is_number_integer();
    case Kind::kBool:
      return v.is_boolean();
    case Kind::kIntegers:
      return all(&json::is_number_integer);
    case Kind::kStrings:
      return all(&json::is_string);
    case Kind::kObjects:
      return all(&json::is_object);
    case Kind::kObject:
      return v.is_object();
  }
  return false;
}

// "" when object has the fields' shape, else where and what is wrong.
std::string CheckShape(const json& object, const std::vector<Field>& fields,
                       const std::string& where) {
  // The prefix for every key named below: "disks[1]" becomes "disks[1].", while the top level
  // stays empty so that its keys get no leading dot.
  const std::string at = where.empty() ? "" : where + ".";
  // Only the top level can fail here, for instance on a file holding an array: elements reach the
  // recursive call after HasKind has found them to be objects.
  if (!object.is_object())
    return (where.empty() ? "the description" : where) + ": must be an object";
  // Unknown keys come before missing ones, so a misspelt "pth" is reported as unknown, with the
  // list of known keys, rather than as a missing "path".
  for (const auto& item : object.items()) {
    bool known = false;
    for (const Field& f : fields) known = known || item.key() == f.name;
    if (!known) {
      std::string names;
      for (const Field& f : fields) names += std::string(names.empty() ? "" : ", ") + f.name;
      return at + item.key() + ": unknown key (known here: " + names + ")";
    }
  }
  // This pass follows the table's order, not the file's, and stops at the first mistake found.
  for (const Field& f : fields) {
    if (!object.contains(f.name)) {
      if (f.required) return at + f.name + ": missing (" + KindText(f.kind) + ")";
      continue;
    }
    const json& v = object.at(f.name);
    // A key that is present must have its kind even when it is optional: "serial": null is
    // refused, while leaving serial out is fine.
    if (!HasKind(v, f.kind)) return at + f.name + ": must be " + KindText(f.kind);
    // HasKind has already shown v to be an array of objects, so indexing is valid. Positions count
    // from 0, which gives names such as "disks[1].designators[0].type".
    if (f.kind == Kind::kObjects && f.items != nullptr) {
      for (size_t i = 0; i < v.size(); ++i) {
        std::string e = CheckShape(v[i], *f.items, at + f.name + "[" + std::to_string(i) + "]");
        if (!e.empty()) return e;
      }
    }
  }
  return "";
}

// Owner of the installed appliance from StartSimulation to StopSimulation. It returns a reference
// to the pointer so that both can change it; the pointer is null until a start succeeds.
std::unique_ptr<pbba::sim::Appliance>& Current() {
  static std::unique_ptr<pbba::sim::Appliance> appliance;
  return appliance;
}
}  // namespace

// Returns true with the appliance installed and held, or false with the reason in *error. A file
// that cannot be opened skips the shape check and goes on to load(), whose exception text then
// becomes the reason. load() is given the file name, not the JSON parsed here.
bool StartSimulation(const std::string& file, std::string* error) {
  std::ifstream in(file);
  if (in) {
    // With exceptions off, bad JSON gives a discarded value, which is tested next. That matters
    // because this part runs outside the try block.
    json description = json::parse(in, nullptr, /*allow_exceptions=*/false);
    const std::string shape =
        description.is_discarded() ? "not JSON" : CheckShape(description, kAppliance, "");
    if (!shape.empty()) {
      *error = shape + " (examples/appliance.json shows every key)";
      return false;
    }
  }
  try {
    auto appliance = pbba::sim::Appliance::load(file);
    // Installed before it is stored: if install() throws, the local pointer destroys the appliance
    // and Current() keeps what it held.
    appliance->install();
    Current() = std::move(appliance);
    return true;
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
}

// Destroys the held appliance. With none held, as on a second call, this does nothing.
void StopSimulation() { Current().reset(); }

}  // namespace pbba::cli
