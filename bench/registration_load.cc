// Registrations of a fleet into one PostgreSQL media configuration: N
// processes, each the media interface of its own node, let go at once, each
// registering PATHS mount paths the way the storage manager does (one
// registration each: look for the library, create it when missing, add
// the path). Prints the wall time from the start of the first to the end
// of the last as "BENCH registration/<N>x<PATHS>/pbba <seconds>", with the
// CPU of all the processes, for bench/registration_bench.sh.
//   registration_load LOCATION APPLIANCES PATHS
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <pbba/media/LumoraLinuxMMInterface.h>
#include <pbba/platform/EvDebug.h>
#include <pbba/platform/MediaConfig.h>
#include <pbba/platform/ZnException.h>

namespace {

class DropSink : public pbba::LogSink {
 public:
  void Write(const pbba::LogLine&) override {}
};

const char kInstance[] = "Bench";

double Now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// One appliance: every registration of its paths; 0 when all succeeded.
int Appliance(int index, int paths) {
  const std::string node = "node" + std::to_string(index);
  try {
    LumoraLinuxMMInterface mm(kInstance, node, "/tmp/pbba-registration-load-errors", 0755);
    if (!mm.isReady()) return 2;
    for (int p = 0; p < paths; ++p) {
      pbba::MediaRegistration registration(mm);
      if (!mm.PBBADiskLibraryExists()) mm.CreatePBBADiskLibrary("/DDBStorage/sdb");
      if (mm.AddMountPathToPBBADiskLibrary("/DiskStorage/sd" + std::to_string(p)) != 0) return 3;
    }
  } catch (const ZnException& e) {
    std::fprintf(stderr, "%s: %s\n", node.c_str(), e.getMessage().c_str());
    return 4;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: registration_load LOCATION APPLIANCES PATHS\n");
    return 2;
  }
  const int appliances = std::atoi(argv[2]);
  const int paths = std::atoi(argv[3]);
  DropSink sink;
  pbba::SetLogSink(&sink);
  pbba::SetMediaConfigLocation(kInstance, argv[1]);
  {
    pbba::MediaConfigAdmin admin(kInstance);
    if (!admin.CreateDatabase() || !admin.SetServerName("vantor-bench")) {
      std::fprintf(stderr, "registration_load: %s\n", admin.LastError().c_str());
      return 1;
    }
    for (int i = 1; i <= appliances; ++i) {
      if (!admin.AddFerrandNode("node" + std::to_string(i), nullptr)) {
        std::fprintf(stderr, "registration_load: %s\n", admin.LastError().c_str());
        return 1;
      }
    }
  }  // the admin's session ends before the appliances start

  int gate[2];
  if (pipe(gate) != 0) return 1;
  std::vector<pid_t> children;
  for (int i = 1; i <= appliances; ++i) {
    const pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      close(gate[1]);
      char byte;
      (void)!read(gate[0], &byte, 1);
      _exit(Appliance(i, paths));
    }
    children.push_back(pid);
  }
  close(gate[0]);
  const double start = Now();
  close(gate[1]);
  int failed = 0;
  for (pid_t pid : children) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++failed;
    }
  }
  const double seconds = Now() - start;
  struct rusage usage;
  getrusage(RUSAGE_CHILDREN, &usage);
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  const std::string name =
      "registration/" + std::to_string(appliances) + "x" + std::to_string(paths) + "/pbba";
  if (failed != 0) {
    std::printf("FAILED %s %d\n", name.c_str(), failed);
    return 1;
  }
  std::printf("BENCH %s %.6f\nCPU %s %.6f\n", name.c_str(), seconds, name.c_str(), cpu);
  return 0;
}
