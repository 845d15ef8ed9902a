// A late-bound client of the registered add-in, as a script host would be:
// it knows the ProgID and nothing else, finds the class and the type library
// through the registry, and calls _Addin's members through IDispatch with
// the settings record made from the registered type library. Run after
// `regsvr32 Nelvik.dll` (scripts/test-win32.sh), against the real registry.
// clang-format off
#include <windows.h>
#include <ole2.h>
#include <oleauto.h>
#include <olectl.h>
// clang-format on

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr wchar_t kSettingsKey[] = L"Software\\Microsoft\\Office\\Outlook\\Addins\\Mebrin.Addin";
constexpr GUID kLibid = {
    0x6654EAE9, 0x2E2A, 0x4614, {0x8C, 0xB1, 0x0D, 0x72, 0x3F, 0x06, 0x3F, 0x04}};
constexpr GUID kClsid = {
    0x49D63657, 0x1AA6, 0x49BE, {0x9B, 0x1D, 0x47, 0x59, 0x28, 0x4B, 0xFF, 0x24}};
constexpr GUID kAddinIid = {
    0xA20DA2A9, 0xE2E7, 0x43E0, {0x94, 0xDF, 0x30, 0x8C, 0x20, 0x2B, 0xA9, 0x6E}};
constexpr GUID kSettingsType = {
    0x67F48D90, 0xD26D, 0x44A6, {0x9D, 0x85, 0x36, 0x30, 0x8E, 0x3D, 0x8D, 0x4F}};

// The record as the type library lays it out.
struct Settings {
  short ZipMailItems;
  BSTR IgnoreExtensions;
};

template <class T>
struct Ref {
  T* p = nullptr;
  ~Ref() { reset(); }
  void reset() {
    if (p) p->Release();
    p = nullptr;
  }
  T** put() { return &p; }
  T* operator->() const { return p; }
};

struct Com {
  Com() { CoInitialize(nullptr); }
  ~Com() { CoUninitialize(); }
};

DISPID IdOf(IDispatch* d, const wchar_t* name, HRESULT* hr = nullptr) {
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  DISPID id = 0;
  HRESULT r = d->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  if (hr) *hr = r;
  return id;
}

// Invokes method `id`; *scode is the error the method raised (its EXCEPINFO).
HRESULT Call(IDispatch* d, DISPID id, VARIANT* args, UINT count, SCODE* scode = nullptr) {
  DISPPARAMS params{args, nullptr, count, 0};
  VARIANT result;
  VariantInit(&result);
  EXCEPINFO error{};
  UINT arg_error = 0;
  HRESULT hr = d->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result,
                         &error, &arg_error);
  VariantClear(&result);
  if (scode) *scode = error.scode;
  SysFreeString(error.bstrSource);
  SysFreeString(error.bstrDescription);
  SysFreeString(error.bstrHelpFile);
  return hr;
}

// The errors the members raise, as their EXCEPINFO carries them.
constexpr SCODE kTypeMismatch = 0x800A000D;        // error 13
constexpr SCODE kWrongArgumentCount = 0x800A01C2;  // error 450

std::wstring ReadText(const wchar_t* name) {
  wchar_t buf[512];
  DWORD size = sizeof buf;
  if (RegGetValueW(HKEY_CURRENT_USER, kSettingsKey, name, RRF_RT_REG_SZ, nullptr, buf, &size))
    return L"<none>";
  return buf;
}

DWORD ReadNumber(const wchar_t* name) {
  DWORD v = 0xDEADBEEF, size = sizeof v;
  RegGetValueW(HKEY_CURRENT_USER, kSettingsKey, name, RRF_RT_REG_DWORD, nullptr, &v, &size);
  return v;
}

class LateBound : public ::testing::Test {
 protected:
  void SetUp() override {
    RegDeleteTreeW(HKEY_CURRENT_USER, kSettingsKey);
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(L"Nelvik.Addin", &clsid), S_OK);
    ASSERT_TRUE(IsEqualGUID(clsid, kClsid));
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                               reinterpret_cast<void**>(addin_.put())),
              S_OK);
  }
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, kSettingsKey); }

  // The record's description, from the type library the registry names.
  void SettingsRecordInfo(IRecordInfo** out) {
    Ref<ITypeLib> lib;
    ASSERT_EQ(LoadRegTypeLib(kLibid, 1, 0, LOCALE_NEUTRAL, lib.put()), S_OK);
    Ref<ITypeInfo> type;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(kSettingsType, type.put()), S_OK);
    ASSERT_EQ(GetRecordInfoFromTypeInfo(type.p, out), S_OK);
  }

  Com com_;
  Ref<IDispatch> addin_;
};

TEST_F(LateBound, FindsTheMembersByNameInAnyCaseAndDescribesThem) {
  HRESULT hr = E_FAIL;
  EXPECT_EQ(IdOf(addin_.p, L"CheckRegistryValues", &hr), 0x6003000C);
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(IdOf(addin_.p, L"setregistryvalues", &hr), 0x6003000B);
  EXPECT_EQ(hr, S_OK);
  IdOf(addin_.p, L"OnConnection", &hr);
  EXPECT_EQ(hr, DISP_E_UNKNOWNNAME);

  UINT count = 0;
  ASSERT_EQ(addin_->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  Ref<ITypeInfo> info;
  ASSERT_EQ(addin_->GetTypeInfo(0, LOCALE_USER_DEFAULT, info.put()), S_OK);
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
  EXPECT_TRUE(IsEqualGUID(attr->guid, kAddinIid));
  EXPECT_EQ(attr->typekind, TKIND_DISPATCH);
  info->ReleaseTypeAttr(attr);
  Ref<ITypeInfo> none;
  EXPECT_EQ(addin_->GetTypeInfo(1, LOCALE_USER_DEFAULT, none.put()), DISP_E_BADINDEX);
}

TEST_F(LateBound, CheckRegistryValuesWritesTheDefaultsItFindsMissing) {
  ASSERT_EQ(ReadText(L"Ignore"), L"<none>");
  EXPECT_EQ(Call(addin_.p, IdOf(addin_.p, L"CheckRegistryValues"), nullptr, 0), S_OK);
  EXPECT_EQ(ReadNumber(L"Tamrel"), 1u);
  EXPECT_EQ(ReadText(L"Ignore"), L".zip .tar .rar .ace .exe .cab .vcf .vcs .ics .xnk .url");
  // Arguments it does not take are refused.
  VARIANT extra;
  VariantInit(&extra);
  V_VT(&extra) = VT_I4;
  V_I4(&extra) = 1;
  SCODE scode = 0;
  EXPECT_EQ(Call(addin_.p, 0x6003000C, &extra, 1, &scode), DISP_E_EXCEPTION);
  EXPECT_EQ(scode, kWrongArgumentCount);
}

TEST_F(LateBound, SetRegistryValuesTakesTheRecordByReferenceByNameAndById) {
  Ref<IRecordInfo> record_info;
  ASSERT_NO_FATAL_FAILURE(SettingsRecordInfo(record_info.put()));
  // The settings key is made by CheckRegistryValues, as at every connection.
  ASSERT_EQ(Call(addin_.p, 0x6003000C, nullptr, 0), S_OK);
  Settings record{0, SysAllocString(L".pdf .png")};
  VARIANT arg;
  VariantInit(&arg);
  V_VT(&arg) = VT_RECORD | VT_BYREF;
  arg.pvRecord = &record;
  arg.pRecInfo = record_info.p;

  EXPECT_EQ(Call(addin_.p, IdOf(addin_.p, L"SetRegistryValues"), &arg, 1), S_OK);
  EXPECT_EQ(ReadNumber(L"Tamrel"), 0u);
  EXPECT_EQ(ReadText(L"Ignore"), L".pdf .png");
  // The record comes back as it went.
  EXPECT_EQ(record.ZipMailItems, 0);
  EXPECT_STREQ(record.IgnoreExtensions, L".pdf .png");

  record.ZipMailItems = -1;  // True
  SysFreeString(record.IgnoreExtensions);
  record.IgnoreExtensions = SysAllocString(L".7z");
  EXPECT_EQ(Call(addin_.p, 0x6003000B, &arg, 1), S_OK);
  EXPECT_EQ(ReadNumber(L"Tamrel"), 0xFFFFFFFFu);
  EXPECT_EQ(ReadText(L"Ignore"), L".7z");
  SysFreeString(record.IgnoreExtensions);
}

TEST_F(LateBound, SetRegistryValuesRefusesAnythingButTheSettingsRecord) {
  ASSERT_EQ(Call(addin_.p, 0x6003000C, nullptr, 0), S_OK);  // the defaults
  SCODE scode = 0;
  EXPECT_EQ(Call(addin_.p, 0x6003000B, nullptr, 0, &scode), DISP_E_EXCEPTION);
  EXPECT_EQ(scode, kWrongArgumentCount);
  VARIANT text;
  VariantInit(&text);
  V_VT(&text) = VT_BSTR;
  V_BSTR(&text) = SysAllocString(L".doc");
  EXPECT_EQ(Call(addin_.p, 0x6003000B, &text, 1, &scode), DISP_E_EXCEPTION);
  EXPECT_EQ(scode, kTypeMismatch);
  VariantClear(&text);

  // A record of another type, here the type library's own description of a
  // record-shaped structure from the system's library.
  Ref<ITypeLib> stdole;
  ASSERT_EQ(LoadRegTypeLib(IID_StdOle, 2, 0, LOCALE_NEUTRAL, stdole.put()), S_OK);
  Ref<ITypeInfo> guid_type;
  unsigned short found = 1;
  MEMBERID member = 0;
  ASSERT_EQ(stdole->FindName(const_cast<LPOLESTR>(L"GUID"), 0, guid_type.put(), &member, &found),
            S_OK);
  ASSERT_EQ(found, 1);
  Ref<IRecordInfo> other;
  ASSERT_EQ(GetRecordInfoFromTypeInfo(guid_type.p, other.put()), S_OK);
  GUID data{};
  VARIANT wrong;
  VariantInit(&wrong);
  V_VT(&wrong) = VT_RECORD | VT_BYREF;
  wrong.pvRecord = &data;
  wrong.pRecInfo = other.p;
  EXPECT_EQ(Call(addin_.p, 0x6003000B, &wrong, 1, &scode), DISP_E_EXCEPTION);
  EXPECT_EQ(scode, kTypeMismatch);
  EXPECT_EQ(ReadNumber(L"Tamrel"), 1u);
}

TEST_F(LateBound, UnknownMembersAndInterfacesAreRefused) {
  EXPECT_EQ(Call(addin_.p, 0x12345, nullptr, 0), DISP_E_MEMBERNOTFOUND);
  DISPPARAMS none{};
  VARIANT result;
  VariantInit(&result);
  EXPECT_EQ(
      addin_->Invoke(0x6003000C, kAddinIid, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr),
      DISP_E_UNKNOWNINTERFACE);
}

// The registered library's entry points as a client's loader calls them: a
// class factory for the add-in's class only, and unloading allowed once
// nothing the library handed out is alive.
TEST(Entries, ServeTheClassAndAllowUnloadingOnlyWhenNothingIsAlive) {
  Com com;
  wchar_t path[MAX_PATH];
  DWORD size = sizeof path;
  ASSERT_EQ(RegGetValueW(HKEY_CLASSES_ROOT,
                         L"CLSID\\{49D63657-1AA6-49BE-9B1D-4759284BFF24}\\InprocServer32", nullptr,
                         RRF_RT_REG_SZ, nullptr, path, &size),
            ERROR_SUCCESS);
  HMODULE library = LoadLibraryW(path);
  ASSERT_TRUE(library);
  auto get_class = reinterpret_cast<HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**)>(
      reinterpret_cast<void*>(GetProcAddress(library, "DllGetClassObject")));
  auto can_unload = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
      reinterpret_cast<void*>(GetProcAddress(library, "DllCanUnloadNow")));
  ASSERT_TRUE(get_class && can_unload);

  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(get_class(kSettingsType, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(p, nullptr);
  Ref<IClassFactory> factory;
  ASSERT_EQ(get_class(kClsid, IID_IClassFactory, reinterpret_cast<void**>(factory.put())), S_OK);
  EXPECT_EQ(can_unload(), S_FALSE);
  Ref<IDispatch> addin;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(addin.put())),
            S_OK);
  factory.reset();
  EXPECT_EQ(can_unload(), S_FALSE);  // the add-in object
  addin.reset();
  EXPECT_EQ(can_unload(), S_OK);
  FreeLibrary(library);
}

// What a class key of the system's registry holds by default, or "" for none.
std::wstring RegisteredText(const std::wstring& key) {
  wchar_t text[MAX_PATH];
  DWORD size = sizeof text;
  if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, text, &size) !=
      ERROR_SUCCESS)
    return L"";
  return text;
}

HRESULT RegisterLibrary(const std::wstring& path) {
  HMODULE library = LoadLibraryW(path.c_str());
  if (!library) return E_FAIL;
  auto reg = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
      reinterpret_cast<void*>(GetProcAddress(library, "DllRegisterServer")));
  HRESULT hr = reg ? reg() : E_FAIL;
  FreeLibrary(library);
  return hr;
}

// A copy of the library in a folder whose name is not ASCII registers itself
// by its own path, letter for letter, and its type library's folder with it,
// whether the ANSI code page can say the name (a user named José) or not (a
// Cyrillic one on a Western system): registration writes paths as the system
// has them.
TEST(Registration, ALibraryInAFolderNamedOutsideAsciiRegistersItsOwnPath) {
  const std::wstring clsid_key = L"CLSID\\{49D63657-1AA6-49BE-9B1D-4759284BFF24}\\InprocServer32";
  const std::wstring helpdir_key = L"TypeLib\\{6654EAE9-2E2A-4614-8CB1-0D723F063F04}\\1.0\\HELPDIR";
  const std::wstring registered = RegisteredText(clsid_key);
  ASSERT_FALSE(registered.empty());
  wchar_t temp[MAX_PATH];
  ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
  for (const wchar_t* name : {L"Jos\x00E9", L"\x041D\x0435\x043B\x0432\x0438\x043A"}) {
    const std::wstring folder = std::wstring(temp) + name;
    CreateDirectoryW(folder.c_str(), nullptr);
    const std::wstring copy = folder + L"\\Nelvik.dll";
    ASSERT_TRUE(CopyFileW(registered.c_str(), copy.c_str(), FALSE));
    EXPECT_EQ(RegisterLibrary(copy), S_OK) << copy;
    EXPECT_EQ(RegisteredText(clsid_key), copy);
    EXPECT_EQ(RegisteredText(helpdir_key), folder);
    // The working registration back, as the run found it.
    EXPECT_EQ(RegisterLibrary(registered), S_OK);
    DeleteFileW(copy.c_str());
    RemoveDirectoryW(folder.c_str());
  }
}

}  // namespace
