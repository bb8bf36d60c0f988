/*
 * Keeps one process-wide root prefix and puts it before paths, so system files can be looked up
 * below another directory. An empty root leaves paths unchanged. Each access to the root holds the
 * mutex; both are created on first use and never destroyed.
 */
#include "pbba/platform/SystemPaths.h"

#include <mutex>

namespace pbba {
namespace {

std::mutex& RootMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

std::string& Root() {
  static std::string* root = new std::string;
  return *root;
}

}  // namespace

std::string SystemPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(RootMutex());
  if (Root().empty()) return path;
  if (!path.empty() && path[0] != '/') return Root() + "/" + path;
  return Root() + path;
}

std::string SetSystemRoot(const std::string& root) {
  // "/srv/x//" is kept as "/srv/x", and "/" becomes the empty root.
  std::string trimmed = root;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  if (trimmed == "/") trimmed.clear();
  std::lock_guard<std::mutex> lock(RootMutex());
  std::string previous = Root();
  Root() = trimmed;
  return previous;
}

std::string GetSystemRoot() {
  std::lock_guard<std::mutex> lock(RootMutex());
  return Root();
}

}  // namespace pbba
