/*
 * Keeps the settings and file specs of one zip job, passes them to mZip::RunArchiver and sends the
 * run's events to connected listeners. The BSTR members convert and forward to the Text overloads,
 * and Invoke reaches the same getters, setters and methods by number. Flags are stored in
 * options_.record in the archiver's encoding, which the accessors translate to and from
 * VARIANT_BOOL. Settings and specs must be in place before Zip, Delete or Run, and they stay for
 * the next run until changed. During a run the Raise methods fire through events_, and Deliver
 * unpacks the arguments for a cZipEvents handler.
 */
#include "archive/czip.h"

#include "archive/mzip.h"

namespace nelvik::archive {

using win::ComBoundary;
using win::ToVariantBool;
using win::Variant;
using win::VARIANT_FALSE;

namespace {

// Shared body of the getters: value() runs only once out is known to be non-null, and if it
// throws, *out keeps its old content.
template <class T, class F>
HRESULT Get(T* out, F value) {
  return ComBoundary([&] {
    if (!out) win::ThrowHResult(win::E_POINTER);
    *out = value();
  });
}

// Brings any non-zero value to 1, which the arithmetic in the flag setters depends on:
// VARIANT_TRUE is -1, and 1 - (-1) would store 2 instead of 0.
int32_t Flag(VARIANT_BOOL b) {
  return b != 0 ? 1 : 0;
}

// Values count up from 1, so kDelete is 20. Callers may keep these numbers, so a new member
// belongs at the end; one put in the middle would shift all that follow.
enum DispId : win::DISPID {
  kZipFile = 1,
  kBasePath,
  kEncrypt,
  kIncludeSystemAndHiddenFiles,
  kStoreVolumeLabel,
  kStoreDirectories,
  kStoreFolderNames,
  kRecurseSubDirs,
  kUpdateOnlyIfNewer,
  kFreshenFiles,
  kMessageLevel,
  kConvertCRLFToLF,
  kConvertLFToCRLF,
  kClearFileSpecs,
  kAddFileSpec,
  kFileSpecCount,
  kFileSpec,
  kAllowAppend,
  kZip,
  kDelete,
};

// Serves GetIDsOfNames only. A member also needs a case in Invoke, or its name resolves and the
// call then ends in DISP_E_MEMBERNOTFOUND.
constexpr win::DispMember kMembers[] = {
    {u"ZipFile", kZipFile},
    {u"BasePath", kBasePath},
    {u"Encrypt", kEncrypt},
    {u"IncludeSystemAndHiddenFiles", kIncludeSystemAndHiddenFiles},
    {u"StoreVolumeLabel", kStoreVolumeLabel},
    {u"StoreDirectories", kStoreDirectories},
    {u"StoreFolderNames", kStoreFolderNames},
    {u"RecurseSubDirs", kRecurseSubDirs},
    {u"UpdateOnlyIfNewer", kUpdateOnlyIfNewer},
    {u"FreshenFiles", kFreshenFiles},
    {u"MessageLevel", kMessageLevel},
    {u"ConvertCRLFToLF", kConvertCRLFToLF},
    {u"ConvertLFToCRLF", kConvertLFToCRLF},
    {u"ClearFileSpecs", kClearFileSpecs},
    {u"AddFileSpec", kAddFileSpec},
    {u"FileSpecCount", kFileSpecCount},
    {u"FileSpec", kFileSpec},
    {u"AllowAppend", kAllowAppend},
    {u"Zip", kZip},
    {u"Delete", kDelete},
};

}  // namespace

// The record starts zeroed, but fNoDirEntries and fJunkDir have inverted meaning, so zero there
// would read as true. The first two calls set both to 1; recursion is merely confirmed as off.
cZip::cZip() {
  put_StoreDirectories(VARIANT_FALSE);
  put_StoreFolderNames(VARIANT_FALSE);
  put_RecurseSubDirs(VARIANT_FALSE);
}

HRESULT cZip::get_ZipFile(Text* out) {
  // An unset path reads as empty text, so a caller cannot tell the two apart here; zip_file() can.
  return Get(out, [&] { return zip_file_.value_or(Text()); });
}
HRESULT cZip::put_ZipFile(const Text& sFileName) {
  return ComBoundary([&] { zip_file_ = sFileName; });
}
HRESULT cZip::get_BasePath(Text* out) {
  return Get(out, [&] { return options_.szRootDir.value_or(Text()); });
}
HRESULT cZip::put_BasePath(const Text& sBasePath) {
  // Even an empty text makes the value set, so it no longer goes to the library as a null pointer.
  return ComBoundary([&] { options_.szRootDir = sBasePath; });
}

// The text members on the vtable, over the C++ ones.
namespace {
// Adapts a Text getter to a BSTR result. *out is nulled before the getter runs, so a caller that
// frees it after a failure frees nothing.
template <class Getter>
HRESULT GetBstr(win::BSTR* out, Getter get) {
  if (!out) return win::E_POINTER;
  *out = nullptr;
  Text t;
  HRESULT hr = get(&t);
  return win::FAILED(hr) ? hr : win::SetBstr(out, t);
}
}  // namespace

HRESULT cZip::get_ZipFile(win::BSTR* out) {
  // The Text* argument picks the C++ overload, so this is not a call to itself. The setters do the
  // same through the Text that FromBstr returns.
  return GetBstr(out, [&](Text* t) { return get_ZipFile(t); });
}
HRESULT cZip::put_ZipFile(win::BSTR sFileName) {
  return put_ZipFile(win::FromBstr(sFileName));
}
HRESULT cZip::get_BasePath(win::BSTR* out) {
  return GetBstr(out, [&](Text* t) { return get_BasePath(t); });
}
HRESULT cZip::put_BasePath(win::BSTR sBasePath) {
  return put_BasePath(win::FromBstr(sBasePath));
}
HRESULT cZip::AddFileSpec(win::BSTR sSpec, LONG* result) {
  return AddFileSpec(win::FromBstr(sSpec), result);
}
HRESULT cZip::FileSpec(LONG nIndex, win::BSTR* out) {
  return GetBstr(out, [&](Text* t) { return FileSpec(nIndex, t); });
}

// The getter expression is written in terms of v, the stored field, and the setter expression in
// terms of bState; both names exist only inside the expansion. Storing an integer cannot throw, so
// the setter needs no ComBoundary.
#define NELVIK_CZIP_FLAG(Name, field, getter, setter) \
  HRESULT cZip::get_##Name(VARIANT_BOOL* out) {       \
    return Get(out, [&] {                             \
      int32_t v = options_.record.field;              \
      return ToVariantBool(getter);                   \
    });                                               \
  }                                                   \
  HRESULT cZip::put_##Name(VARIANT_BOOL bState) {     \
    options_.record.field = setter;                   \
    return win::S_OK;                                 \
  }

// Three encodings occur. Plain flags store 1 or 0. StoreDirectories and StoreFolderNames are
// inverted: putting -1 stores 1 - 1 = 0, which reads back as true. RecurseSubDirs stores 2 * 1 = 2
// for true.
NELVIK_CZIP_FLAG(Encrypt, fEncrypt, v != 0, Flag(bState))
NELVIK_CZIP_FLAG(IncludeSystemAndHiddenFiles, fSystem, v != 0, Flag(bState))
NELVIK_CZIP_FLAG(StoreVolumeLabel, fVolume, v != 0, Flag(bState))
NELVIK_CZIP_FLAG(StoreDirectories, fNoDirEntries, v == 0, 1 - Flag(bState))
NELVIK_CZIP_FLAG(StoreFolderNames, fJunkDir, v == 0, 1 - Flag(bState))
NELVIK_CZIP_FLAG(RecurseSubDirs, fRecurse, v != 0, 2 * Flag(bState))
NELVIK_CZIP_FLAG(UpdateOnlyIfNewer, fUpdate, v != 0, Flag(bState))
NELVIK_CZIP_FLAG(FreshenFiles, fFreshen, v != 0, Flag(bState))
NELVIK_CZIP_FLAG(ConvertCRLFToLF, fCRLF_LF, v != 0, Flag(bState))
NELVIK_CZIP_FLAG(ConvertLFToCRLF, fLF_CRLF, v != 0, Flag(bState))
NELVIK_CZIP_FLAG(AllowAppend, fGrow, v == 1, Flag(bState))
#undef NELVIK_CZIP_FLAG

HRESULT cZip::get_MessageLevel(LONG* out) {
  return Get(out, [&]() -> LONG {
    // One level is spread over two fields. put_MessageLevel never sets both, and with neither set,
    // as on a new job, the level is zipNormal.
    if (options_.record.fVerbose != 0) return zipVerbose;
    if (options_.record.fQuiet != 0) return zipQuiet;
    return zipNormal;
  });
}
HRESULT cZip::put_MessageLevel(LONG eLevel) {
  switch (eLevel) {
    case zipVerbose:
      options_.record.fVerbose = 1;
      options_.record.fQuiet = 0;
      break;
    case zipQuiet:
      options_.record.fVerbose = 0;
      options_.record.fQuiet = 1;
      break;
    case zipNormal:
      options_.record.fVerbose = 0;
      options_.record.fQuiet = 0;
      break;
    // An unknown level keeps the current one and still reports success.
    default:
      break;
  }
  return win::S_OK;
}

HRESULT cZip::ClearFileSpecs() {
  specs_.clear();
  return win::S_OK;
}
HRESULT cZip::AddFileSpec(const Text& sSpec, LONG* result) {
  return ComBoundary([&] {
    specs_.push_back(sSpec);
    // Unlike the getters, this accepts a null result, and the spec is added all the same.
    if (result) *result = 0;
  });
}
HRESULT cZip::get_FileSpecCount(LONG* out) {
  return Get(out, [&] { return static_cast<LONG>(specs_.size()); });
}
HRESULT cZip::FileSpec(LONG nIndex, Text* out) {
  return Get(out, [&] {
    // With three specs, 1 to 3 are valid and 3 reads specs_[2]. The test for less than 1 comes
    // first, so a negative index never reaches the unsigned cast.
    if (nIndex < 1 || static_cast<size_t>(nIndex) > specs_.size()) Raise(kErrSubscript);
    return specs_[static_cast<size_t>(nIndex) - 1];
  });
}

HRESULT cZip::Zip() {
  // The library's code is discarded, so success here means the run raised no error, not that an
  // archive exists. Callers that need the code use Run.
  return ComBoundary([&] { Run(false); });
}
HRESULT cZip::Delete() {
  return ComBoundary([&] { Run(true); });
}

int32_t cZip::Run(bool delete_entries) {
  auto count = static_cast<int32_t>(specs_.size());
  if (!delete_entries) return mZip::RunArchiver(*this, options_, specs_, count);
  // Set for this run only and cleared on both ways out. Left at 1 after an exception, it would
  // turn the next Zip on this object into a deletion.
  options_.record.fDeleteEntries = 1;
  try {
    int32_t result = mZip::RunArchiver(*this, options_, specs_, count);
    options_.record.fDeleteEntries = 0;
    return result;
  } catch (...) {
    options_.record.fDeleteEntries = 0;
    throw;
  }
}

void cZip::SetCompressionLevel(char digit) {
  // The number 0 and the character '0' are different settings: 0 asks for the default, while '0'
  // is stored as 48 and asks for level 0.
  if (digit != 0 && (digit < '0' || digit > '9'))
    Raise(kErrInvalidArgument, u"The compression level is a digit from 0 to 9");
  options_.record.fLevel = digit;
}

// ---- events ----------------------------------------------------------------

HRESULT cZipEvents::Deliver(cZipEvents& h, win::DISPID id, const win::DispArgs& a) {
  switch (id) {
    case dispidCancel:
      a.Require(2);
      return h.Cancel(a[0].ToText(), a[1].bool_ref());
    case dispidPasswordRequest: {
      a.Require(2);
      // The raiser owns the string in this slot and lends it by reference. The handler works on a
      // copy, so the slot changes only if it succeeds.
      win::BSTR* slot = a[0].bstr_ref();
      Text password(win::BstrView(*slot));
      HRESULT hr = h.PasswordRequest(&password, a[1].bool_ref());
      if (win::SUCCEEDED(hr)) {
        win::unique_bstr b(password);
        // A null BSTR is a valid empty string, so null counts as a failed allocation only for a
        // non-empty password. The check comes before the old string is freed, so the slot stays
        // valid on failure.
        if (!b.get() && !password.empty()) return win::E_OUTOFMEMORY;
        win::SysFreeString(*slot);
        *slot = b.release();
      }
      return hr;
    }
    case dispidProgress:
      a.Require(2);
      return h.Progress(a[0].ToI4(), a[1].ToText());
    default:
      // An id this handler does not know counts as success, so it does not make Fire fail.
      return win::S_OK;
  }
}

void cZip::RaiseCancel(const Text& sMsg, VARIANT_BOOL* bCancel) {
  // bCancel travels by reference, so the listener writes straight into the caller's variable.
  win::ThrowIfFailed(
      events_.Fire(cZipEvents::dispidCancel, {Variant(sMsg), Variant::BoolRef(bCancel)}));
}
void cZip::RaisePasswordRequest(Text* sPassword, VARIANT_BOOL* bCancel) {
  win::unique_bstr password(*sPassword);
  // Ownership leaves the wrapper for the length of the call, because a listener may free this
  // string and put another in its place.
  win::BSTR slot = password.release();
  HRESULT hr = events_.Fire(cZipEvents::dispidPasswordRequest,
                            {Variant::BstrRef(&slot), Variant::BoolRef(bCancel)});
  password.reset(slot);  // a listener may have replaced it
  // Thrown only after the slot is owned again, so the string is freed on this path too. *sPassword
  // then keeps its old value.
  win::ThrowIfFailed(hr);
  *sPassword = Text(win::BstrView(password.get()));
}
void cZip::RaiseProgress(LONG lCount, const Text& sMsg) {
  win::ThrowIfFailed(events_.Fire(cZipEvents::dispidProgress, {Variant(lCount), Variant(sMsg)}));
}

HRESULT cZip::EnumConnectionPoints(win::IEnumConnectionPoints** out) {
  return win::EnumConnectionPointsOf({&events_}, out);
}
HRESULT cZip::FindConnectionPoint(win::REFIID riid, win::IConnectionPoint** out) {
  return win::FindConnectionPointIn({&events_}, riid, out);
}

// ---- IDispatch -----------------------------------------------------------------

HRESULT cZip::GetTypeInfoCount(win::UINT* pctinfo) {
  // A count of 0 tells callers that no type information is on offer, in line with GetTypeInfo's
  // E_NOTIMPL.
  if (!pctinfo) return win::E_POINTER;
  *pctinfo = 0;
  return win::S_OK;
}
HRESULT cZip::GetTypeInfo(win::UINT, win::LCID, win::ITypeInfo** pptinfo) {
  if (pptinfo) *pptinfo = nullptr;
  return win::E_NOTIMPL;
}
HRESULT cZip::GetIDsOfNames(win::REFIID riid, win::LPOLESTR* names, win::UINT count, win::LCID,
                            win::DISPID* dispids) {
  return win::LookupDispIds(kMembers, riid, names, count, dispids);
}

HRESULT cZip::Invoke(win::DISPID dispid, win::REFIID riid, win::LCID, win::WORD flags,
                     win::DISPPARAMS* params, win::VARIANT* result, win::EXCEPINFO* excepinfo,
                     win::UINT*) {
  using win::ThrowIfFailed;
  // Comes before DispArgs is built, so a call that fails the check returns without its arguments
  // being read.
  if (HRESULT hr = win::CheckInvoke(riid, flags, params); win::FAILED(hr)) return hr;
  const bool put = (flags & (win::DISPATCH_PROPERTYPUT | win::DISPATCH_PROPERTYPUTREF)) != 0;
  win::DispArgs args(params);
  auto arg = [&](uint32_t i) { return args[i]; };
  auto set = [&](Variant v) { win::SetResult(result, std::move(v)); };
  // The parameter types are spelled out because the text members are overloaded: they select the
  // Text versions, which auto could not do.
  auto text_prop = [&](HRESULT (cZip::*getter)(Text*), HRESULT (cZip::*setter)(const Text&)) {
    if (put) {
      win::RequireArgs(params, 1);
      ThrowIfFailed((this->*setter)(arg(0).ToText()));
    } else {
      win::RequireArgs(params, 0);
      Text v;
      ThrowIfFailed((this->*getter)(&v));
      set(Variant(std::move(v)));
    }
  };
  // (auto: the vtable's calling convention is part of the member types)
  auto bool_prop = [&](auto getter, auto setter) {
    if (put) {
      win::RequireArgs(params, 1);
      ThrowIfFailed((this->*setter)(arg(0).ToVariantBool()));
    } else {
      win::RequireArgs(params, 0);
      VARIANT_BOOL v = 0;
      ThrowIfFailed((this->*getter)(&v));
      set(Variant::Bool(v != 0));
    }
  };
  // Refuses only property puts. A call flagged as a property get passes, so the same check serves
  // read-only properties.
  auto method = [&](uint32_t nargs) {
    if (put) win::ThrowHResult(win::DISP_E_MEMBERNOTFOUND);
    win::RequireArgs(params, nargs);
  };

  // The helpers above throw on bad arguments or failed calls, so they may be used only inside this
  // boundary, which reports the error through excepinfo.
  return win::InvokeBoundary(excepinfo, [&]() -> HRESULT {
    switch (dispid) {
      case kZipFile:
        text_prop(&cZip::get_ZipFile, &cZip::put_ZipFile);
        break;
      case kBasePath:
        text_prop(&cZip::get_BasePath, &cZip::put_BasePath);
        break;
      case kEncrypt:
        bool_prop(&cZip::get_Encrypt, &cZip::put_Encrypt);
        break;
      case kIncludeSystemAndHiddenFiles:
        bool_prop(&cZip::get_IncludeSystemAndHiddenFiles, &cZip::put_IncludeSystemAndHiddenFiles);
        break;
      case kStoreVolumeLabel:
        bool_prop(&cZip::get_StoreVolumeLabel, &cZip::put_StoreVolumeLabel);
        break;
      case kStoreDirectories:
        bool_prop(&cZip::get_StoreDirectories, &cZip::put_StoreDirectories);
        break;
      case kStoreFolderNames:
        bool_prop(&cZip::get_StoreFolderNames, &cZip::put_StoreFolderNames);
        break;
      case kRecurseSubDirs:
        bool_prop(&cZip::get_RecurseSubDirs, &cZip::put_RecurseSubDirs);
        break;
      case kUpdateOnlyIfNewer:
        bool_prop(&cZip::get_UpdateOnlyIfNewer, &cZip::put_UpdateOnlyIfNewer);
        break;
      case kFreshenFiles:
        bool_prop(&cZip::get_FreshenFiles, &cZip::put_FreshenFiles);
        break;
      case kConvertCRLFToLF:
        bool_prop(&cZip::get_ConvertCRLFToLF, &cZip::put_ConvertCRLFToLF);
        break;
      case kConvertLFToCRLF:
        bool_prop(&cZip::get_ConvertLFToCRLF, &cZip::put_ConvertLFToCRLF);
        break;
      case kAllowAppend:
        bool_prop(&cZip::get_AllowAppend, &cZip::put_AllowAppend);
        break;
      case kMessageLevel:
        if (put) {
          win::RequireArgs(params, 1);
          ThrowIfFailed(put_MessageLevel(arg(0).ToI4()));
        } else {
          win::RequireArgs(params, 0);
          LONG v = 0;
          ThrowIfFailed(get_MessageLevel(&v));
          set(Variant(v));
        }
        break;
      case kFileSpecCount: {
        // There is no setter, so an attempt to assign the count ends in DISP_E_MEMBERNOTFOUND.
        method(0);
        LONG v = 0;
        ThrowIfFailed(get_FileSpecCount(&v));
        set(Variant(v));
        break;
      }
      case kFileSpec: {
        method(1);
        Text v;
        // An index out of range becomes an HRESULT inside FileSpec and is thrown again here, so
        // late-bound callers get it through the same boundary as other errors.
        ThrowIfFailed(FileSpec(arg(0).ToI4(), &v));
        set(Variant(std::move(v)));
        break;
      }
      case kClearFileSpecs:
        method(0);
        ThrowIfFailed(ClearFileSpecs());
        break;
      case kAddFileSpec: {
        method(1);
        LONG v = 0;
        ThrowIfFailed(AddFileSpec(arg(0).ToText(), &v));
        set(Variant(v));
        break;
      }
      case kZip:
        method(0);
        // No result is set, so a script cannot see the library's code and has to look at the
        // archive.
        ThrowIfFailed(Zip());
        break;
      case kDelete:
        method(0);
        ThrowIfFailed(Delete());
        break;
      default:
        return win::DISP_E_MEMBERNOTFOUND;
    }
    return win::S_OK;
  });
}

}  // namespace nelvik::archive
