#include "zipping/leftovers.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace nelvik::zipping {
namespace {

// The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
uint64_t Ticks(const win::FILETIME& t) {
  return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// Now, in the 100 ns ticks since 1601 that file times use.
uint64_t NowTicks() {
  using namespace std::chrono;
  auto since_1970 = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  // One second after the start of 1970 gives 10,000,000 ticks, plus the seconds from 1601 to 1970
  // in the same unit.
  return (static_cast<uint64_t>(since_1970) / 100) + 11644473600ull * 10000000ull;
}

bool IsLink(const win::WIN32_FIND_DATAA& d) {
  return (d.dwFileAttributes & win::FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}
bool IsFolder(const win::WIN32_FIND_DATAA& d) {
  return (d.dwFileAttributes & win::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The entries of `folder` (ending with "\"), "." and ".." left out.
std::vector<win::WIN32_FIND_DATAA> Entries(const std::string& folder) {
  std::vector<win::WIN32_FIND_DATAA> out;
  win::WIN32_FIND_DATAA d{};
  win::HANDLE find = win::FindFirstFileA((folder + "*").c_str(), &d);
  if (find == win::INVALID_HANDLE_VALUE) return out;
  do {
    std::string name = d.cFileName;
    // Following these two would lead a tree removal back into the folder itself or up into its
    // parent.
    if (name != "." && name != "..") out.push_back(d);
  } while (win::FindNextFileA(find, &d));
  win::FindClose(find);
  return out;
}

// The one entry `path` names, described as itself.
bool Describe(const std::string& path, win::WIN32_FIND_DATAA* d) {
  win::HANDLE find = win::FindFirstFileA(path.c_str(), d);
  if (find == win::INVALID_HANDLE_VALUE) return false;
  win::FindClose(find);
  return true;
}

// "OLZ" + 1 to 4 hex digits + ".TMP": the names the temporary-file service
// gives a pass's marker. On Windows letter case is not told apart, as the
// file system does not (Windows writes "OLZ1A2B.TMP", Wine "OLZ1a2b.tmp").
bool IsMarkerName(const std::string& name) {
#ifdef _WIN32
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
#else
  auto upper = [](char c) { return c; };
#endif
  if (name.size() < 8 || name.size() > 11) return false;
  std::string u;
  for (char c : name) u += upper(c);
  if (u.compare(0, 3, "OLZ") != 0 || u.compare(u.size() - 4, 4, ".TMP") != 0) return false;
  for (size_t i = 3; i < u.size() - 4; ++i) {
    char c = u[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// True when the file `path` holds exactly `record` (read without holding it).
bool Holds(const std::string& path, const std::string& record) {
  win::HANDLE h =
      win::CreateFileA(path.c_str(), win::GENERIC_READ,
                       win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE,
                       nullptr, win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == win::INVALID_HANDLE_VALUE) return false;
  std::string got(record.size() + 1, '\0');
  win::DWORD n = 0, total = 0;
  while (total < got.size() &&
         win::ReadFile(h, got.data() + total, static_cast<win::DWORD>(got.size() - total), &n,
                       nullptr) &&
         n > 0)
    total += n;
  win::CloseHandle(h);
  return total == record.size() && got.compare(0, total, record) == 0;
}

}  // namespace

std::string WorkspaceRecord(std::string_view folder_name) {
  return "Nelvik workspace " + std::string(folder_name) + "\r\n";
}

bool RemoveFolderTree(TextView folder) noexcept {
  try {
    std::string root = ToAnsi(folder);
    while (!root.empty() && (root.back() == '\\' || root.back() == '/')) root.pop_back();
    win::WIN32_FIND_DATAA top{};
    if (!Describe(root, &top)) return true;
    if (IsLink(top) || !IsFolder(top)) return false;
    // Depth first without recursion: a folder is removed once it is emptied.
    std::vector<std::pair<std::string, bool>> stack{{root + "\\", false}};
    while (!stack.empty()) {
      auto& [dir, opened] = stack.back();
      // With "1" inside "OLZ1", "OLZ1\" is opened first, "1\" is pushed, emptied and popped, and
      // then "OLZ1\" is on top again and can go.
      if (opened) {
        win::RemoveDirectoryA(dir.c_str());
        stack.pop_back();
        continue;
      }
      opened = true;
      // A copy, because emplace_back below may reallocate the stack and leave `dir` dangling.
      std::string here = dir;
      for (const win::WIN32_FIND_DATAA& e : Entries(here)) {
        std::string path = here + e.cFileName;
        if (IsLink(e)) {
          // A link to a folder is a folder entry on Windows, a file here.
          if (!win::DeleteFileA(path.c_str())) win::RemoveDirectoryA(path.c_str());
        } else if (IsFolder(e)) {
          stack.emplace_back(path + "\\", false);
        } else {
          win::DeleteFileA(path.c_str());
        }
      }
    }
    // Failed deletions above are not tracked; whatever they left keeps the root in place and shows
    // up here.
    return !Describe(root, &top);
  } catch (...) {
    return false;
  }
}

void RemoveLeftoverWorkspaces(TextView temp, std::chrono::seconds grace) noexcept {
  try {
    std::string t = ToAnsi(temp);
    if (t.empty() || t.back() != '\\') t += '\\';
    uint64_t now = NowTicks();
    uint64_t grace_ticks = static_cast<uint64_t>(grace.count()) * 10000000ull;
    std::vector<win::WIN32_FIND_DATAA> markers;
    win::WIN32_FIND_DATAA d{};
    win::HANDLE find = win::FindFirstFileA((t + "OLZ*.TMP").c_str(), &d);
    if (find == win::INVALID_HANDLE_VALUE) return;
    do {
      if (IsMarkerName(d.cFileName) && !IsLink(d) && !IsFolder(d) &&
          Ticks(d.ftLastWriteTime) < now && now - Ticks(d.ftLastWriteTime) > grace_ticks)
        markers.push_back(d);
    } while (win::FindNextFileA(find, &d));
    win::FindClose(find);

    for (const win::WIN32_FIND_DATAA& marker : markers) {
      std::string name = marker.cFileName;
      std::string leaf = name.substr(0, name.size() - 4);
      std::string folder = t + leaf;
      win::WIN32_FIND_DATAA f{};
      if (!Holds(t + name, WorkspaceRecord(leaf))) {
        // An empty marker with nothing of its name beside it: a pass died
        // before it made its folder (or the folder it found is gone), and the
        // marker alone is removed. Beside it an empty folder: a pass died
        // between making its folder and writing the record; the marker goes
        // first (a live pass's cannot), then the folder, which the system
        // removes only while it is empty. A folder that holds anything is
        // never taken for a pass's without the record.
        bool empty = marker.nFileSizeLow == 0 && marker.nFileSizeHigh == 0;
        if (!empty) continue;
        if (!Describe(folder, &f)) {
          win::DeleteFileA((t + name).c_str());
        } else if (!IsLink(f) && IsFolder(f) && Entries(folder + "\\").empty() &&
                   win::DeleteFileA((t + name).c_str())) {
          win::RemoveDirectoryA(folder.c_str());
        }
        continue;
      }
      // A live pass holds its marker open without letting it be deleted:
      // the system refuses (ERROR_SHARING_VIOLATION), and its folder stays.
      if (!win::DeleteFileA((t + name).c_str())) continue;
      if (!Describe(folder, &f) || IsLink(f) || !IsFolder(f)) continue;
      RemoveFolderTree(FromAnsi(folder));
    }
  } catch (...) {
  }
}

}  // namespace nelvik::zipping
