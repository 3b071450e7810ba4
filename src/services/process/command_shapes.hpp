#pragma once
// The command lines the page may run. Naming the program is not enough: an
// argument list is a program of its own (yt-dlp's --exec runs a shell
// command, ffmpeg writes any bytes to any path it is given). So each job of
// the interface is one fixed list of arguments with a few slots — the video's
// address, a path, the search words — and a slot takes only a value of its
// kind whose path stays in its folder: downloads and the songs read by ffmpeg
// in the audio folder, the mp3 export's working file in a folder the host
// made in the user's download folder. Anything else is refused before a
// process starts.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/app_dirs.hpp"
#include "runtime/result.hpp"
#include "services/fs/fs_scope.hpp"

namespace harmonela {

// An mp3 export is written by ffmpeg to "<download folder>/<prefix>XXXXXX/
// out.mp3", in a private folder of its own that the host makes (0700, random
// name), and only then moved to its real name, which it never replaces.
inline constexpr std::string_view kExportFolderPrefix = ".harmonela-export-";
inline constexpr std::string_view kExportFileName = "out.mp3";

// The name of the working folder when `temp` is exactly an export's working
// file in `downloads` and that folder is a real directory (not a link) of
// this user that no one else may enter; else the error
// "arquivo de exportação inválido: " + temp.
Result<std::string> export_work_folder(const std::filesystem::path& downloads, std::string_view temp);

// Whether `name` is a working folder's as the export makes it: the prefix and
// mkdtemp's six letters and digits.
bool is_export_folder_name(std::string_view name);

// The longest start of `text` of at most `max_bytes` bytes that ends on a
// UTF-8 character boundary (a name or a message cut short stays text).
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// How a job's process runs: the loudness analysis is background work that
// must not slow what the member is doing, so it runs at a lower priority.
enum class JobPriority { kNormal, kBackground };

class CommandShapes {
 public:
  // The audio folder is "$APPLOCALDATA/audio"; the download folder the one
  // the path service names.
  explicit CommandShapes(const AppDirs& dirs);

  // The job's priority when `args` is one of the jobs of `program`, or the
  // permission error "arguments not allowed for <program>: " with the first
  // argument that fits no job (cut short).
  Result<JobPriority> check(std::string_view program, const std::vector<std::string>& args) const;

  enum class Slot {
    kLiteral,         // exactly the shape's text
    kVideoUrl,        // https://www.youtube.com/watch?v=<11-character id>
    kDownloadOutput,  // <audio folder or a folder below it>/<name>.%(ext)s
    kSearchWords,     // ytsearch5:<words on one line>
    kSong,            // <audio folder>/<name>.<ext>
    kExportWork,      // the export's working file, as above
  };

 private:
  bool fits(Slot slot, std::string_view arg) const;
  bool download_output(std::string_view arg) const;
  bool song(std::string_view arg) const;

  std::string audio_;  // lexically normal, no trailing separator
  std::filesystem::path downloads_;
  FsScope audio_scope_;
};

}  // namespace harmonela
