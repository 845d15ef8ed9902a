// Tests' view of the add-in object's private fields and handlers.
#pragma once

#include "addin/addin.h"

namespace nelvik::addin {

// Static forwarders that give tests the add-in's private state. The object getters return the raw
// pointer of the add-in's own holder, so it stays good only while the add-in keeps that object.
// The settings come back as references, so a test's write changes the live add-in.
class AddinTestAccess {
 public:
  static win::IDispatch* oApplication(Addin& a) { return a.oApplication.get(); }
  static win::IDispatch* oNS(Addin& a) { return a.oNS.get(); }
  static win::IDispatch* oInspectors(Addin& a) { return a.oInspectors.get(); }
  static win::IDispatch* oInspector(Addin& a) { return a.oInspector.get(); }
  static win::IDispatch* oMailItem(Addin& a) { return a.oMailItem.get(); }
  static win::IDispatch* oButtonZip(Addin& a) { return a.oButtonZip.get(); }
  static int16_t& iZipMailItems(Addin& a) { return a.iZipMailItems; }
  static Text& sIgnoreExtensions(Addin& a) { return a.sIgnoreExtensions; }
  static VARIANT_BOOL& bZipOn(Addin& a) { return a.bZipOn; }
  static void oButtonZip_Click(Addin& a, win::IDispatch* ctrl, VARIANT_BOOL* cancel) {
    a.oButtonZip_Click(ctrl, cancel);
  }
};

}  // namespace nelvik::addin
