// A block device stamp as pbba shows it: one row per stamp file, in the
// order the stamp is written.
#ifndef PBBA_CLI_STAMPVIEW_H_
#define PBBA_CLI_STAMPVIEW_H_

#include <iosfwd>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

class BlkDevInfo;

namespace pbba::cli {

struct StampField {
  const std::string* file;
  std::string value;
};

std::vector<StampField> StampFields(BlkDevInfo& info);
nlohmann::json StampJson(BlkDevInfo& info);
void PrintStamp(std::ostream& out, BlkDevInfo& info);

}  // namespace pbba::cli

#endif  // PBBA_CLI_STAMPVIEW_H_
