// The library's version information on Windows: read from the VERSIONINFO
// resource of the module this code is linked into (nelvik.rc), so the title
// of the add-in's boxes is what the file's properties show.
#include <windows.h>

#include <cstring>
#include <map>
#include <string>

#include "resources/module_win32.h"
#include "resources/version.h"

namespace nelvik::resources {
namespace {

// One node of the resource's tree: wLength, wValueLength, wType, the key
// (UTF-16, terminated), padding to 4 bytes, the value, padding, children.
struct Node {
  std::u16string key;
  const uint8_t* value = nullptr;
  size_t value_size = 0;  // in bytes
  bool text = false;
  const uint8_t* children = nullptr;
  const uint8_t* end = nullptr;
};

size_t Align4(size_t n) {
  return (n + 3) & ~size_t{3};
}

uint16_t Word(const uint8_t* p) {
  uint16_t w;
  std::memcpy(&w, p, 2);
  return w;
}

// The node at `p`, within [p, limit); false when it does not fit.
bool ReadNode(const uint8_t* p, const uint8_t* limit, Node* node) {
  if (limit - p < 6) return false;
  size_t length = Word(p), value_length = Word(p + 2);
  if (length < 6 || length > static_cast<size_t>(limit - p)) return false;
  node->end = p + length;
  node->text = Word(p + 4) == 1;
  const uint8_t* q = p + 6;
  node->key.clear();
  while (true) {
    if (node->end - q < 2) return false;
    char16_t c = static_cast<char16_t>(Word(q));
    q += 2;
    if (c == 0) break;
    node->key += c;
  }
  q = p + Align4(static_cast<size_t>(q - p));
  size_t value_size = node->text ? value_length * 2 : value_length;
  if (q > node->end || value_size > static_cast<size_t>(node->end - q)) return false;
  node->value = q;
  node->value_size = value_size;
  node->children = p + Align4(static_cast<size_t>(q + value_size - p));
  if (node->children > node->end) node->children = node->end;
  return true;
}

// Calls f(node) for each child of `parent`.
template <class F>
void EachChild(const Node& parent, F f) {
  for (const uint8_t* p = parent.children; p < parent.end;) {
    Node child;
    if (!ReadNode(p, parent.end, &child)) return;
    f(child);
    p += Align4(static_cast<size_t>(child.end - p));  // a node is at least 6 bytes
  }
}

// The strings of the first string table, by name.
std::map<std::u16string, Text> ResourceStrings(HMODULE module) {
  std::map<std::u16string, Text> out;
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16));  // RT_VERSION
  if (!found) return out;
  HGLOBAL loaded = LoadResource(module, found);
  DWORD size = SizeofResource(module, found);
  auto* data = static_cast<const uint8_t*>(loaded ? LockResource(loaded) : nullptr);
  Node root;
  if (!data || !ReadNode(data, data + size, &root) || root.key != u"VS_VERSION_INFO") return out;
  EachChild(root, [&](const Node& info) {
    if (info.key != u"StringFileInfo" || !out.empty()) return;
    EachChild(info, [&](const Node& table) {
      if (!out.empty()) return;
      EachChild(table, [&](const Node& s) {
        Text value(reinterpret_cast<const char16_t*>(s.value), s.value_size / 2);
        while (!value.empty() && value.back() == u'\0') value.pop_back();
        out[s.key] = value;
      });
    });
  });
  return out;
}

}  // namespace

HMODULE ResourceModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&ResourceModule), &module);
  return module;
}

void ReadVersionResource(VersionInfo& v) {
  std::map<std::u16string, Text> s = ResourceStrings(ResourceModule());
  auto take = [&](const char16_t* name, Text& field) {
    if (auto it = s.find(name); it != s.end()) field = it->second;
  };
  take(u"ProductName", v.ProductName);
  take(u"FileDescription", v.FileDescription);
  take(u"CompanyName", v.CompanyName);
  take(u"LegalCopyright", v.LegalCopyright);
  take(u"InternalName", v.InternalName);
  take(u"OriginalFilename", v.OriginalFilename);
  take(u"FileVersion", v.FileVersion);
  take(u"ProductVersion", v.ProductVersion);
}

}  // namespace nelvik::resources
