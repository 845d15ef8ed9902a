// The type library compiled into Nelvik.dll against the table the Linux
// build answers from (typelib.h): the same names, identifiers, flags,
// parameters, record layout and class, read back through the system's own
// type-library reader.
// clang-format off
#include <windows.h>
#include <oleauto.h>
// clang-format on

#include <gtest/gtest.h>

#include <string>

#include "addin/typelib.h"
#include "platform/com.h"
#include "platform/text.h"
#include "platform/windows_names.h"

namespace nelvik::addin {
namespace {

// Takes ownership of b: the text is copied and the BSTR freed, so a BSTR may pass through here
// once and must not be used afterwards. Null gives an empty string.
std::u16string Str(BSTR b) {
  std::u16string s =
      b ? std::u16string(reinterpret_cast<const char16_t*>(b), SysStringLen(b)) : std::u16string();
  SysFreeString(b);
  return s;
}

// With the default id this is the type's own name, otherwise the member's. The HRESULT is not
// looked at: a failed lookup leaves name null and comes back as an empty string.
std::u16string NameOf(ITypeInfo* info, MEMBERID id = MEMBERID_NIL) {
  BSTR name = nullptr;
  info->GetDocumentation(id, &name, nullptr, nullptr, nullptr);
  return Str(name);
}

// A parameter's or field's type as the table writes it.
std::u16string TypeText(ITypeInfo* info, const TYPEDESC& t) {
  // Wrappers are peeled off by recursion: VT_PTR over VT_BSTR gives "BSTR*". VT_DISPATCH is
  // already a pointer with no VT_PTR level around it, so its star is written out, and VT_PTR over
  // it gives "IDispatch**".
  switch (t.vt) {
    case VT_PTR:
      return TypeText(info, *t.lptdesc) + u"*";
    case VT_SAFEARRAY:
      return u"SAFEARRAY(" + TypeText(info, *t.lptdesc) + u")";
    case VT_I2:
      return u"short";
    case VT_BSTR:
      return u"BSTR";
    case VT_VARIANT:
      return u"VARIANT";
    case VT_DISPATCH:
      return u"IDispatch*";
    case VT_USERDEFINED: {
      win::ComPtr<ITypeInfo> ref;
      // A hreftype has meaning only within the type info it was read from, so info must be the one
      // that owns t.
      if (FAILED(info->GetRefTypeInfo(t.hreftype, ref.put()))) return u"?";
      return NameOf(ref.get());
    }
    default:
      // A type not handled above shows its number in the failure message, for example "vt3" for
      // VT_I4.
      return u"vt" + FromUtf8(std::to_string(t.vt));
  }
}

class EmbeddedTypeLib : public ::testing::Test {
 protected:
  void SetUp() override {
    std::u16string path = FromUtf8(NELVIK_TEST_BIN "/Nelvik.dll");
    // REGKIND_NONE loads the library without writing it to the registry, so running the test
    // leaves the machine's registration alone.
    ASSERT_EQ(LoadTypeLibEx(reinterpret_cast<LPCOLESTR>(path.c_str()), REGKIND_NONE, lib_.put()),
              S_OK);
  }
  // The type of `guid`; for a dual interface its dispatch side.
  void Type(const GUID& guid, ITypeInfo** out) {
    // A fatal assertion returns from this helper only. Callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE, or they would go on with a null type info.
    ASSERT_EQ(lib_->GetTypeInfoOfGuid(guid, out), S_OK);
  }
  win::ComPtr<ITypeLib> lib_;
};

TEST_F(EmbeddedTypeLib, IsTheLibraryOfTheTable) {
  const TypeLibrary& table = NelvikTypeLib();
  TLIBATTR* attr = nullptr;
  ASSERT_EQ(lib_->GetLibAttr(&attr), S_OK);
  EXPECT_TRUE(IsEqualGUID(attr->guid, table.libid));
  EXPECT_EQ(attr->wMajorVerNum, table.major);
  EXPECT_EQ(attr->wMinorVerNum, table.minor);
  lib_->ReleaseTLibAttr(attr);
  BSTR name = nullptr;
  // Index -1 stands for the library itself rather than one of its types.
  ASSERT_EQ(lib_->GetDocumentation(-1, &name, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(Str(name), table.name);
}

TEST_F(EmbeddedTypeLib, DescribesEachInterfaceAsTheTableDoes) {
  for (const TypeLibInterface* itf : NelvikTypeLib().coclass.interfaces) {
    SCOPED_TRACE(ToUtf8(std::u16string(itf->name)));
    win::ComPtr<ITypeInfo> info;
    ASSERT_NO_FATAL_FAILURE(Type(itf->iid, info.put()));
    EXPECT_EQ(NameOf(info.get()), itf->name);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
    EXPECT_EQ(attr->typekind, TKIND_DISPATCH);
    // Both sides are reduced to a bool, so the table's flag bits need not have the system's
    // values.
    EXPECT_EQ((attr->wTypeFlags & TYPEFLAG_FDUAL) != 0, (itf->flags & kTypeDual) != 0);
    EXPECT_EQ((attr->wTypeFlags & TYPEFLAG_FHIDDEN) != 0, (itf->flags & kTypeHidden) != 0);
    // IUnknown's three and IDispatch's four come first, then the table's own.
    ASSERT_EQ(attr->cFuncs, 7 + itf->members.size());
    // Copied out because attr may not be read once it is released.
    const WORD funcs = attr->cFuncs;
    info->ReleaseTypeAttr(attr);
    for (size_t i = 0; i < itf->members.size(); ++i) {
      const TypeLibMember& m = itf->members[i];
      SCOPED_TRACE(ToUtf8(std::u16string(m.name)));
      FUNCDESC* f = nullptr;
      // The table's members are the last ones: with 3 members funcs is 10, and i = 0, 1, 2 read
      // entries 7, 8 and 9.
      ASSERT_EQ(info->GetFuncDesc(static_cast<UINT>(funcs - itf->members.size() + i), &f), S_OK);
      EXPECT_EQ(f->memid, m.dispid);
      EXPECT_EQ(NameOf(info.get(), f->memid), m.name);
      // In vtable order, after IDispatch's seven slots.
      EXPECT_EQ(f->oVft, static_cast<SHORT>((7 + i) * sizeof(void*)));
      // Fatal, because the loop below indexes the library's parameter array by the table's count.
      ASSERT_EQ(f->cParams, static_cast<SHORT>(m.params.size()));
      // Room for the member's name and seven parameters; a member with more would fail the check
      // of got.
      BSTR names[8] = {};
      UINT got = 0;
      ASSERT_EQ(info->GetNames(f->memid, names, 8, &got), S_OK);
      ASSERT_EQ(got, 1 + m.params.size());
      // The first name is the member's own, compared above. The others are freed by Str in the
      // loop.
      SysFreeString(names[0]);
      for (size_t p = 0; p < m.params.size(); ++p) {
        const ELEMDESC& e = f->lprgelemdescParam[p];
        EXPECT_EQ(Str(names[p + 1]), m.params[p].name);
        EXPECT_EQ(TypeText(info.get(), e.tdesc), m.params[p].type);
        USHORT want = ((m.params[p].flags & kParamIn) ? PARAMFLAG_FIN : 0) |
                      ((m.params[p].flags & kParamOut) ? PARAMFLAG_FOUT : 0);
        // Other bits, such as the one for a return value, are masked off and not compared.
        EXPECT_EQ(e.paramdesc.wParamFlags & (PARAMFLAG_FIN | PARAMFLAG_FOUT), want);
      }
      info->ReleaseFuncDesc(f);
      // Found by name, as late-bound callers find it.
      std::u16string copy(m.name);
      LPOLESTR name[] = {reinterpret_cast<LPOLESTR>(copy.data())};
      MEMBERID id = 0;
      EXPECT_EQ(info->GetIDsOfNames(name, 1, &id), S_OK);
      EXPECT_EQ(id, m.dispid);
    }
  }
}

TEST_F(EmbeddedTypeLib, TheClassAndTheRecordAreTheTables) {
  const TypeLibCoclass& cls = NelvikTypeLib().coclass;
  win::ComPtr<ITypeInfo> coclass;
  ASSERT_NO_FATAL_FAILURE(Type(cls.clsid, coclass.put()));
  EXPECT_EQ(NameOf(coclass.get()), cls.name);
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(coclass->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->typekind, TKIND_COCLASS);
  // This flag marks a class that clients can create themselves.
  EXPECT_TRUE(attr->wTypeFlags & TYPEFLAG_FCANCREATE);
  ASSERT_EQ(attr->cImplTypes, cls.interfaces.size());
  coclass->ReleaseTypeAttr(attr);
  for (UINT i = 0; i < cls.interfaces.size(); ++i) {
    HREFTYPE ref = 0;
    // An implemented interface is reached in two steps: its index gives a reference handle, and
    // the handle gives the type info.
    ASSERT_EQ(coclass->GetRefTypeOfImplType(i, &ref), S_OK);
    win::ComPtr<ITypeInfo> itf;
    ASSERT_EQ(coclass->GetRefTypeInfo(ref, itf.put()), S_OK);
    EXPECT_EQ(NameOf(itf.get()), cls.interfaces[i]->name);
    INT flags = 0;
    ASSERT_EQ(coclass->GetImplTypeFlags(i, &flags), S_OK);
    EXPECT_EQ((flags & IMPLTYPEFLAG_FDEFAULT) != 0, i == 0) << "the default comes first";
  }

  for (const TypeLibRecord& rec : NelvikTypeLib().records) {
    win::ComPtr<ITypeInfo> info;
    ASSERT_NO_FATAL_FAILURE(Type(rec.guid, info.put()));
    EXPECT_EQ(NameOf(info.get()), rec.name);
    // attr is used again here; the class's attributes were released before the first loop.
    ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
    EXPECT_EQ(attr->typekind, TKIND_RECORD);
    EXPECT_EQ(attr->cbSizeInstance, rec.size);
    EXPECT_EQ(attr->cbAlignment, rec.alignment);
    ASSERT_EQ(attr->cVars, rec.fields.size());
    info->ReleaseTypeAttr(attr);
    for (UINT i = 0; i < rec.fields.size(); ++i) {
      VARDESC* v = nullptr;
      ASSERT_EQ(info->GetVarDesc(i, &v), S_OK);
      EXPECT_EQ(NameOf(info.get(), v->memid), rec.fields[i].name);
      EXPECT_EQ(TypeText(info.get(), v->elemdescVar.tdesc), rec.fields[i].type);
      // For a record's field oInst is its byte offset, so a difference in padding shows even where
      // the total size agrees.
      EXPECT_EQ(v->oInst, rec.fields[i].offset);
      info->ReleaseVarDesc(v);
    }
  }
}

}  // namespace
}  // namespace nelvik::addin
