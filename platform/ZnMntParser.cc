#include "pbba/platform/ZnMntParser.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <libmount.h>

#include "platform/Posix.h"
#include "platform/Seam.h"

namespace pbba {
namespace {

// A malformed line is skipped; the rest of the table still counts. Its
// number (1 for the first line) is noted when the caller keeps a set.
int SkipBadLine(struct libmnt_table* table, const char*, int line) {
  if (auto* bad = static_cast<std::set<int>*>(mnt_table_get_userdata(table))) bad->insert(line);
  return 1;
}

void FillEntry(struct libmnt_fs* fs, ZnMntInfo& entry) {
  const char* text = mnt_fs_get_source(fs);
  entry.SetBackingDevice(text != nullptr ? text : "");
  text = mnt_fs_get_target(fs);
  entry.SetMountPoint(text != nullptr ? text : "");
  text = mnt_fs_get_fstype(fs);
  entry.SetFileSystemType(text != nullptr ? text : "");
  // The option string as written: the merged forms reorder options.
  text = mnt_fs_get_options(fs);
  entry.SetMountOptions(text != nullptr ? text : "");
  entry.SetPassNumber(mnt_fs_get_passno(fs));
  entry.SetSwap(mnt_fs_is_swaparea(fs) != 0);
  entry.SetPseudoFs(mnt_fs_is_pseudofs(fs) != 0);
}

// Opens path as a table: libmount reads some unreadable files as empty
// tables, and a directory as a drop-in directory, so both are told apart
// here. Invalid when path is no readable file.
detail::UniqueFd OpenTable(const std::string& path) {
  detail::UniqueFd fd = detail::OpenFd(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd.valid() && (fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode))) fd.Reset();
  return fd;
}

// The entries of the table at path, in file order, through libmount; the
// numbers of the lines it rejects go to *badLines when given. False when
// libmount cannot read the file.
template <typename Container>
bool ReadEntries(const std::string& path, Container* entries, std::set<int>* badLines) {
  struct libmnt_table* table = mnt_new_table();
  if (table == nullptr) return false;
  mnt_table_set_userdata(table, badLines);
  mnt_table_set_parser_errcb(table, SkipBadLine);
  // Both tables the library reads (/etc/fstab and /etc/mtab, which may be
  // /proc/self/mounts) are in fstab(5) layout: say so, rather than let
  // libmount guess the format from the first entry.
  const bool read = mnt_table_parse_fstab(table, path.c_str()) == 0;
  struct libmnt_iter* iter = mnt_new_iter(MNT_ITER_FORWARD);
  const bool listed = read && iter != nullptr;
  struct libmnt_fs* fs = nullptr;
  while (listed && mnt_table_next_fs(table, iter, &fs) == 0) {
    entries->emplace_back();
    FillEntry(fs, entries->back());
  }
  mnt_free_iter(iter);
  mnt_unref_table(table);
  return listed;
}

// A line libmount passes over without reading it: nothing but blanks and
// tabs, or a "#" after them. libmount sees a line up to a NUL byte, and
// without the carriage return of a CR LF line end.
bool IsBlankOrComment(std::string_view line) {
  line = line.substr(0, line.find('\0'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::string_view::size_type first = line.find_first_not_of(" \t");
  return first == std::string_view::npos || line[first] == '#';
}

class LibmountReader : public MountTableReader {
 public:
  int Parse(const std::string& path, std::list<ZnMntInfo>* entries) override {
    if (!OpenTable(path).valid()) return -1;
    std::list<ZnMntInfo> parsed;
    if (!ReadEntries(path, &parsed, nullptr)) return -1;
    entries->splice(entries->end(), parsed);
    return 0;
  }

  int ParseLines(const std::string& path, std::vector<MountTableLine>* lines) override {
    // libmount gives the entries; the text gives every other line as it
    // stands. libmount drops the comments it keeps when a rejected line
    // follows them, so they are taken from the text, not from libmount.
    detail::UniqueFd fd = OpenTable(path);
    std::string text;
    if (!fd.valid() || detail::ReadAllBounded(fd.get(), kMaxLinesBytes, &text) != 0) return -1;
    // A run over many devices reads the same fstab once per device; the
    // text is cheap to read, its parse is not.
    std::shared_ptr<const Last> last;
    {
      std::lock_guard<std::mutex> lock(m_LastMutex);
      last = m_pLast;
    }
    if (last && last->path == path && last->text == text) {
      lines->insert(lines->end(), last->lines.begin(), last->lines.end());
      return 0;
    }
    std::vector<ZnMntInfo> entries;
    std::set<int> badLines;
    if (!ReadEntries(path, &entries, &badLines)) return -1;

    std::vector<MountTableLine> parsed;
    size_t next = 0;
    int number = 1;
    for (std::string::size_type start = 0; start < text.size(); ++number) {
      std::string::size_type end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      MountTableLine line;
      line.text.assign(text, start, end - start);
      start = end + 1;
      if (!IsBlankOrComment(line.text) && badLines.count(number) == 0) {
        // The file changed between the two reads, or libmount skipped a
        // line without saying so: the lines cannot be matched.
        if (next == entries.size()) return -1;
        line.isEntry = true;
        line.entry = entries[next++];
      }
      parsed.push_back(std::move(line));
    }
    if (next != entries.size()) return -1;
    // Kept for the next call only when the text is still what libmount
    // read: a file replaced while it was parsed is parsed again.
    std::string after;
    detail::UniqueFd again = OpenTable(path);
    if (again.valid() && detail::ReadAllBounded(again.get(), kMaxLinesBytes, &after) == 0 &&
        after == text) {
      auto kept = std::make_shared<Last>(Last{path, std::move(text), parsed});
      std::lock_guard<std::mutex> lock(m_LastMutex);
      m_pLast = std::move(kept);
    }
    lines->insert(lines->end(), std::make_move_iterator(parsed.begin()),
                  std::make_move_iterator(parsed.end()));
    return 0;
  }

 private:
  // Far beyond any real table; a larger one is refused, never cut short.
  static constexpr size_t kMaxLinesBytes = size_t{4} << 20;

  // The last table read whole: its path, its text and its lines.
  struct Last {
    std::string path;
    std::string text;
    std::vector<MountTableLine> lines;
  };
  std::mutex m_LastMutex;
  std::shared_ptr<const Last> m_pLast;
};

using ReaderSeam = detail::Seam<MountTableReader, LibmountReader>;

}  // namespace

int MountTableReader::ParseLines(const std::string& path, std::vector<MountTableLine>* lines) {
  std::list<ZnMntInfo> entries;
  if (Parse(path, &entries) != 0) return -1;
  for (const ZnMntInfo& entry : entries) {
    lines->emplace_back();
    lines->back().isEntry = true;
    lines->back().entry = entry;
  }
  return 0;
}

MountTableReader* DefaultMountTableReader() { return ReaderSeam::Default(); }

MountTableReader* GetMountTableReader() { return ReaderSeam::Get(); }

MountTableReader* SetMountTableReader(MountTableReader* reader) { return ReaderSeam::Set(reader); }

std::list<std::string> SplitMountOptions(const std::string& optionText) {
  std::list<std::string> options;
  std::string::size_type start = 0;
  bool quoted = false;
  for (std::string::size_type i = optionText.find_first_of(",\""); i != std::string::npos;
       i = optionText.find_first_of(",\"", i + 1)) {
    if (optionText[i] == '"') {
      quoted = !quoted;
    } else if (!quoted) {
      if (i > start) options.emplace_back(optionText, start, i - start);
      start = i + 1;
    }
  }
  if (optionText.size() > start) options.emplace_back(optionText, start);
  return options;
}

}  // namespace pbba

ZnMntInfo::ZnMntInfo()
    : m_iPassNumber(0), m_bOptionText(false), m_bSwap(false), m_bPseudoFs(false) {}
ZnMntInfo::ZnMntInfo(const ZnMntInfo& other) = default;
ZnMntInfo& ZnMntInfo::operator=(const ZnMntInfo& other) = default;
ZnMntInfo::~ZnMntInfo() = default;

void ZnMntInfo::GetMountOptions(std::list<std::string>& options) const {
  options = m_bOptionText ? pbba::SplitMountOptions(m_sOptionText) : m_lOptions;
}

void ZnMntInfo::SetMountOptions(const std::string& optionText) {
  m_sOptionText = optionText;
  m_bOptionText = true;
  m_lOptions.clear();
}

void ZnMntInfo::SetMountOptionList(const std::list<std::string>& options) {
  m_lOptions = options;
  m_bOptionText = false;
  m_sOptionText.clear();
}

ZnMntParser::ZnMntParser(const std::string& path) : m_sPath(path) {}

int ZnMntParser::ParseMountPointInfo(std::list<ZnMntInfo>& entries) {
  try {
    return pbba::GetMountTableReader()->Parse(m_sPath, &entries);
  } catch (...) {
    return -1;
  }
}
