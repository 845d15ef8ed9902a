// Tests' view of the add-in object's private fields and handlers.
#pragma once

#include "addin/addin.h"

namespace nelvik::addin {

class AddinTestAccess {
 public:
  static host::_Application* oApplication(Addin& a) { return a.oApplication.get(); }
  static host::_NameSpace* oNS(Addin& a) { return a.oNS.get(); }
  static host::_Inspectors* oInspectors(Addin& a) { return a.oInspectors.get(); }
  static host::_Inspector* oInspector(Addin& a) { return a.oInspector.get(); }
  static host::_MailItem* oMailItem(Addin& a) { return a.oMailItem.get(); }
  static host::_CommandBarButton* oButtonZip(Addin& a) { return a.oButtonZip.get(); }
  static int16_t& iZipMailItems(Addin& a) { return a.iZipMailItems; }
  static Text& sIgnoreExtensions(Addin& a) { return a.sIgnoreExtensions; }
  static VARIANT_BOOL& bZipOn(Addin& a) { return a.bZipOn; }
  static void oButtonZip_Click(Addin& a, host::_CommandBarButton* ctrl, VARIANT_BOOL* cancel) {
    a.oButtonZip_Click(ctrl, cancel);
  }
};

}  // namespace nelvik::addin
