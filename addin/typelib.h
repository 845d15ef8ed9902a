// The type library "Nelvik", described as a static table in the add-in
// library. Registration writes its keys from this table (server.h), and the
// IDispatch of the default interface `_Addin` answers names and dispatch
// identifiers from it. On Windows the same library is compiled from
// resources/nelvik.idl and embedded in Nelvik.dll; a test holds the two
// alike. Nothing here changes at run time.
//
//   library Nelvik {6654EAE9-2E2A-4614-8CB1-0D723F063F04}, version 1.0
//     coclass Addin {49D63657-1AA6-49BE-9B1D-4759284BFF24}, creatable,
//       ProgID "Nelvik.Addin", apartment threaded
//       [default] interface _Addin {A20DA2A9-E2E7-43E0-94DF-308C202BA96E}, hidden, dual
//         0x6003000B SetRegistryValues([in, out] Tamrel_Settings* prefSettings)
//         0x6003000C CheckRegistryValues()
//       interface IDTExtensibility2 {B65AD801-ABAF-11D0-BB8B-00A0C90F2744}, dual
//         (the client's add-in interface, its published identifiers)
//         1 OnConnection, 2 OnDisconnection, 3 OnAddInsUpdate,
//         4 OnStartupComplete, 5 OnBeginShutdown
//     record Tamrel_Settings {67F48D90-D26D-44A6-9D85-36308E3D8D4F}, 8 bytes, 4-byte aligned
//       0 ZipMailItems: 16-bit signed integer
//       4 IgnoreExtensions: BSTR
//       (compiled for 64 bits: 16 bytes, 8-byte aligned, the BSTR at 8)
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/com.h"

namespace nelvik::addin {

inline constexpr win::GUID LIBID_Nelvik = win::MakeGuid("{6654EAE9-2E2A-4614-8CB1-0D723F063F04}");
inline constexpr win::CLSID CLSID_Addin = win::MakeGuid("{49D63657-1AA6-49BE-9B1D-4759284BFF24}");
inline constexpr win::IID IID__Addin = win::MakeGuid("{A20DA2A9-E2E7-43E0-94DF-308C202BA96E}");
inline constexpr win::GUID GUID_Tamrel_Settings =
    win::MakeGuid("{67F48D90-D26D-44A6-9D85-36308E3D8D4F}");
inline constexpr win::DISPID DISPID_SetRegistryValues = 0x6003000B;
inline constexpr win::DISPID DISPID_CheckRegistryValues = 0x6003000C;

enum TypeFlags : uint32_t {
  kTypeHidden = 1u << 0,
  kTypeDual = 1u << 1,
  kTypeCreatable = 1u << 2,
};
enum ParamFlags : uint32_t {
  kParamIn = 1u << 0,
  kParamOut = 1u << 1,
};

struct TypeLibParam {
  std::u16string_view name;
  std::u16string_view type;  // as the library declares it, e.g. u"Tamrel_Settings*"
  uint32_t flags;            // ParamFlags
};

// A member of an interface, in vtable order, with its dispatch identifier.
struct TypeLibMember {
  std::u16string_view name;
  win::DISPID dispid;
  std::span<const TypeLibParam> params;
};

struct TypeLibInterface {
  std::u16string_view name;
  win::IID iid;
  uint32_t flags;  // TypeFlags
  std::span<const TypeLibMember> members;
};

struct TypeLibField {
  std::u16string_view name;
  std::u16string_view type;
  uint32_t offset;
};

struct TypeLibRecord {
  std::u16string_view name;
  win::GUID guid;
  uint32_t size;
  uint32_t alignment;
  std::span<const TypeLibField> fields;
};

struct TypeLibCoclass {
  std::u16string_view name;
  win::CLSID clsid;
  uint32_t flags;                // TypeFlags
  std::string_view prog_id;      // "Nelvik.Addin"
  std::string_view threading;    // "Apartment"
  std::string_view description;  // the class's registered name
  // The default interface first.
  std::span<const TypeLibInterface* const> interfaces;
};

struct TypeLibrary {
  std::u16string_view name;
  win::GUID libid;
  uint16_t major;
  uint16_t minor;
  const TypeLibCoclass& coclass;
  // Interfaces this library defines (registration records these), not the
  // client's own ones the coclass merely implements.
  std::span<const TypeLibInterface* const> own_interfaces;
  std::span<const TypeLibRecord> records;
};

const TypeLibrary& NelvikTypeLib();
const TypeLibInterface& AddinInterface();  // _Addin

// The member of `itf` with this name (letter case ignored) or identifier; null
// when there is none.
const TypeLibMember* FindMember(const TypeLibInterface& itf, std::u16string_view name);
const TypeLibMember* FindMember(const TypeLibInterface& itf, win::DISPID dispid);

}  // namespace nelvik::addin
