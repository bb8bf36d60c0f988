#include "pbba/platform/ZnMntParser.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>

#include <libmount.h>

#include "platform/FstabText.h"
#include "platform/Seam.h"

namespace pbba {
namespace {

// A malformed line is skipped; the rest of the table still counts.
int SkipBadLine(struct libmnt_table*, const char*, int) { return 1; }

// Skips a malformed line and remembers its number (1 for the first line).
int RecordBadLine(struct libmnt_table* table, const char*, int line) {
  static_cast<std::set<int>*>(mnt_table_get_userdata(table))->insert(line);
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

// The entry of fs made where it is kept, never copied: a mount table is
// read several times per provisioning.
template <typename Container>
void AppendEntry(struct libmnt_fs* fs, Container& entries) {
  entries.emplace_back();
  FillEntry(fs, entries.back());
}

// A line libmount passes over without reading it: only white space, or a
// "#" after leading white space.
bool IsBlankOrComment(std::string_view line) {
  std::string::size_type first = line.find_first_not_of(" \t\r\n\f\v");
  return first == std::string::npos || line[first] == '#';
}

// The whole text behind fd, or false when a read fails.
bool ReadAll(int fd, std::string* text) {
  char buffer[16384];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text->append(buffer, static_cast<size_t>(n));
  }
}

class LibmountReader : public MountTableReader {
 public:
  int Parse(const std::string& path, std::list<ZnMntInfo>* entries) override {
    // libmount treats some unreadable files as empty tables; an explicit
    // open tells "cannot be read" apart from "has no entries".
    // A directory is no table (libmount would read it as a drop-in dir).
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    bool regular = fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
    // The kernel's list of mounts (what /etc/mtab links to) is read
    // several times per device: it is taken apart here, as libmount would,
    // without libmount's splitting of every entry's options.
    struct statfs where;
    if (regular && fstatfs(fd, &where) == 0 && where.f_type == PROC_SUPER_MAGIC) {
      std::string text;
      const bool read = ReadAll(fd, &text);
      close(fd);
      if (!read) return -1;
      std::list<ZnMntInfo> parsed;
      detail::ParseKernelMountList(text, &parsed);
      entries->splice(entries->end(), parsed);
      return 0;
    }
    close(fd);
    if (!regular) return -1;

    struct libmnt_table* table = mnt_new_table();
    if (table == nullptr) return -1;
    mnt_table_set_parser_errcb(table, SkipBadLine);
    // Both tables the library reads (/etc/fstab and /etc/mtab, which may
    // be /proc/self/mounts) are in fstab(5) layout: say so, rather than let
    // libmount guess the format from the first entry.
    int rc = mnt_table_parse_fstab(table, path.c_str());
    if (rc != 0) {
      mnt_unref_table(table);
      return -1;
    }
    std::list<ZnMntInfo> parsed;
    struct libmnt_iter* iter = mnt_new_iter(MNT_ITER_FORWARD);
    struct libmnt_fs* fs = nullptr;
    while (iter != nullptr && mnt_table_next_fs(table, iter, &fs) == 0) {
      AppendEntry(fs, parsed);
    }
    mnt_free_iter(iter);
    mnt_unref_table(table);
    entries->splice(entries->end(), parsed);
    return 0;
  }
};

using ReaderSeam = detail::Seam<MountTableReader, LibmountReader>;

}  // namespace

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

namespace detail {

namespace {

// White space as isspace tells it in the C locale.
bool IsFieldSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The next field of a mount-table line from *at on into *field, with the
// octal escapes of blanks, newlines and backslashes decoded (cut at a
// decoded NUL, as a C string would be); *at ends at the white space after
// it. False at the end of the line.
bool NextField(std::string_view line, size_t* at, std::string* field) {
  size_t i = *at;
  while (i < line.size() && IsFieldSpace(line[i])) ++i;
  size_t end = i;
  while (end < line.size() && !IsFieldSpace(line[end])) ++end;
  *at = end;
  if (i == line.size()) {
    field->clear();
    return false;
  }
  const std::string_view raw = line.substr(i, end - i);
  if (raw.find('\\') == std::string_view::npos) {
    field->assign(raw.data(), raw.size());
    return true;
  }
  field->clear();
  auto octal = [&](size_t k) { return k < raw.size() && raw[k] >= '0' && raw[k] <= '7'; };
  for (size_t k = 0; k < raw.size();) {
    char c = raw[k];
    if (c == '\\' && octal(k + 1) && octal(k + 2) && octal(k + 3)) {
      c = static_cast<char>(((raw[k + 1] & 7) << 6) | ((raw[k + 2] & 7) << 3) | (raw[k + 3] & 7));
      k += 4;
    } else {
      ++k;
    }
    if (c == '\0') break;
    *field += c;
  }
  return true;
}

// Calls entry(line, first) for every line of text that is neither blank nor
// a comment, first being where its first field starts; stops, and returns
// false, at the first call that returns false.
template <typename Entry>
bool ForEachEntryLine(const std::string& text, Entry entry) {
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    size_t first = 0;
    while (first < line.size() && IsFieldSpace(line[first])) ++first;
    if (first == line.size() || line[first] == '#') continue;
    if (!entry(line, first)) return false;
  }
  return true;
}

// How libmount classifies a file-system type (pseudo, swap); asked once
// per distinct type of a table.
struct TypeClass {
  bool pseudo = false;
  bool swap = false;
};

TypeClass ClassOf(const std::string& type) {
  TypeClass c;
  struct libmnt_fs* fs = mnt_new_fs();
  if (fs == nullptr) return c;
  if (mnt_fs_set_fstype(fs, type.c_str()) == 0) {
    c.pseudo = mnt_fs_is_pseudofs(fs) != 0;
    c.swap = mnt_fs_is_swaparea(fs) != 0;
  }
  mnt_free_fs(fs);
  return c;
}

// The types of one table as libmount classifies them, each asked once.
class TypeClasses {
 public:
  // Fills *entry with the fields of a line that is taken apart directly.
  void Fill(const std::string& source, const std::string& target, const std::string& type,
            const std::string& options, int32_t pass, ZnMntInfo* entry) {
    auto known = m_classes.find(type);
    if (known == m_classes.end()) known = m_classes.emplace(type, ClassOf(type)).first;
    entry->SetBackingDevice(source);
    entry->SetMountPoint(target);
    entry->SetFileSystemType(type);
    entry->SetMountOptions(options);
    entry->SetPassNumber(pass);
    entry->SetSwap(known->second.swap);
    entry->SetPseudoFs(known->second.pseudo);
  }

 private:
  std::map<std::string, TypeClass> m_classes;
};

// An fstab whose every entry line is plain (four to six fields apart by
// blanks or tabs, no escape, no quote, numbers of digits only) reads the
// same field by field as through libmount: *lines gets its lines and the
// result is true. False (with *lines unspecified) for any other text.
bool ParsePlainFstab(const std::string& text, std::vector<FstabTextLine>* lines) {
  // Quotes, escapes, a NUL byte and white space other than blanks and tabs
  // are read by libmount in its own ways, in comment lines too: such a
  // text is never plain.
  if (text.find_first_of(std::string_view("\\\"\r\v\f\0", 6)) != std::string::npos) return false;
  TypeClasses classes;
  std::string fields[6];
  std::string more;
  lines->clear();
  return ForEachEntryLine(text, [&](std::string_view line, size_t first) {
    size_t count = 0;
    size_t at = first;
    while (count < 6 && NextField(line, &at, &fields[count])) ++count;
    if (count < 4 || NextField(line, &at, &more)) return false;
    for (size_t i = 4; i < count; ++i) {
      if (fields[i].size() > 9 || fields[i].find_first_not_of("0123456789") != std::string::npos) {
        return false;
      }
    }
    FstabTextLine out;
    out.isEntry = true;
    out.text.assign(line.data(), line.size());
    classes.Fill(fields[0], fields[1], fields[2], fields[3],
                 count == 6 ? std::atoi(fields[5].c_str()) : 0, &out.entry);
    lines->push_back(std::move(out));
    return true;
  });
}

}  // namespace

void ParseKernelMountList(const std::string& text, std::list<ZnMntInfo>* entries) {
  TypeClasses classes;
  // Fields of one line, their room kept from line to line.
  std::string source, target, type, options, number;
  ForEachEntryLine(text, [&](std::string_view line, size_t first) {
    size_t at = first;
    // Source, target and type are what an entry needs; a line without them
    // is skipped, as libmount skips it.
    if (!NextField(line, &at, &source) || !NextField(line, &at, &target) ||
        !NextField(line, &at, &type)) {
      return true;
    }
    NextField(line, &at, &options);
    NextField(line, &at, &number);  // dump frequency
    const bool hasPass = NextField(line, &at, &number);
    const auto pass = static_cast<int32_t>(hasPass ? std::strtol(number.c_str(), nullptr, 10) : 0);
    entries->emplace_back();
    classes.Fill(source, target, type, options, pass, &entries->back());
    return true;
  });
}

int ParseFstabText(const std::string& text, std::vector<FstabTextLine>* lines) {
  // An fstab is read at every update: the plain one, by far the common
  // kind, is taken apart directly.
  if (ParsePlainFstab(text, lines)) return 0;
  lines->clear();
  // libmount guesses a stream's format from its first line, and a line that
  // starts with two numbers would make it read the whole text as mountinfo:
  // a leading entry of our own settles the format as fstab.
  static const char kGuard[] = "none /pbba-format none defaults 0 0\n";
  std::string input = kGuard + text;
  if (input.back() != '\n') input += '\n';
  FILE* stream = fmemopen(&input[0], input.size(), "r");
  if (stream == nullptr) return -1;
  struct libmnt_table* table = mnt_new_table();
  if (table == nullptr) {
    fclose(stream);
    return -1;
  }
  std::set<int> badLines;
  mnt_table_set_userdata(table, &badLines);
  mnt_table_set_parser_errcb(table, RecordBadLine);
  int rc = mnt_table_parse_stream(table, stream, "fstab");
  fclose(stream);
  std::vector<ZnMntInfo> entries;
  struct libmnt_iter* iter = mnt_new_iter(MNT_ITER_FORWARD);
  struct libmnt_fs* fs = nullptr;
  while (rc == 0 && iter != nullptr && mnt_table_next_fs(table, iter, &fs) == 0) {
    AppendEntry(fs, entries);
  }
  mnt_free_iter(iter);
  mnt_unref_table(table);
  if (rc != 0 || entries.empty() || badLines.count(1) != 0) return -1;

  // Line n of text is line n + 1 of the stream.
  size_t next = 1;  // entries[0] is the guard
  int number = 1;
  for (std::string::size_type start = 0; start < text.size(); ++number) {
    std::string::size_type end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    FstabTextLine line;
    line.text = text.substr(start, end - start);
    start = end + 1;
    if (IsBlankOrComment(line.text)) continue;
    if (badLines.count(number + 1) == 0) {
      if (next == entries.size()) return -1;
      line.isEntry = true;
      line.entry = entries[next++];
    }
    lines->push_back(std::move(line));
  }
  return next == entries.size() ? 0 : -1;
}

namespace {

// Lines longer than this are parsed every time rather than kept.
constexpr size_t kMemoLineBytes = 4096;
// Lines not met for this many parses are forgotten, once the memo holds
// more than twice the lines of the text being parsed (and some slack).
constexpr uint64_t kMemoGenerations = 16;
constexpr size_t kMemoSlack = 64;

// The lines ParseFstabTextShared has met, by their text (the key views the
// text of the line it maps to).
struct LineMemo {
  struct Known {
    std::shared_ptr<const FstabTextLine> line;
    uint64_t used = 0;
  };
  std::mutex mutex;
  std::unordered_map<std::string_view, Known> lines;
  uint64_t generation = 0;

  // Called with mutex held.
  void Keep(const std::shared_ptr<const FstabTextLine>& line) {
    if (line->text.size() > kMemoLineBytes) return;
    Known& known = lines[line->text];
    if (!known.line) known.line = line;
    known.used = generation;
  }
  void Prune(size_t current) {
    if (lines.size() <= 2 * current + kMemoSlack) return;
    for (auto it = lines.begin(); it != lines.end();) {
      if (it->second.used + kMemoGenerations < generation) {
        it = lines.erase(it);
      } else {
        ++it;
      }
    }
  }
};

LineMemo& Memo() {
  static LineMemo* memo = new LineMemo;  // never destroyed: threads may outlive exit
  return *memo;
}

// The lines of text libmount reads as entries or rejects, in order (what
// ParseFstabText gives a FstabTextLine for).
std::vector<std::string_view> CandidateLines(const std::string& text) {
  std::vector<std::string_view> lines;
  ForEachEntryLine(text, [&](std::string_view line, size_t) {
    lines.push_back(line);
    return true;
  });
  return lines;
}

int ParseWhole(const std::string& text, SharedFstabLines* lines) {
  std::vector<FstabTextLine> parsed;
  const int rc = ParseFstabText(text, &parsed);
  lines->clear();
  if (rc != 0) return rc;
  lines->reserve(parsed.size());
  for (FstabTextLine& line : parsed) {
    lines->push_back(std::make_shared<const FstabTextLine>(std::move(line)));
  }
  return 0;
}

}  // namespace

int ParseFstabTextShared(const std::string& text, SharedFstabLines* lines) {
  // Lines are taken one by one only where that is sure to read as libmount
  // reads the whole: no NUL byte, and no white space but blanks and tabs
  // (which decide what is a blank line or a comment).
  if (text.find_first_of(std::string_view("\r\v\f\0", 4)) != std::string::npos) {
    return ParseWhole(text, lines);
  }
  const std::vector<std::string_view> candidates = CandidateLines(text);
  lines->assign(candidates.size(), nullptr);
  LineMemo& memo = Memo();
  std::vector<size_t> unknown;
  {
    std::lock_guard<std::mutex> hold(memo.mutex);
    ++memo.generation;
    for (size_t i = 0; i < candidates.size(); ++i) {
      auto found = memo.lines.find(candidates[i]);
      if (found == memo.lines.end()) {
        unknown.push_back(i);
        continue;
      }
      found->second.used = memo.generation;
      (*lines)[i] = found->second.line;
    }
  }
  if (unknown.empty()) return 0;

  // The lines not met before, parsed as a text of their own: libmount reads
  // every line of an fstab by itself.
  std::string batch;
  for (size_t i : unknown) {
    batch.append(candidates[i].data(), candidates[i].size());
    batch += '\n';
  }
  std::vector<FstabTextLine> parsed;
  if (ParseFstabText(batch, &parsed) != 0 || parsed.size() != unknown.size()) {
    return ParseWhole(text, lines);
  }
  for (size_t k = 0; k < unknown.size(); ++k) {
    if (parsed[k].text != candidates[unknown[k]]) return ParseWhole(text, lines);
    (*lines)[unknown[k]] = std::make_shared<const FstabTextLine>(std::move(parsed[k]));
  }
  std::lock_guard<std::mutex> hold(memo.mutex);
  for (size_t i : unknown) memo.Keep((*lines)[i]);
  memo.Prune(candidates.size());
  return 0;
}

void LearnFstabLine(const std::string& line) {
  if (line.find_first_of(std::string_view("\n\r\v\f\0", 5)) != std::string::npos ||
      line.size() > kMemoLineBytes) {
    return;
  }
  LineMemo& memo = Memo();
  {
    std::lock_guard<std::mutex> hold(memo.mutex);
    auto found = memo.lines.find(line);
    if (found != memo.lines.end()) {
      found->second.used = memo.generation;
      return;
    }
  }
  std::vector<FstabTextLine> parsed;
  if (ParseFstabText(line, &parsed) != 0 || parsed.size() != 1 || parsed[0].text != line) return;
  auto shared = std::make_shared<const FstabTextLine>(std::move(parsed[0]));
  std::lock_guard<std::mutex> hold(memo.mutex);
  memo.Keep(shared);
}

}  // namespace detail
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
