// cZip: one archive job (the archive path, the archiver options and a list of
// file specs) and the events it raises while the archiver library runs it.
//
// The object is a COM dispatch object: _cZip on its vtable, every member also
// by name through GetIDsOfNames/Invoke, and a connection-point container
// with one point, for cZipEvents. Booleans on the interface are VARIANT_BOOL (-1/0, non-zero
// reads as true); in the options record they are stored as 1/0 (fRecurse 2/0).
//
// Thread: an object is used on one thread at a time; its events are raised on
// the thread that runs the job, from inside the archiver call. A listener must
// not start another run from inside an event.
//
// Ownership: callers hold the object through counted references (MakeCom);
// while a run is under way, and after it until the thread's next run, the
// bridge (mzip.h) holds one more.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "archiver/zipdll.h"
#include "platform/com.h"
#include "platform/text.h"

namespace nelvik::archive {

using win::HRESULT;
using win::LONG;
using win::VARIANT_BOOL;

// MessageLevel values.
enum ZipMessageLevel : LONG {
  zipVerbose = 0,
  zipQuiet = 1,
  zipNormal = 2,
};

// The events a job raises for whoever listens: a dispatch interface, handled
// on the listener's side by a class implementing these (see win::EventSink).
struct cZipEvents {
  static constexpr win::IID iid = win::MakeGuid("{5E1D0C4A-8B3F-4E27-9A61-2C7F0B9D4E13}");
  static constexpr win::DISPID dispidCancel = 1;           // (sMsg, bCancel: VT_BOOL|VT_BYREF)
  static constexpr win::DISPID dispidPasswordRequest = 2;  // (sPassword: VT_BSTR|VT_BYREF, bCancel)
  static constexpr win::DISPID dispidProgress = 3;         // (lCount, sMsg)
  // The library asks whether to stop; set *bCancel non-zero to stop it.
  virtual HRESULT Cancel(const Text& sMsg, VARIANT_BOOL* bCancel) = 0;
  // The library wants the password: put it into *sPassword, or set *bCancel
  // non-zero to decline.
  virtual HRESULT PasswordRequest(Text* sPassword, VARIANT_BOOL* bCancel) = 0;
  // A library message, "/" already turned into "\"; lCount is always 1.
  virtual HRESULT Progress(LONG lCount, const Text& sMsg) = 0;
  // Calls the handler for event `id`; others are ignored.
  static HRESULT Deliver(cZipEvents& h, win::DISPID id, const win::DispArgs& args);

 protected:
  ~cZipEvents() = default;
};

// The job object's interface, in this order after IDispatch's.
struct _cZip : win::IDispatch {
  using base_interface = win::IDispatch;
  static constexpr win::IID iid = win::MakeGuid("{8C2A47E1-3D5B-4F90-B6A8-71E4C09D2F35}");
  virtual HRESULT STDMETHODCALLTYPE get_ZipFile(win::BSTR* out) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ZipFile(win::BSTR sFileName) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_BasePath(win::BSTR* out) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_BasePath(win::BSTR sBasePath) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Encrypt(VARIANT_BOOL* out) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Encrypt(VARIANT_BOOL bState) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IncludeSystemAndHiddenFiles(VARIANT_BOOL* out) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IncludeSystemAndHiddenFiles(VARIANT_BOOL bState) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_StoreVolumeLabel(VARIANT_BOOL* out) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_StoreVolumeLabel(VARIANT_BOOL bState) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_StoreDirectories(VARIANT_BOOL* out) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_StoreDirectories(VARIANT_BOOL bState) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_StoreFolderNames(VARIANT_BOOL* out) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_StoreFolderNames(VARIANT_BOOL bState) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_RecurseSubDirs(VARIANT_BOOL* out) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_RecurseSubDirs(VARIANT_BOOL bState) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_UpdateOnlyIfNewer(VARIANT_BOOL* out) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_UpdateOnlyIfNewer(VARIANT_BOOL bState) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_FreshenFiles(VARIANT_BOOL* out) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_FreshenFiles(VARIANT_BOOL bState) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_MessageLevel(LONG* out) = 0;
  // Values other than 0, 1 and 2 change nothing.
  virtual HRESULT STDMETHODCALLTYPE put_MessageLevel(LONG eLevel) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ConvertCRLFToLF(VARIANT_BOOL* out) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ConvertCRLFToLF(VARIANT_BOOL bState) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ConvertLFToCRLF(VARIANT_BOOL* out) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ConvertLFToCRLF(VARIANT_BOOL bState) = 0;
  virtual HRESULT STDMETHODCALLTYPE ClearFileSpecs() = 0;
  // Appends a copy of sSpec; *result is always 0.
  virtual HRESULT STDMETHODCALLTYPE AddFileSpec(win::BSTR sSpec, LONG* result) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_FileSpecCount(LONG* out) = 0;
  // Spec nIndex, numbered from 1; error 9 outside 1..FileSpecCount.
  virtual HRESULT STDMETHODCALLTYPE FileSpec(LONG nIndex, win::BSTR* out) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AllowAppend(VARIANT_BOOL* out) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AllowAppend(VARIANT_BOOL bState) = 0;
  // Runs the job; the library's result is dropped. Errors: 76/75 for a
  // BasePath that cannot be made current, 48/453 when the library or an entry
  // is missing, 9 for more than 1022 specs.
  virtual HRESULT STDMETHODCALLTYPE Zip() = 0;
  // Same, with fDeleteEntries 1 for the run only (0 again also on failure).
  virtual HRESULT STDMETHODCALLTYPE Delete() = 0;

 protected:
  ~_cZip() = default;
};

// The options as the job keeps them: the record's numeric fields, and its
// three texts as strings (unset texts go to the library as null pointers).
// The record's own text pointers stay null here.
struct ZipOptions {
  ZPOPT record{};
  std::optional<Text> Date;
  std::optional<Text> szRootDir;
  std::optional<Text> szTempDir;
};

class cZip final : public win::ComObject<_cZip, win::IConnectionPointContainer> {
 public:
  // Use win::MakeCom<cZip>().
  cZip();

  // _cZip
  HRESULT STDMETHODCALLTYPE get_ZipFile(win::BSTR* out) override;
  HRESULT STDMETHODCALLTYPE put_ZipFile(win::BSTR sFileName) override;
  HRESULT STDMETHODCALLTYPE get_BasePath(win::BSTR* out) override;
  HRESULT STDMETHODCALLTYPE put_BasePath(win::BSTR sBasePath) override;
  HRESULT STDMETHODCALLTYPE get_Encrypt(VARIANT_BOOL* out) override;
  HRESULT STDMETHODCALLTYPE put_Encrypt(VARIANT_BOOL bState) override;
  HRESULT STDMETHODCALLTYPE get_IncludeSystemAndHiddenFiles(VARIANT_BOOL* out) override;
  HRESULT STDMETHODCALLTYPE put_IncludeSystemAndHiddenFiles(VARIANT_BOOL bState) override;
  HRESULT STDMETHODCALLTYPE get_StoreVolumeLabel(VARIANT_BOOL* out) override;
  HRESULT STDMETHODCALLTYPE put_StoreVolumeLabel(VARIANT_BOOL bState) override;
  HRESULT STDMETHODCALLTYPE get_StoreDirectories(VARIANT_BOOL* out) override;
  HRESULT STDMETHODCALLTYPE put_StoreDirectories(VARIANT_BOOL bState) override;
  HRESULT STDMETHODCALLTYPE get_StoreFolderNames(VARIANT_BOOL* out) override;
  HRESULT STDMETHODCALLTYPE put_StoreFolderNames(VARIANT_BOOL bState) override;
  HRESULT STDMETHODCALLTYPE get_RecurseSubDirs(VARIANT_BOOL* out) override;
  HRESULT STDMETHODCALLTYPE put_RecurseSubDirs(VARIANT_BOOL bState) override;
  HRESULT STDMETHODCALLTYPE get_UpdateOnlyIfNewer(VARIANT_BOOL* out) override;
  HRESULT STDMETHODCALLTYPE put_UpdateOnlyIfNewer(VARIANT_BOOL bState) override;
  HRESULT STDMETHODCALLTYPE get_FreshenFiles(VARIANT_BOOL* out) override;
  HRESULT STDMETHODCALLTYPE put_FreshenFiles(VARIANT_BOOL bState) override;
  HRESULT STDMETHODCALLTYPE get_MessageLevel(LONG* out) override;
  HRESULT STDMETHODCALLTYPE put_MessageLevel(LONG eLevel) override;
  HRESULT STDMETHODCALLTYPE get_ConvertCRLFToLF(VARIANT_BOOL* out) override;
  HRESULT STDMETHODCALLTYPE put_ConvertCRLFToLF(VARIANT_BOOL bState) override;
  HRESULT STDMETHODCALLTYPE get_ConvertLFToCRLF(VARIANT_BOOL* out) override;
  HRESULT STDMETHODCALLTYPE put_ConvertLFToCRLF(VARIANT_BOOL bState) override;
  HRESULT STDMETHODCALLTYPE ClearFileSpecs() override;
  HRESULT STDMETHODCALLTYPE AddFileSpec(win::BSTR sSpec, LONG* result) override;
  HRESULT STDMETHODCALLTYPE get_FileSpecCount(LONG* out) override;
  HRESULT STDMETHODCALLTYPE FileSpec(LONG nIndex, win::BSTR* out) override;
  HRESULT STDMETHODCALLTYPE get_AllowAppend(VARIANT_BOOL* out) override;
  HRESULT STDMETHODCALLTYPE put_AllowAppend(VARIANT_BOOL bState) override;
  HRESULT STDMETHODCALLTYPE Zip() override;
  HRESULT STDMETHODCALLTYPE Delete() override;

  // IDispatch: the members above by name (case-insensitive).
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(win::UINT* pctinfo) override;
  HRESULT STDMETHODCALLTYPE GetTypeInfo(win::UINT itinfo, win::LCID lcid,
                                        win::ITypeInfo** pptinfo) override;
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(win::REFIID riid, win::LPOLESTR* names, win::UINT count,
                                          win::LCID lcid, win::DISPID* dispids) override;
  HRESULT STDMETHODCALLTYPE Invoke(win::DISPID dispid, win::REFIID riid, win::LCID lcid,
                                   win::WORD flags, win::DISPPARAMS* params, win::VARIANT* result,
                                   win::EXCEPINFO* excepinfo, win::UINT* arg_error) override;

  // IConnectionPointContainer: one point, for cZipEvents.
  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(win::IEnumConnectionPoints** out) override;
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(win::REFIID riid,
                                                win::IConnectionPoint** out) override;

  // ---- C++ only, not on the interface ----

  // The text members with C++ texts.
  HRESULT get_ZipFile(Text* out);
  HRESULT put_ZipFile(const Text& sFileName);
  HRESULT get_BasePath(Text* out);
  HRESULT put_BasePath(const Text& sBasePath);
  HRESULT AddFileSpec(const Text& sSpec, LONG* result);
  HRESULT FileSpec(LONG nIndex, Text* out);

  // Raise one event each. With no listener they change nothing. A failing
  // listener's error is raised to the caller (the bridge ignores it).
  void RaiseCancel(const Text& sMsg, VARIANT_BOOL* bCancel);
  void RaisePasswordRequest(Text* sPassword, VARIANT_BOOL* bCancel);
  void RaiseProgress(LONG lCount, const Text& sMsg);

  // The compression level handed over in fLevel: an ASCII digit '0'..'9', or
  // 0 for the library's default (what a new job has). Error 5 otherwise.
  void SetCompressionLevel(char digit);
  // Runs the job as Zip (or Delete) does, but returns the library's result
  // instead of dropping it. Raises the same errors.
  int32_t Run(bool delete_entries);

  const ZipOptions& options() const { return options_; }
  // The archive path; unset on a new object (it goes over as a null pointer).
  const std::optional<Text>& zip_file() const { return zip_file_; }

 private:
  ZipOptions options_;
  std::optional<Text> zip_file_;
  std::vector<Text> specs_;
  win::ConnectionPoint events_{this, cZipEvents::iid};
};

}  // namespace nelvik::archive
