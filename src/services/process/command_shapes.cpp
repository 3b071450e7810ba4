#include "services/process/command_shapes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace harmonela {
namespace {

namespace fs = std::filesystem;
using Slot = CommandShapes::Slot;

struct Token {
  Slot slot;
  std::string_view text;  // for kLiteral
};

struct Shape {
  std::string_view program;
  std::vector<Token> tokens;
  JobPriority priority = JobPriority::kNormal;
};

constexpr Token lit(std::string_view text) { return {Slot::kLiteral, text}; }
constexpr Token slot(Slot s) { return {s, {}}; }

// The jobs of the interface. yt-dlp always ignores configuration files (one
// could add any option) and reads the address after "--", so that no value
// is ever taken for an option. ffmpeg never asks (-nostdin) and never
// replaces a file (-n).
const std::vector<Shape>& shapes() {
  static const std::vector<Shape> table = {
      // download
      {"yt-dlp",
       {lit("--ignore-config"), lit("--no-playlist"), lit("-f"), lit("bestaudio[ext=m4a]/bestaudio"),
        lit("--newline"), lit("--socket-timeout"), lit("10"), lit("-o"), slot(Slot::kDownloadOutput),
        lit("--"), slot(Slot::kVideoUrl)}},
      // a video's title, uploader and length
      {"yt-dlp",
       {lit("--ignore-config"), lit("--no-playlist"), lit("--no-download"), lit("--print"),
        lit("%(title)s|||%(uploader)s|||%(duration)s"), lit("--"), slot(Slot::kVideoUrl)}},
      // search
      {"yt-dlp",
       {lit("--ignore-config"), lit("--flat-playlist"), lit("--dump-json"), lit("--socket-timeout"), lit("10"),
        lit("--"), slot(Slot::kSearchWords)}},
      // the preview's stream address
      {"yt-dlp",
       {lit("--ignore-config"), lit("-f"), lit("140/bestaudio[ext=m4a]/bestaudio[acodec=aac]/bestaudio"),
        lit("--get-url"), lit("--"), slot(Slot::kVideoUrl)}},
      // mp3 export
      {"ffmpeg",
       {lit("-nostdin"), lit("-i"), slot(Slot::kSong), lit("-codec:a"), lit("libmp3lame"), lit("-qscale:a"),
        lit("2"), lit("-n"), slot(Slot::kExportWork)}},
      // loudness analysis: nothing is written
      {"ffmpeg",
       {lit("-nostdin"), lit("-hide_banner"), lit("-nostats"), lit("-i"), slot(Slot::kSong), lit("-filter:a"),
        lit("ebur128=peak=true"), lit("-f"), lit("null"), lit("-")},
       JobPriority::kBackground},
  };
  return table;
}

constexpr std::string_view kWatchUrl = "https://www.youtube.com/watch?v=";
constexpr std::size_t kVideoIdLength = 11;
constexpr std::string_view kSearchPrefix = "ytsearch5:";
// yt-dlp puts the fetched file's extension here; no other field of its
// output template is allowed (a title could name any path).
constexpr std::string_view kExtensionField = ".%(ext)s";
constexpr std::size_t kWorkSuffixLength = 6;  // mkdtemp's XXXXXX
// How much of a refused argument the error repeats.
constexpr std::size_t kShownBytes = 80;

bool alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
// Video ids, song ids and download names: letters, digits, "_" and "-".
bool name_char(char c) { return alnum(c) || c == '_' || c == '-'; }

template <class Pred>
bool all_of(std::string_view s, Pred pred) {
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}

std::string normal_dir(const fs::path& dir) {
  std::string s = dir.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string shown(std::string_view arg) {
  std::string out(utf8_prefix(arg, kShownBytes));
  if (out.size() < arg.size()) out += "…";
  return "\"" + out + "\"";
}

}  // namespace

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

bool is_export_folder_name(std::string_view name) {
  return name.starts_with(kExportFolderPrefix) && name.size() == kExportFolderPrefix.size() + kWorkSuffixLength &&
         all_of(name.substr(kExportFolderPrefix.size()), alnum);
}

Result<std::string> export_work_folder(const fs::path& downloads, std::string_view temp) {
  auto refused = [&] { return make_error("arquivo de exportação inválido: " + shown(temp)); };
  const std::string root = normal_dir(downloads);
  if (root.empty() || root.front() != '/') return refused();
  const std::string start = (root == "/" ? "" : root) + "/" + std::string(kExportFolderPrefix);
  if (!temp.starts_with(start)) return refused();
  const std::string_view rest = temp.substr(start.size());
  if (rest.size() != kWorkSuffixLength + 1 + kExportFileName.size() ||
      rest.substr(kWorkSuffixLength) != "/" + std::string(kExportFileName))
    return refused();
  std::string folder = std::string(kExportFolderPrefix) + std::string(rest.substr(0, kWorkSuffixLength));
  if (!is_export_folder_name(folder)) return refused();
  // Only a folder as mkdtemp makes it: a real directory of this user, closed
  // to everyone else, so no one else can have put a link inside.
  struct stat st{};
  if (::lstat((root + "/" + folder).c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0)
    return refused();
  return folder;
}

CommandShapes::CommandShapes(const AppDirs& dirs)
    : audio_(dirs.local_data.empty() ? std::string() : normal_dir(dirs.local_data / "audio")),
      downloads_(dirs.downloads),
      // The tools' folder is fenced as everywhere else the page reaches.
      audio_scope_({fs::path(audio_)}, {tools_dir(dirs)}) {}

Result<JobPriority> CommandShapes::check(std::string_view program, const std::vector<std::string>& args) const {
  // How far the closest job matched: the argument there is the one named.
  std::size_t reached = 0;
  for (const auto& shape : shapes()) {
    if (shape.program != program) continue;
    std::size_t i = 0;
    while (i < shape.tokens.size() && i < args.size() &&
           (shape.tokens[i].slot == Slot::kLiteral ? args[i] == shape.tokens[i].text
                                                   : fits(shape.tokens[i].slot, args[i])))
      ++i;
    if (i == shape.tokens.size() && i == args.size()) return shape.priority;
    reached = std::max(reached, i);
  }
  return make_error("arguments not allowed for " + std::string(program) + ": " +
                    (reached < args.size() ? shown(args[reached]) : "the list ends early"));
}

bool CommandShapes::fits(Slot slot, std::string_view arg) const {
  switch (slot) {
    case Slot::kLiteral:
      return false;
    case Slot::kVideoUrl:
      return arg.size() == kWatchUrl.size() + kVideoIdLength && arg.starts_with(kWatchUrl) &&
             all_of(arg.substr(kWatchUrl.size()), name_char);
    case Slot::kSearchWords:
      // After "--" the words are never an option; on one line they stay one
      // query.
      return arg.starts_with(kSearchPrefix) && arg.find_first_of("\n\r") == std::string_view::npos;
    case Slot::kDownloadOutput:
      return download_output(arg);
    case Slot::kSong:
      return song(arg);
    case Slot::kExportWork:
      return export_work_folder(downloads_, arg).ok();
  }
  return false;
}

bool CommandShapes::download_output(std::string_view arg) const {
  if (audio_.empty() || !arg.ends_with(kExtensionField)) return false;
  const std::string_view head = arg.substr(0, arg.size() - kExtensionField.size());
  const auto slash = head.rfind('/');
  if (slash == std::string_view::npos || !all_of(head.substr(slash + 1), name_char)) return false;
  const std::string_view dir = head.substr(0, slash);
  // yt-dlp reads any other "%" as a field of the template; the names below
  // the audio folder are plain, so no "$" or "~" is expanded either.
  if (dir.find('%') != std::string_view::npos || !dir.starts_with(audio_)) return false;
  std::string_view below = dir.substr(audio_.size());
  while (!below.empty()) {
    if (below.front() != '/') return false;
    below.remove_prefix(1);
    const std::string_view name = below.substr(0, below.find('/'));
    if (name == "." || name == ".." ||
        !all_of(name, [](char c) { return name_char(c) || c == '.'; }))
      return false;
    below.remove_prefix(name.size());
  }
  // A link below the audio folder must not lead out of it.
  return audio_scope_.check(std::string(dir)).ok();
}

bool CommandShapes::song(std::string_view arg) const {
  if (audio_.empty() || !arg.starts_with(audio_) || arg.size() <= audio_.size() || arg[audio_.size()] != '/')
    return false;
  const std::string_view file = arg.substr(audio_.size() + 1);
  const auto dot = file.find('.');
  if (dot == std::string_view::npos || !all_of(file.substr(0, dot), name_char) ||
      !all_of(file.substr(dot + 1), alnum))
    return false;
  return audio_scope_.check(std::string(arg)).ok();
}

}  // namespace harmonela
