// The add-in interface through which the client connects an add-in.
#pragma once

#include "platform/com.h"

namespace host {

enum ext_ConnectMode : int32_t {
  ext_cm_AfterStartup = 0,
  ext_cm_Startup = 1,
  ext_cm_External = 2,
  ext_cm_CommandLine = 3,
};

enum ext_DisconnectMode : int32_t {
  ext_dm_HostShutdown = 0,
  ext_dm_UserClosed = 1,
};

// Called by the client on its user-interface thread, in this order over an
// add-in's life: OnConnection, OnStartupComplete (when connected at start),
// OnAddInsUpdate (whenever the add-in list changes), OnBeginShutdown (when
// the client closes), OnDisconnection. `custom` carries nothing here.
struct IDTExtensibility2 : win::IDispatch {
  using base_interface = win::IDispatch;
  static constexpr win::IID iid = win::MakeGuid("{B65AD801-ABAF-11D0-BB8B-00A0C90F2744}");
  virtual win::HRESULT OnConnection(win::IDispatch* application, ext_ConnectMode mode,
                                    win::IDispatch* addin_inst, win::Variant* custom) = 0;
  virtual win::HRESULT OnDisconnection(ext_DisconnectMode mode, win::Variant* custom) = 0;
  virtual win::HRESULT OnAddInsUpdate(win::Variant* custom) = 0;
  virtual win::HRESULT OnStartupComplete(win::Variant* custom) = 0;
  virtual win::HRESULT OnBeginShutdown(win::Variant* custom) = 0;
};

}  // namespace host
