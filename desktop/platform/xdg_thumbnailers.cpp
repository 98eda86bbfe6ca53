/*
 * Makes a thumbnail of a file by running a thumbnailer program installed on the desktop.
 * `external_thumbnail` drives the chain: find the first usable entry for the file's MIME type,
 * create a temporary folder, expand the entry's Exec line into arguments, run the program with a
 * time limit, and hand the picture it left to the caller's `encode`. A step that fails yields no
 * thumbnail. The temporary folder lives until `encode` has returned, so the picture has to be read
 * by then.
 */
#include "desktop/platform/xdg_thumbnailers.hpp"

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include <QDir>
#include <QElapsedTimer>
#include <QMimeDatabase>
#include <QMimeType>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "desktop/platform/entry_text.hpp"

namespace varrowick::desktop::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view OUTPUT_NAME = "thumbnail.png";

std::vector<std::string> split_list(std::string_view value) {
  std::vector<std::string> out;
  while (!value.empty()) {
    const auto semicolon = value.find(';');
    // Blank items are dropped: "image/png; ;image/gif;" gives two types, the last semicolon adding
    // none. Without a semicolon `substr` takes the whole rest.
    const std::string_view item = trim_entry_blanks(value.substr(0, semicolon));
    if (!item.empty()) out.emplace_back(item);
    if (semicolon == std::string_view::npos) break;
    value.remove_prefix(semicolon + 1);
  }
  return out;
}

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The program's absolute path, through PATH when it has no slash.
std::optional<std::string> find_program(const std::string& name) {
  if (name.empty()) return std::nullopt;
  // A name with a slash is checked as it stands and PATH is not searched.
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return name;
    return std::nullopt;
  }
  const QString found = QStandardPaths::findExecutable(QString::fromStdString(name));
  if (found.isEmpty()) return std::nullopt;
  return found.toStdString();
}

bool lists_type(const ThumbnailerEntry& entry, const QMimeType& type) {
  // Aliases and ancestors count as well as the type's own name, so an entry that lists text/plain
  // also serves the types derived from it.
  QStringList names = type.aliases();
  names << type.name() << type.allAncestors();
  return std::any_of(entry.mime_types.begin(), entry.mime_types.end(),
                     [&names](const std::string& listed) { return names.contains(QString::fromStdString(listed)); });
}

// The argv words of an Exec line: blanks separate words, double quotes
// group them, a backslash inside quotes escapes the next character.
std::optional<std::vector<std::string>> exec_words(std::string_view exec) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  bool quoted = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (quoted) {
      if (c == '\\' && i + 1 < exec.size()) {
        word += exec[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        word += c;
      }
    } else if (c == '"') {
      quoted = true;
      // Set at the quote itself, so that "" still yields an empty word. Text touching the quotes
      // joins the same word: a "b c"d gives the words a and b cd.
      in_word = true;
    } else if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  // An unclosed quote rejects the whole line rather than running a guessed command.
  if (quoted) return std::nullopt;
  if (in_word) words.push_back(std::move(word));
  return words;
}

struct TempFolder {
  fs::path path;
  ~TempFolder() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

}  // namespace

std::optional<ThumbnailerEntry> parse_thumbnailer_entry(std::string_view text) {
  ThumbnailerEntry entry;
  bool in_group = false;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    const std::string_view line = trim_entry_blanks(text.substr(0, newline));
    // The last line may lack a newline; then the whole rest is consumed, which ends the loop.
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Any other group header switches reading off again, so its keys cannot overwrite those of
      // the entry. If a key is repeated within the group, the last one counts.
      in_group = line == "[Thumbnailer Entry]";
      continue;
    }
    if (!in_group) continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = trim_entry_blanks(line.substr(0, equals));
    const std::string_view value = trim_entry_blanks(line.substr(equals + 1));
    if (key == "Exec") {
      entry.exec = value;
    } else if (key == "TryExec") {
      entry.try_exec = value;
    } else if (key == "MimeType") {
      entry.mime_types = split_list(value);
    }
  }
  if (entry.exec.empty()) return std::nullopt;
  return entry;
}

std::vector<fs::path> thumbnailer_dirs() {
  // The XDG base-directory rules; relative entries are ignored.
  std::vector<fs::path> data;
  const char* home = std::getenv("XDG_DATA_HOME");
  if (home != nullptr && fs::path(home).is_absolute()) {
    data.emplace_back(home);
  } else if (const char* user = std::getenv("HOME"); user != nullptr && fs::path(user).is_absolute()) {
    data.push_back(fs::path(user) / ".local" / "share");
  }
  const char* dirs_env = std::getenv("XDG_DATA_DIRS");
  // An empty variable counts as unset.
  const std::string dirs_text = dirs_env != nullptr && *dirs_env != '\0' ? dirs_env : "/usr/local/share:/usr/share";
  std::string_view rest = dirs_text;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const fs::path dir(rest.substr(0, colon));
    if (dir.is_absolute()) data.push_back(dir);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  std::vector<fs::path> out;
  for (const fs::path& dir : data) {
    fs::path candidate = dir / "thumbnailers";
    // A folder named twice keeps its first, higher place. The user's own folder was added first,
    // so its entries win over the system's.
    if (std::find(out.begin(), out.end(), candidate) == out.end()) out.push_back(std::move(candidate));
  }
  return out;
}

std::optional<ThumbnailerEntry> find_thumbnailer(const fs::path& file) {
  const QMimeType type = QMimeDatabase().mimeTypeForFile(QString::fromStdString(file.string()));
  if (!type.isValid()) return std::nullopt;
  for (const fs::path& dir : thumbnailer_dirs()) {
    std::error_code ec;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".thumbnailer") files.push_back(it->path());
    }
    // Directory order is unspecified; sorting makes the choice the same on each run when several
    // entries fit.
    std::sort(files.begin(), files.end());
    for (const fs::path& path : files) {
      const auto text = read_text(path);
      if (!text) continue;
      auto entry = parse_thumbnailer_entry(*text);
      if (!entry || !lists_type(*entry, type)) continue;
      // An entry whose TryExec program is not installed is passed over, and the search goes on to
      // the next one.
      if (!entry->try_exec.empty() && !find_program(entry->try_exec)) continue;
      entry->file = path;
      return entry;
    }
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> expand_thumbnailer_exec(std::string_view exec, const fs::path& input,
                                                                const fs::path& output, std::uint32_t size) {
  // Splitting comes before the codes are filled in, so an input path with blanks stays one
  // argument. With size 256, "-s %s %i" and /a b.png become three words: -s, 256 and /a b.png.
  auto words = exec_words(exec);
  if (!words || words->empty()) return std::nullopt;
  const std::string uri =
      QUrl::fromLocalFile(QString::fromStdString(input.string())).toString(QUrl::FullyEncoded).toStdString();
  for (std::string& word : *words) {
    std::string out;
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (word[i] != '%') {
        out += word[i];
        continue;
      }
      // A percent sign at the end of a word, like an unknown code below, makes the entry unusable.
      if (i + 1 == word.size()) return std::nullopt;
      switch (word[++i]) {
        case 'i':
          out += input.string();
          break;
        case 'u':
          out += uri;
          break;
        case 'o':
          out += output.string();
          break;
        case 's':
          out += std::to_string(size);
          break;
        case '%':
          out += '%';
          break;
        default:
          return std::nullopt;
      }
    }
    // The text put in is not scanned again, so a percent sign in a file name stays as it is.
    word = std::move(out);
  }
  return words;
}

bool run_thumbnailer(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                     std::chrono::milliseconds poll) {
  if (argv.empty()) return false;
  const auto program = find_program(argv.front());
  if (!program) return false;
  QStringList arguments;
  for (std::size_t i = 1; i < argv.size(); ++i) arguments << QString::fromStdString(argv[i]);

  QProcess process;
  process.setProgram(QString::fromStdString(*program));
  process.setArguments(arguments);
  process.setStandardInputFile(QProcess::nullDevice());
  process.setStandardOutputFile(QProcess::nullDevice());
  process.setStandardErrorFile(QProcess::nullDevice());
  // Its own group, so that the kill reaches what it started.
  process.setChildProcessModifier([] { ::setpgid(0, 0); });
  process.start();
  if (!process.waitForStarted()) return false;
  // Kept now, because QProcess reports 0 once the program has ended.
  const qint64 pid = process.processId();

  QElapsedTimer started;
  started.start();
  while (process.state() != QProcess::NotRunning) {
    // Waits in slices of `poll`, so a program that finishes early returns at once, while one that
    // overruns is noticed up to one slice after `timeout`.
    if (process.waitForFinished(static_cast<int>(poll.count()))) break;
    if (started.elapsed() > timeout.count()) {
      // A negative number addresses the process group, whose id is the child's pid thanks to
      // `setpgid`; helpers it started in that group die with it.
      if (pid > 0) ::kill(static_cast<pid_t>(-pid), SIGKILL);
      process.kill();
      // Gives QProcess up to a second to collect the killed child before its destructor runs.
      process.waitForFinished(1000);
      return false;
    }
  }
  // A crash or a nonzero exit code counts as failure, even if a picture was written.
  return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

std::optional<std::string> external_thumbnail(
    const fs::path& file, std::uint32_t size,
    const std::function<std::optional<std::string>(const fs::path&)>& encode) {
  const auto entry = find_thumbnailer(file);
  if (!entry) return std::nullopt;

  std::string pattern = QDir::tempPath().toStdString() + "/.tmpXXXXXX";
  // `mkdtemp` replaces the X characters in `pattern` itself, so the string holds the real path
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  // From here on each return removes the folder and whatever the program left in it.
  const TempFolder folder{pattern};

  // Absolute, so that no file name can pass for an option of the program.
  std::error_code ec;
  const fs::path input = fs::absolute(file, ec);
  if (ec) return std::nullopt;
  const auto argv = expand_thumbnailer_exec(entry->exec, input, folder.path / OUTPUT_NAME, size);
  if (!argv || !run_thumbnailer(*argv)) return std::nullopt;

  // The first entry listed is taken whatever its name, so a program that altered the output name
  // still works. An empty folder means it wrote nothing there.
  fs::directory_iterator it(folder.path, ec);
  if (ec || it == fs::directory_iterator()) return std::nullopt;
  const fs::path first = it->path();
  // `status` follows links, so a link that leads nowhere is turned down.
  if (!fs::exists(fs::status(first, ec))) return std::nullopt;
  return encode(first);
}

}  // namespace varrowick::desktop::platform
