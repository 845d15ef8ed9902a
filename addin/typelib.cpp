#include "addin/typelib.h"

#include "platform/text.h"

namespace nelvik::addin {
namespace {

constexpr TypeLibParam kSetRegistryValuesParams[] = {
    {u"prefSettings", u"Tamrel_Settings*", kParamIn | kParamOut},
};
constexpr TypeLibMember kAddinMembers[] = {
    {u"SetRegistryValues", DISPID_SetRegistryValues, kSetRegistryValuesParams},
    {u"CheckRegistryValues", DISPID_CheckRegistryValues, {}},
};
constexpr TypeLibInterface kAddin{u"_Addin", IID__Addin, kTypeHidden | kTypeDual, kAddinMembers};

constexpr TypeLibParam kOnConnectionParams[] = {
    {u"Application", u"IDispatch*", kParamIn},
    {u"ConnectMode", u"ext_ConnectMode", kParamIn},
    {u"AddInInst", u"IDispatch*", kParamIn},
    {u"custom", u"SAFEARRAY(VARIANT)*", kParamIn},
};
constexpr TypeLibParam kOnDisconnectionParams[] = {
    {u"RemoveMode", u"ext_DisconnectMode", kParamIn},
    {u"custom", u"SAFEARRAY(VARIANT)*", kParamIn},
};
constexpr TypeLibParam kCustomParam[] = {
    {u"custom", u"SAFEARRAY(VARIANT)*", kParamIn},
};
// The add-in interface's published dispatch identifiers.
constexpr TypeLibMember kExtensibilityMembers[] = {
    {u"OnConnection", 1, kOnConnectionParams}, {u"OnDisconnection", 2, kOnDisconnectionParams},
    {u"OnAddInsUpdate", 3, kCustomParam},      {u"OnStartupComplete", 4, kCustomParam},
    {u"OnBeginShutdown", 5, kCustomParam},
};
constexpr TypeLibInterface kExtensibility{u"IDTExtensibility2",
                                          win::MakeGuid("{B65AD801-ABAF-11D0-BB8B-00A0C90F2744}"),
                                          kTypeDual, kExtensibilityMembers};

// The first entry is the default interface, so the order matters.
constexpr const TypeLibInterface* kCoclassInterfaces[] = {&kAddin, &kExtensibility};
constexpr TypeLibCoclass kCoclass{u"Addin",    CLSID_Addin,    kTypeCreatable,    "Nelvik.Addin",
                                  "Apartment", "Nelvik.Addin", kCoclassInterfaces};

// The record as the library lays it out for the target: the BSTR is as wide
// as a pointer and aligned to its size.
constexpr uint32_t kPointer = sizeof(void*);
constexpr TypeLibField kSettingsFields[] = {
    {u"ZipMailItems", u"short", 0},
    {u"IgnoreExtensions", u"BSTR", kPointer},
};
constexpr TypeLibRecord kRecords[] = {
    {u"Tamrel_Settings", GUID_Tamrel_Settings, 2 * kPointer, kPointer, kSettingsFields},
};

constexpr const TypeLibInterface* kOwnInterfaces[] = {&kAddin};
constexpr TypeLibrary kLibrary{u"Nelvik", LIBID_Nelvik, 1, 0, kCoclass, kOwnInterfaces, kRecords};

}  // namespace

const TypeLibrary& NelvikTypeLib() {
  return kLibrary;
}
const TypeLibInterface& AddinInterface() {
  return kAddin;
}

const TypeLibMember* FindMember(const TypeLibInterface& itf, std::u16string_view name) {
  // The first match wins, and the result points into the interface's own table, so the caller must
  // not free it.
  for (const TypeLibMember& m : itf.members)
    if (EqualsNoCase(m.name, name)) return &m;
  return nullptr;
}

const TypeLibMember* FindMember(const TypeLibInterface& itf, win::DISPID dispid) {
  // This value stands for a name that was not found, so it must not match a member.
  if (dispid == win::DISPID_UNKNOWN) return nullptr;
  for (const TypeLibMember& m : itf.members)
    if (m.dispid == dispid) return &m;
  return nullptr;
}

}  // namespace nelvik::addin
