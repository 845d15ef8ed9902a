// The COM binary interface: the types, interfaces, error codes and run-time
// functions of Automation, in namespace win.
//
// On Windows these are the system's own, taken from its headers (the macros
// among them become constants of namespace win with the same values). On
// POSIX they are declared here with the same members, layouts, vtable order
// and conventions, and com_types.cpp implements the run-time functions:
// - OLECHAR is 16 bits; a BSTR is length-prefixed (bstr.h).
// - A VARIANT is a 16-bit type tag, three reserved words and the value union
//   (16 bytes on a 32-bit target). VariantClear frees what the tag says the
//   variant owns: a BSTR, an object reference, an array, a record; a
//   by-reference variant (VT_BYREF) owns nothing.
// - DISPPARAMS lists the arguments last to first; named arguments come first
//   in rgvarg, their identifiers in rgdispidNamedArgs. A property put passes
//   its value as the one named argument DISPID_PROPERTYPUT.
// - Interface methods use STDMETHODCALLTYPE (stdcall on 32-bit Windows,
//   nothing elsewhere); every override must name it too.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/bstr.h"

#ifdef _WIN32

#include <oaidl.h>
#include <objbase.h>
#include <ocidl.h>
#include <oleauto.h>
#include <olectl.h>

// Constants the Windows headers define as macros, captured before the macros
// go so that win::S_OK and the like read the same on both platforms.
namespace win::sys {
// name##_ pastes the word unexpanded while the initializer after = is expanded, so S_OK becomes a
// constant S_OK_ holding the macro's value. The suffix is needed because the macro would still
// replace a plain S_OK at this point.
#define NELVIK_CAPTURE(type, name) inline constexpr type name##_ = name;
// One list, expanded three times: to capture the values, to restore them in win and to export them
// globally. A macro added here needs a matching #undef below, or the restore step expands it where
// a constant's name should stand.
#define NELVIK_COM_CONSTANTS(X)                                                                    \
  X(HRESULT, S_OK)                                                                                 \
  X(HRESULT, S_FALSE)                                                                              \
  X(HRESULT, E_NOTIMPL)                                                                            \
  X(HRESULT, E_NOINTERFACE) X(HRESULT, E_POINTER) X(HRESULT, E_FAIL) X(HRESULT, E_UNEXPECTED) X(   \
      HRESULT, E_OUTOFMEMORY) X(HRESULT, E_INVALIDARG) X(HRESULT, E_ACCESSDENIED)                  \
      X(HRESULT, DISP_E_UNKNOWNINTERFACE) X(HRESULT, DISP_E_MEMBERNOTFOUND) X(                     \
          HRESULT, DISP_E_PARAMNOTFOUND) X(HRESULT, DISP_E_TYPEMISMATCH)                           \
          X(HRESULT, DISP_E_UNKNOWNNAME) X(HRESULT, DISP_E_NONAMEDARGS) X(                         \
              HRESULT, DISP_E_BADVARTYPE) X(HRESULT, DISP_E_EXCEPTION) X(HRESULT, DISP_E_OVERFLOW) \
              X(HRESULT, DISP_E_BADINDEX) X(HRESULT, DISP_E_ARRAYISLOCKED)                         \
                  X(HRESULT, DISP_E_BADPARAMCOUNT) X(HRESULT, DISP_E_PARAMNOTOPTIONAL)             \
                      X(HRESULT, CLASS_E_NOAGGREGATION) X(HRESULT, CLASS_E_CLASSNOTAVAILABLE)      \
                          X(HRESULT, CONNECT_E_NOCONNECTION) X(HRESULT, CONNECT_E_ADVISELIMIT)     \
                              X(HRESULT, CONNECT_E_CANNOTCONNECT) X(HRESULT, SELFREG_E_TYPELIB) X( \
                                  HRESULT, SELFREG_E_CLASS) X(VARIANT_BOOL, VARIANT_TRUE)          \
                                  X(VARIANT_BOOL, VARIANT_FALSE) X(WORD, DISPATCH_METHOD) X(       \
                                      WORD, DISPATCH_PROPERTYGET) X(WORD, DISPATCH_PROPERTYPUT)    \
                                      X(WORD, DISPATCH_PROPERTYPUTREF) X(DISPID, DISPID_UNKNOWN)   \
                                          X(DISPID, DISPID_VALUE) X(DISPID, DISPID_PROPERTYPUT) X( \
                                              DISPID, DISPID_NEWENUM) X(LCID, LOCALE_USER_DEFAULT) \
                                              X(USHORT, FADF_BSTR) X(USHORT, FADF_UNKNOWN)         \
                                                  X(USHORT, FADF_DISPATCH) X(USHORT, FADF_VARIANT)
// Has to come before the #undef block, while the macros still have values to capture.
NELVIK_COM_CONSTANTS(NELVIK_CAPTURE)
#undef NELVIK_CAPTURE
}  // namespace win::sys

#undef S_OK
#undef S_FALSE
#undef E_NOTIMPL
#undef E_NOINTERFACE
#undef E_POINTER
#undef E_FAIL
#undef E_UNEXPECTED
#undef E_OUTOFMEMORY
#undef E_INVALIDARG
#undef E_ACCESSDENIED
#undef DISP_E_UNKNOWNINTERFACE
#undef DISP_E_MEMBERNOTFOUND
#undef DISP_E_PARAMNOTFOUND
#undef DISP_E_TYPEMISMATCH
#undef DISP_E_UNKNOWNNAME
#undef DISP_E_NONAMEDARGS
#undef DISP_E_BADVARTYPE
#undef DISP_E_EXCEPTION
#undef DISP_E_OVERFLOW
#undef DISP_E_BADINDEX
#undef DISP_E_ARRAYISLOCKED
#undef DISP_E_BADPARAMCOUNT
#undef DISP_E_PARAMNOTOPTIONAL
#undef CLASS_E_NOAGGREGATION
#undef CLASS_E_CLASSNOTAVAILABLE
#undef CONNECT_E_NOCONNECTION
#undef CONNECT_E_ADVISELIMIT
#undef CONNECT_E_CANNOTCONNECT
#undef SELFREG_E_TYPELIB
#undef SELFREG_E_CLASS
#undef VARIANT_TRUE
#undef VARIANT_FALSE
#undef DISPATCH_METHOD
#undef DISPATCH_PROPERTYGET
#undef DISPATCH_PROPERTYPUT
#undef DISPATCH_PROPERTYPUTREF
#undef DISPID_UNKNOWN
#undef DISPID_VALUE
#undef DISPID_PROPERTYPUT
#undef DISPID_NEWENUM
#undef LOCALE_USER_DEFAULT
#undef FADF_BSTR
#undef FADF_UNKNOWN
#undef FADF_DISPATCH
#undef FADF_VARIANT
#undef SUCCEEDED
#undef FAILED
#include "platform/windows_names.h"
// Parameter types the headers spell as macros; typedefs serve every use.
#undef REFIID
#undef REFCLSID
// The using ::REFIID and using ::REFCLSID declarations below need declared names, which macros are
// not.
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

namespace win {

using ::BOOL;
using ::BYTE;
using ::CHAR;
using ::CLSID;
using ::DATE;
using ::DISPID;
using ::DOUBLE;
using ::DWORD;
using ::FLOAT;
using ::GUID;
using ::HREFTYPE;
using ::HRESULT;
using ::IID;
using ::INT;
using ::LCID;
using ::LONG;
using ::LONGLONG;
using ::LPCOLESTR;
using ::LPOLESTR;
using ::MEMBERID;
using ::REFCLSID;
using ::REFIID;
using ::SCODE;
using ::SHORT;
using ::UINT;
using ::ULONG;
using ::ULONGLONG;
using ::USHORT;
using ::VARIANT_BOOL;
using ::VARTYPE;
using ::WORD;

using ::CONNECTDATA;
using ::CY;
using ::DECIMAL;
using ::DISPPARAMS;
using ::EXCEPINFO;
using ::SAFEARRAY;
using ::SAFEARRAYBOUND;
using ::VARENUM;
using ::VARIANT;
using ::VARIANTARG;
using enum ::VARENUM;

using ::IClassFactory;
using ::IConnectionPoint;
using ::IConnectionPointContainer;
using ::IDispatch;
using ::IEnumConnectionPoints;
using ::IEnumConnections;
using ::IRecordInfo;
using ::ITypeInfo;
using ::IUnknown;

using ::SafeArrayAccessData;
using ::SafeArrayCopy;
using ::SafeArrayCreateVector;
using ::SafeArrayDestroy;
using ::SafeArrayGetDim;
using ::SafeArrayGetLBound;
using ::SafeArrayGetUBound;
using ::SafeArrayUnaccessData;
using ::VariantClear;
using ::VariantCopy;
using ::VariantInit;

// With the macros gone, name stays a plain identifier, so the entry for S_OK declares win::S_OK
// from sys::S_OK_.
#define NELVIK_RESTORE(type, name) inline constexpr type name = sys::name##_;
NELVIK_COM_CONSTANTS(NELVIK_RESTORE)
#undef NELVIK_RESTORE

}  // namespace win

// The same constants at global scope, for the system's code that expects
// the macros (the same entities as win::, so no ambiguity arises).
#define NELVIK_EXPORT(type, name) using win::name;
// Comes after the restore step, because a using-declaration needs the win constant to exist
// already.
NELVIK_COM_CONSTANTS(NELVIK_EXPORT)
#undef NELVIK_EXPORT
#undef NELVIK_COM_CONSTANTS

#else  // POSIX: the same interface, declared here

#include <cstddef>
#include <cstdint>

#ifndef STDMETHODCALLTYPE
#define STDMETHODCALLTYPE
#endif

namespace win {

using BOOL = int32_t;
using BYTE = uint8_t;
using CHAR = char;
using WORD = uint16_t;
using SHORT = int16_t;
using USHORT = uint16_t;
using INT = int32_t;
using UINT = uint32_t;
using LONG = int32_t;
using ULONG = uint32_t;
using DWORD = uint32_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using FLOAT = float;
using DOUBLE = double;
using DATE = double;
using HRESULT = int32_t;
using SCODE = int32_t;
using LCID = uint32_t;
using DISPID = int32_t;
using MEMBERID = DISPID;
using HREFTYPE = DWORD;
using VARIANT_BOOL = int16_t;
using VARTYPE = uint16_t;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;

// The fields add up to 4 + 2 + 2 + 8 = 16 bytes with no padding, the binary form in which
// identifiers cross an interface.
struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

// Turns the customary unsigned spelling of a code into the signed type. Bit 31 marks failure and
// becomes the sign: HR(0x80004005) is -2147467259, which FAILED sees as below zero.
constexpr HRESULT HR(uint32_t v) {
  return static_cast<HRESULT>(v);
}
inline constexpr HRESULT S_OK = 0;
// A success code too: SUCCEEDED(S_FALSE) is true, so a caller that must tell it from S_OK has to
// compare the value itself.
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = HR(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = HR(0x80004002);
inline constexpr HRESULT E_POINTER = HR(0x80004003);
inline constexpr HRESULT E_FAIL = HR(0x80004005);
// SafeArrayUnaccessData returns this when the lock count is already 0.
inline constexpr HRESULT E_UNEXPECTED = HR(0x8000FFFF);
// Codes of the form 0x8007xxxx wrap a Win32 error number in the low 16 bits: 5 here, 0x0E = 14 for
// E_OUTOFMEMORY and 0x57 = 87 for E_INVALIDARG.
inline constexpr HRESULT E_ACCESSDENIED = HR(0x80070005);
inline constexpr HRESULT E_OUTOFMEMORY = HR(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = HR(0x80070057);
// The DISP_E codes share the upper half 0x8002 and differ in the low 16 bits.
inline constexpr HRESULT DISP_E_UNKNOWNINTERFACE = HR(0x80020001);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = HR(0x80020003);
inline constexpr HRESULT DISP_E_PARAMNOTFOUND = HR(0x80020004);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = HR(0x80020005);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = HR(0x80020006);
inline constexpr HRESULT DISP_E_NONAMEDARGS = HR(0x80020007);
// VariantClear and VariantCopy return this for a tag that KnownType refuses.
inline constexpr HRESULT DISP_E_BADVARTYPE = HR(0x80020008);
inline constexpr HRESULT DISP_E_EXCEPTION = HR(0x80020009);
inline constexpr HRESULT DISP_E_OVERFLOW = HR(0x8002000A);
// The array bound functions return this for a dimension other than 1.
inline constexpr HRESULT DISP_E_BADINDEX = HR(0x8002000B);
inline constexpr HRESULT DISP_E_ARRAYISLOCKED = HR(0x8002000D);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = HR(0x8002000E);
inline constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = HR(0x8002000F);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = HR(0x80040110);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = HR(0x80040111);
// 0x8004 codes from 0x0200 up are defined per interface, so a number can mean different things.
// This one equals SELFREG_E_TYPELIB, and CONNECT_E_ADVISELIMIT equals SELFREG_E_CLASS; two equal
// codes cannot be cases of one switch.
inline constexpr HRESULT CONNECT_E_NOCONNECTION = HR(0x80040200);
inline constexpr HRESULT CONNECT_E_ADVISELIMIT = HR(0x80040201);
inline constexpr HRESULT CONNECT_E_CANNOTCONNECT = HR(0x80040202);
inline constexpr HRESULT SELFREG_E_TYPELIB = HR(0x80040200);
inline constexpr HRESULT SELFREG_E_CLASS = HR(0x80040201);

// All 16 bits set, so a bitwise NOT turns true into false and back. Storing 1 instead gives a
// value that does not compare equal to VARIANT_TRUE.
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// The four DISPATCH flags are single bits, so one call may combine them: method or property get is
// 1 | 2 = 3.
inline constexpr WORD DISPATCH_METHOD = 1;
inline constexpr WORD DISPATCH_PROPERTYGET = 2;
inline constexpr WORD DISPATCH_PROPERTYPUT = 4;
inline constexpr WORD DISPATCH_PROPERTYPUTREF = 8;
inline constexpr DISPID DISPID_UNKNOWN = -1;
inline constexpr DISPID DISPID_VALUE = 0;
// Used as an identifier in rgdispidNamedArgs to mark the value being assigned, not as a member to
// call.
inline constexpr DISPID DISPID_PROPERTYPUT = -3;
inline constexpr DISPID DISPID_NEWENUM = -4;
inline constexpr LCID LOCALE_USER_DEFAULT = 0x400;

// The numbers are part of the binary interface and must not be renumbered. The low 12 bits name a
// base type, and VT_ARRAY and VT_BYREF are added to it as bits: a reference to a string is 0x4000
// | 8 = 0x4008.
enum VARENUM {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  // Carries an SCODE in scode. By convention an omitted optional argument is passed as VT_ERROR
  // holding DISP_E_PARAMNOTFOUND.
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  // Valid in a variant but has no size in ElementSize, so SafeArrayCreateVector returns null for
  // it.
  VT_DECIMAL = 14,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  // The tags from here to VT_LPWSTR, and the two pointer-sized integers below, describe types in
  // signatures. Unless VT_BYREF is set, VariantClear answers DISP_E_BADVARTYPE for them.
  VT_VOID = 24,
  VT_HRESULT = 25,
  VT_PTR = 26,
  VT_SAFEARRAY = 27,
  VT_CARRAY = 28,
  VT_USERDEFINED = 29,
  VT_LPSTR = 30,
  VT_LPWSTR = 31,
  // The value is a pair of pointers, the data and the IRecordInfo that knows how to copy and
  // destroy it.
  VT_RECORD = 36,
  VT_INT_PTR = 37,
  VT_UINT_PTR = 38,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
  VT_RESERVED = 0x8000,
  // Strips the modifier bits: 0x2008 & 0xFFF = 8, the element type VT_BSTR.
  VT_TYPEMASK = 0xFFF,
};

// A fixed-point amount scaled by 10,000, so 1.5 is stored as int64 = 15000. Lo comes before Hi,
// which lines the halves up with int64 on a little-endian machine.
union CY {
  struct {
    ULONG Lo;
    LONG Hi;
  };
  LONGLONG int64;
};

// A 96-bit integer divided by a power of ten: 1.25 is Lo64 = 125 with scale = 2. The sign is kept
// apart from the magnitude.
struct DECIMAL {
  // Lies over vt when the decimal sits in a VARIANT, so it must keep its place as the first two
  // bytes.
  USHORT wReserved;
  union {
    struct {
      BYTE scale;
      BYTE sign;
    };
    USHORT signscale;
  };
  ULONG Hi32;
  union {
    struct {
      ULONG Lo32;
      ULONG Mid32;
    };
    ULONGLONG Lo64;
  };
};

// SafeArrayCreateVector fills this by position, count first and lower bound second; swapping the
// fields would swap the meanings without a compile error when the values convert.
struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};

// Bits for fFeatures that say what the elements own. FeaturesOf sets at most one of them, and none
// for numbers.
inline constexpr USHORT FADF_BSTR = 0x100;
inline constexpr USHORT FADF_UNKNOWN = 0x200;
inline constexpr USHORT FADF_DISPATCH = 0x400;
inline constexpr USHORT FADF_VARIANT = 0x800;

// The descriptor of an array; the element type is not a member but sits in the 4 bytes before it.
// A descriptor built without that prefix cannot be given to SafeArrayCopy or SafeArrayDestroy.
struct SAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  // Size of one element in bytes, so element i starts at pvData + i * cbElements.
  ULONG cbElements;
  // Open accesses. While this is not 0, SafeArrayDestroy fails, and so does VariantClear on a
  // variant holding the array.
  ULONG cLocks;
  // For arrays made by SafeArrayCreateVector this points into the same block as the descriptor, so
  // it must not be freed by itself.
  void* pvData;
  // Declared with one entry, which is enough for the one-dimensional arrays created here.
  SAFEARRAYBOUND rgsabound[1];
};

// Declared ahead because VARIANT holds pointers to these interfaces while their methods in turn
// take VARIANT pointers.
struct IUnknown;
struct IDispatch;
struct IRecordInfo;
struct ITypeInfo;

// vt decides which union member is valid, and writing a member does not update it. On a 64-bit
// target the record's two pointers stretch the value union to 16 bytes and the whole struct to 24.
struct VARIANT {
  union {
    struct {
      VARTYPE vt;
      WORD wReserved1;
      WORD wReserved2;
      WORD wReserved3;
      union {
        LONGLONG llVal;
        LONG lVal;
        BYTE bVal;
        SHORT iVal;
        FLOAT fltVal;
        DOUBLE dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        CY cyVal;
        DATE date;
        // Owned by the variant when vt is VT_BSTR: VariantClear frees it, so a string stored here
        // must not be freed elsewhere as well.
        BSTR bstrVal;
        // Storing a pointer does not call AddRef. The variant's Release in VariantClear therefore
        // needs a reference that was handed over or added beforehand.
        IUnknown* punkVal;
        IDispatch* pdispVal;
        SAFEARRAY* parray;
        // The pointer members from here on pair with VT_BYREF: the storage belongs to someone else
        // and has to outlive the variant.
        BYTE* pbVal;
        SHORT* piVal;
        LONG* plVal;
        LONGLONG* pllVal;
        FLOAT* pfltVal;
        DOUBLE* pdblVal;
        VARIANT_BOOL* pboolVal;
        SCODE* pscode;
        CY* pcyVal;
        DATE* pdate;
        BSTR* pbstrVal;
        IUnknown** ppunkVal;
        IDispatch** ppdispVal;
        SAFEARRAY** pparray;
        // With VT_BYREF | VT_VARIANT the value lives in another variant, which has a tag of its
        // own to look at.
        VARIANT* pvarVal;
        void* byref;
        CHAR cVal;
        USHORT uiVal;
        ULONG ulVal;
        ULONGLONG ullVal;
        INT intVal;
        UINT uintVal;
        DECIMAL* pdecVal;
        CHAR* pcVal;
        USHORT* puiVal;
        ULONG* pulVal;
        ULONGLONG* pullVal;
        INT* pintVal;
        UINT* puintVal;
        // Both pointers are live at once, unlike the other alternatives. VariantClear copes with
        // either being null, but destroys the data only when pRecInfo is present.
        struct {
          void* pvRecord;
          IRecordInfo* pRecInfo;
        };
      };
    };
    // Spans the tag as well as the value. Assigning a whole DECIMAL overwrites vt, so vt has to be
    // set to VT_DECIMAL after the assignment, not before.
    DECIMAL decVal;
  };
};
using VARIANTARG = VARIANT;

// With three positional arguments the first is rgvarg[2] and the last rgvarg[0]; in general,
// positional argument i is at cArgs - 1 - i.
struct DISPPARAMS {
  VARIANTARG* rgvarg;
  DISPID* rgdispidNamedArgs;
  // Counts named arguments too, so a plain property put has cArgs = 1 and cNamedArgs = 1.
  UINT cArgs;
  UINT cNamedArgs;
};

// Filled in by a failing Invoke that returns DISP_E_EXCEPTION. The three strings then belong to
// the caller, who frees them.
struct EXCEPINFO {
  WORD wCode;
  WORD wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  void* pvReserved;
  // When set, the caller runs this before reading the strings, which lets the callee put off
  // building them.
  HRESULT(STDMETHODCALLTYPE* pfnDeferredFillIn)(EXCEPINFO*);
  SCODE scode;
};

// Each interface below starts with these three slots, so a pointer to one can be used as an
// IUnknown pointer. Adding, removing or reordering virtual functions shifts the slots and breaks
// binary callers.
struct IUnknown {
  // A pointer returned on success carries a reference that the caller has to Release.
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;

 protected:
  // Not virtual, because a virtual destructor would add entries to the vtable. Protected, so that
  // code holding an interface pointer cannot delete through it and has to use Release.
  ~IUnknown() = default;
};

// Type descriptions are handed around as opaque pointers here: nothing on
// this side reads a type library's structures.
struct TYPEATTR;
struct FUNCDESC;
struct VARDESC;
struct ITypeComp;
struct ITypeLib;
// Same numbers as the DISPATCH flags, so a kind can be tested against wFlags directly.
enum INVOKEKIND {
  INVOKE_FUNC = 1,
  INVOKE_PROPERTYGET = 2,
  INVOKE_PROPERTYPUT = 4,
  INVOKE_PROPERTYPUTREF = 8,
};

// The slot order is the contract here, so methods have to stay declared even where nothing calls
// them.
struct ITypeInfo : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetTypeAttr(TYPEATTR** ppTypeAttr) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeComp(ITypeComp** ppTComp) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFuncDesc(UINT index, FUNCDESC** ppFuncDesc) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetVarDesc(UINT index, VARDESC** ppVarDesc) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetNames(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames,
                                             UINT* pcNames) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRefTypeOfImplType(UINT index, HREFTYPE* pRefType) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetImplTypeFlags(UINT index, INT* pImplTypeFlags) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames,
                                                  MEMBERID* pMemId) = 0;
  virtual HRESULT STDMETHODCALLTYPE Invoke(void* pvInstance, MEMBERID memid, WORD wFlags,
                                           DISPPARAMS* pDispParams, VARIANT* pVarResult,
                                           EXCEPINFO* pExcepInfo, UINT* puArgErr) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDocumentation(MEMBERID memid, BSTR* pBstrName,
                                                     BSTR* pBstrDocString, DWORD* pdwHelpContext,
                                                     BSTR* pBstrHelpFile) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDllEntry(MEMBERID memid, INVOKEKIND invKind,
                                                BSTR* pBstrDllName, BSTR* pBstrName,
                                                WORD* pwOrdinal) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRefTypeInfo(HREFTYPE hRefType, ITypeInfo** ppTInfo) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddressOfMember(MEMBERID memid, INVOKEKIND invKind,
                                                    void** ppv) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid,
                                                   void** ppvObj) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMops(MEMBERID memid, BSTR* pBstrMops) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) = 0;
  // This and the next two give back what GetTypeAttr, GetFuncDesc and GetVarDesc handed out; the
  // memory belongs to the type information object.
  virtual void STDMETHODCALLTYPE ReleaseTypeAttr(TYPEATTR* pTypeAttr) = 0;
  virtual void STDMETHODCALLTYPE ReleaseFuncDesc(FUNCDESC* pFuncDesc) = 0;
  virtual void STDMETHODCALLTYPE ReleaseVarDesc(VARDESC* pVarDesc) = 0;

 protected:
  ~ITypeInfo() = default;
};

// Late binding in two steps: GetIDsOfNames turns a name into a DISPID, then Invoke calls that
// DISPID with the arguments in a DISPPARAMS.
struct IDispatch : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames,
                                                  LCID lcid, DISPID* rgDispId) = 0;
  // wFlags tells a call from a property get or put on the same DISPID. For a bad argument,
  // puArgErr receives its index in rgvarg, which counts from the last argument.
  virtual HRESULT STDMETHODCALLTYPE Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                                           DISPPARAMS* pDispParams, VARIANT* pVarResult,
                                           EXCEPINFO* pExcepInfo, UINT* puArgErr) = 0;

 protected:
  ~IDispatch() = default;
};

// Handles record data whose layout the variant code does not know. VariantClear and VariantCopy go
// through this interface for VT_RECORD.
struct IRecordInfo : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE RecordInit(void* pvNew) = 0;
  virtual HRESULT STDMETHODCALLTYPE RecordClear(void* pvExisting) = 0;
  virtual HRESULT STDMETHODCALLTYPE RecordCopy(void* pvExisting, void* pvNew) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetGuid(GUID* pguid) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetName(BSTR* pbstrName) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetSize(ULONG* pcbSize) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfo(ITypeInfo** ppTypeInfo) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetField(void* pvData, LPCOLESTR szFieldName,
                                             VARIANT* pvarField) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFieldNoCopy(void* pvData, LPCOLESTR szFieldName,
                                                   VARIANT* pvarField, void** ppvDataCArray) = 0;
  virtual HRESULT STDMETHODCALLTYPE PutField(ULONG wFlags, void* pvData, LPCOLESTR szFieldName,
                                             VARIANT* pvarField) = 0;
  virtual HRESULT STDMETHODCALLTYPE PutFieldNoCopy(ULONG wFlags, void* pvData,
                                                   LPCOLESTR szFieldName, VARIANT* pvarField) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFieldNames(ULONG* pcNames, BSTR* rgBstrNames) = 0;
  virtual BOOL STDMETHODCALLTYPE IsMatchingType(IRecordInfo* pRecordInfo) = 0;
  virtual void* STDMETHODCALLTYPE RecordCreate() = 0;
  // VariantCopy uses this to get a separate record; the new one is later given up through
  // RecordDestroy.
  virtual HRESULT STDMETHODCALLTYPE RecordCreateCopy(void* pvSource, void** ppvDest) = 0;
  virtual HRESULT STDMETHODCALLTYPE RecordDestroy(void* pvRecord) = 0;

 protected:
  ~IRecordInfo() = default;
};

// pUnkOuter is non-null when the new object is to be part of another one; a class that does not
// support this answers CLASS_E_NOAGGREGATION.
struct IClassFactory : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid,
                                                   void** ppvObject) = 0;
  virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) = 0;

 protected:
  ~IClassFactory() = default;
};

// One entry produced by IEnumConnections::Next; pUnk comes with a reference that the receiver
// releases.
struct CONNECTDATA {
  IUnknown* pUnk;
  DWORD dwCookie;
};

// The two interfaces name each other in their methods, so both are declared before either is
// defined.
struct IConnectionPoint;
struct IConnectionPointContainer;

struct IEnumConnections : IUnknown {
  // S_FALSE means fewer entries than asked for were delivered, so a loop should go by pcFetched
  // and not by SUCCEEDED alone.
  virtual HRESULT STDMETHODCALLTYPE Next(ULONG cConnections, CONNECTDATA* rgcd,
                                         ULONG* pcFetched) = 0;
  virtual HRESULT STDMETHODCALLTYPE Skip(ULONG cConnections) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
  virtual HRESULT STDMETHODCALLTYPE Clone(IEnumConnections** ppEnum) = 0;

 protected:
  ~IEnumConnections() = default;
};

struct IConnectionPoint : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* pIID) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  GetConnectionPointContainer(IConnectionPointContainer** ppCPC) = 0;
  // The cookie written here is what Unadvise needs to end this connection, so the caller has to
  // keep it.
  virtual HRESULT STDMETHODCALLTYPE Advise(IUnknown* pUnkSink, DWORD* pdwCookie) = 0;
  virtual HRESULT STDMETHODCALLTYPE Unadvise(DWORD dwCookie) = 0;
  virtual HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** ppEnum) = 0;

 protected:
  ~IConnectionPoint() = default;
};

struct IEnumConnectionPoints : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Next(ULONG cConnections, IConnectionPoint** ppCP,
                                         ULONG* pcFetched) = 0;
  virtual HRESULT STDMETHODCALLTYPE Skip(ULONG cConnections) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
  virtual HRESULT STDMETHODCALLTYPE Clone(IEnumConnectionPoints** ppEnum) = 0;

 protected:
  ~IEnumConnectionPoints() = default;
};

// The starting point for events: find the connection point for an event interface, then Advise it
// with a sink.
struct IConnectionPointContainer : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** ppEnum) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) = 0;

 protected:
  ~IConnectionPointContainer() = default;
};

// ---- Run time ---------------------------------------------------------------

void VariantInit(VARIANT* pvarg);
// Frees what the variant owns and leaves it VT_EMPTY. DISP_E_BADVARTYPE for
// a tag this run time does not know (the variant is left as it was).
HRESULT VariantClear(VARIANT* pvarg);
// Clears *pvargDest, then makes it a deep copy of *pvargSrc (a new BSTR, an
// AddRef'd object, a copied array or record; a by-reference variant is
// copied as the reference it is).
HRESULT VariantCopy(VARIANT* pvargDest, const VARIANT* pvargSrc);

// One-dimensional arrays of `vt` elements (BSTR, VARIANT, IUnknown*,
// IDispatch* or plain numbers); destroying one frees its elements.
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
// Null counts as success. A locked array gives DISP_E_ARRAYISLOCKED and is left intact.
HRESULT SafeArrayDestroy(SAFEARRAY* psa);
// Sets *ppsaOut to null before working, so it holds no stale pointer after a failure. A null
// source succeeds with a null result.
HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut);
UINT SafeArrayGetDim(SAFEARRAY* psa);
// Dimensions are numbered from 1, so nDim = 0 is an error.
HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound);
// The bound is inclusive: loop while i <= *plUbound. For an empty array it is one below the lower
// bound, so such a loop does not run.
HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound);
// Returns the elements themselves, not a copy, and adds a lock; pair each successful call with
// SafeArrayUnaccessData.
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);
HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);

}  // namespace win

#endif  // _WIN32

namespace win {
// Tests the sign alone, so positive codes such as S_FALSE count as success. Being a function and
// not a macro, it obeys namespaces.
inline constexpr bool SUCCEEDED(HRESULT hr) {
  return hr >= 0;
}
inline constexpr bool FAILED(HRESULT hr) {
  return hr < 0;
}
}  // namespace win
#ifdef _WIN32
using win::FAILED;
using win::SUCCEEDED;
#endif
