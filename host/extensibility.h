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
// the client closes), OnDisconnection. `custom` (an array of variants)
// carries nothing here and may be null.
struct IDTExtensibility2 : win::IDispatch {
  using base_interface = win::IDispatch;
  static constexpr win::IID iid = win::MakeGuid("{B65AD801-ABAF-11D0-BB8B-00A0C90F2744}");
  virtual win::HRESULT STDMETHODCALLTYPE OnConnection(win::IDispatch* application,
                                                      ext_ConnectMode mode,
                                                      win::IDispatch* addin_inst,
                                                      win::SAFEARRAY** custom) = 0;
  virtual win::HRESULT STDMETHODCALLTYPE OnDisconnection(ext_DisconnectMode mode,
                                                         win::SAFEARRAY** custom) = 0;
  virtual win::HRESULT STDMETHODCALLTYPE OnAddInsUpdate(win::SAFEARRAY** custom) = 0;
  virtual win::HRESULT STDMETHODCALLTYPE OnStartupComplete(win::SAFEARRAY** custom) = 0;
  virtual win::HRESULT STDMETHODCALLTYPE OnBeginShutdown(win::SAFEARRAY** custom) = 0;
};

}  // namespace host
