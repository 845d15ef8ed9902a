// The client calls the add-in's handlers share (addin.cpp): each object is
// reached by name, and a missing object raises error 91.
#pragma once

#include "platform/com.h"
#include "platform/text.h"

namespace nelvik::addin {

// An object a member returned; error 91 when it returned nothing, 13 when
// it returned something that is not an object.
win::ComPtr<win::IDispatch> ObjectOf(const win::Variant& v);
// Inspector.CommandBars.Item("Standard"): that window's standard toolbar.
win::ComPtr<win::IDispatch> StandardBar(win::IDispatch* inspector);
// bar.FindControl(Type:=1, Tag:="Nelvik"): the button, or null when the bar
// has none.
win::ComPtr<win::IDispatch> FindButton(win::IDispatch* bar);
// obj.name = value.
void Put(win::IDispatch* obj, TextView name, win::Variant value);

}  // namespace nelvik::addin
