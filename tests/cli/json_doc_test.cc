// The documents of pbba --json against their field lists in
// doc/pbba-json.md: the checker itself, and the documents the renderers
// build in-process (the failure document, the plan of either role). The
// documents of the running command are checked in the end-to-end tests.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <pbba/foundation/PBBAError.h>
#include <pbba/manager/ProvisioningPlan.h>

#include "cli/DevicePlan.h"
#include "cli/Output.h"
#include "cli/json_schema.h"

namespace pbba::cli {
namespace {

using nlohmann::json;
using ::testing::IsEmpty;

std::map<std::string, test::JsonSchema> Schemas() {
  return test::ReadJsonSchemaFile(std::string(PBBA_SOURCE_DIR) + "/doc/pbba-json.md");
}

TEST(JsonSchemaDoc, ListsTheFieldsOfEveryCommandsDocument) {
  const auto schemas = Schemas();
  for (const char* name : {"error", "status", "activate", "discover", "plan", "provision",
                           "provision-many", "retire", "mount-stamped", "stamp-show", "media-init",
                           "media-server", "media-add-node", "media-show"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(schemas.count(name), 1u);
    EXPECT_EQ(schemas.at(name).count("ok"), 1u);
  }
  // Every documented list says what its elements are.
  for (const auto& [name, fields] : schemas) {
    for (const auto& [path, type] : fields) {
      if (type == "array") {
        EXPECT_EQ(fields.count(path + "[]"), 1u) << name << ": " << path;
      }
    }
  }
}

TEST(JsonSchemaCheck, FindsNullsMissingAndUndocumentedFields) {
  const test::JsonSchema schema = test::ReadJsonSchemas(R"(
```schema s
ok        boolean
items     array
items[]   object
items[].name string
items[].size integer
free      object   anything
rate      number
```
)")["s"];
  struct Case {
    const char* name;
    json document;
    std::vector<std::string> faults;
  } cases[] = {
      {"matches",
       {{"ok", true}, {"items", json::array()}, {"free", {{"x", nullptr}}}, {"rate", 1}},
       {}},
      {"null for a list",
       {{"ok", true}, {"items", nullptr}, {"free", json::object()}, {"rate", 0.5}},
       {"items: null, documented as array"}},
      {"missing and undocumented",
       {{"ok", true}, {"items", json::array()}, {"rate", 1}, {"extra", 1}},
       {"free: missing", "extra: not documented"}},
      {"a fault in one element",
       {{"ok", false},
        {"items", {{{"name", "a"}, {"size", 1}}, {{"name", "b"}, {"size", "2"}}}},
        {"free", json::object()},
        {"rate", 1.0}},
       {"items[].size: string, documented as integer"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(test::SchemaFaults(schema, c.document),
                ::testing::UnorderedElementsAreArray(c.faults));
  }
}

// Whatever failed, the failure document has the same fields, and its
// message is the cause.
TEST(JsonSchemaCheck, EveryFailureDocumentHasTheSameFields) {
  const test::JsonSchema schema = Schemas()["error"];
  ErrorReport recorded;
  recorded.parsed = true;
  recorded.entries = {{14, "Failed to mount block device", "mount -t ext4 ..."}};
  recorded.trailer = "  mount: wrong fs type  ";
  struct Case {
    const char* name;
    json document;
    const char* message;
  } cases[] = {
      {"error record", ErrorReportJson("Mount", recorded, "<xml/>"),
       "Failed to mount block device: mount -t ext4 ..."},
      {"no error record", ErrorReportJson("Mount", ErrorReport(), "plain words"), "plain words"},
      {"the command's own words", ErrorJson("no such device: /dev/sdz"),
       "no such device: /dev/sdz"},
      {"usage", ErrorJson("unknown option --jason", "", json::array(), "", true),
       "unknown option --jason"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(test::SchemaFaults(schema, c.document), IsEmpty()) << c.document.dump(1);
    EXPECT_EQ(c.document["ok"], false);
    EXPECT_EQ(c.document["message"], c.message);
  }
  EXPECT_EQ(cases[0].document["command_output"], "mount: wrong fs type");
  EXPECT_EQ(cases[3].document["usage_error"], true);
}

// A plan of either role, staged or not, refused or not: the same fields,
// none of them null.
TEST(JsonSchemaCheck, APlanOfEitherRoleHasTheSameFields) {
  const test::JsonSchema schema = Schemas()["plan"];
  struct Case {
    const char* role;
    bool staged;
    const char* refusal;
  } cases[] = {{"ddb", false, ""},
               {"datapath", false, "holds an ext4 file system that did not mount"},
               {"datapath", true, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.role) + (c.staged ? " staged" : ""));
    ProvisioningPlan plan;
    plan.device = "/dev/sdc";
    plan.fileSystem = "ext4";
    plan.staged = c.staged;
    if (c.staged) plan.stagingMountPath = "/DiskStorage/sdc_Staging";
    plan.refusal = c.refusal;
    plan.format = !c.staged;
    json j = ViewOf(plan, c.role, plan.content, false).ToJson();
    j["ok"] = true;
    EXPECT_THAT(test::SchemaFaults(schema, j), IsEmpty()) << j.dump(1);
    EXPECT_EQ(j["format_refused"], *c.refusal != '\0');
  }
}

}  // namespace
}  // namespace pbba::cli
